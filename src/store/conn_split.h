#pragma once

// A connection string split into its key/value pairs, as far as we must read
// it ourselves: the client library parses the string too, but refuses the
// keys it does not know (the pool's, run-time parameters) and does not say
// where in the string a value stood, which reasons and masking need.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/mask.h"
#include "util/error.h"

namespace tf::store {

// Length of the "postgres://" or "postgresql://" that starts a string in URL
// form, 0 for a string in keyword/value form.
std::size_t UrlPrefixLength(std::string_view conninfo);

// The value of keyword/value text that starts at s[i]: in single quotes,
// or up to the next blank; a backslash takes the next character literally
// in both.
struct ValueRead {
  std::string text;    // with quotes and backslashes taken out
  std::size_t end;     // past the value and its closing quote
  bool closed = true;  // false for a quote that never closes (end: the end)
};
ValueRead ReadValue(std::string_view s, std::size_t i);

// Past the key of keyword/value text that starts at s[i]: the next "=" or
// blank.
std::size_t KeyEnd(std::string_view s, std::size_t i);

// One pair as the string gives it.
struct WrittenPair {
  std::string key;  // decoded; "ssl=true" of a URL reads sslmode=require
  std::string value;
  // The pair's own text, for a pair that can be left out of the string:
  // keyword/value pairs and URL query parameters. The user, password, host,
  // port and database name of a URL have none.
  std::optional<Span> text;
  bool hidden = false;  // the value lies in a part that masking hides
};

struct SplitString {
  // URL form: the URL up to its query; the client library reads this part,
  // and the query parameters come after it as pairs. Empty in keyword/value
  // form.
  Span head;
  std::vector<WrittenPair> pairs;  // in the order written
};

// Splits `conninfo` by the client library's grammar of its form; "" gives
// no pairs. `secrets` are its SecretSpans. The values of a URL's user info,
// hosts, ports and database name are the library's own reading. The error is
// the bare reason, e.g. `missing "=" after "host"`, with text that comes
// from a part under `secrets` shown as "xxxxx".
[[nodiscard]] Result<SplitString> Split(std::string_view conninfo,
                                        const std::vector<Span>& secrets);

// `conninfo` with only the pairs that `keep` (one flag a pair) selects:
// the URL head and the kept query parameters, or the kept keyword/value
// pairs. Pairs without text of their own stay with the head.
std::string Rejoin(std::string_view conninfo, const SplitString& split,
                   const std::vector<bool>& keep);

}  // namespace tf::store

#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "util/error.h"

namespace tf::http {

// The most body bytes a urlencoded form may have.
inline constexpr std::size_t kMaxFormBody = 10485760;

// The values of a urlencoded form, per key in the order they were read.
class Form {
 public:
  // The first value of `key`, or "" when the key is absent.
  std::string Get(std::string_view key) const;
  // Every value of `key`; empty when it is absent.
  const std::vector<std::string>& Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  // The keys present, in byte order.
  std::vector<std::string> Keys() const;
  void Add(std::string key, std::string value);

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// Percent-decodes `s`, reading "+" as a space (query strings and form bodies).
// Error: `invalid URL escape "%zz"`, quoting the bad escape (at most 3 bytes).
[[nodiscard]] Result<std::string> QueryUnescape(std::string_view s);
// Percent-decodes a URL path; "+" stays "+". Errors as QueryUnescape.
[[nodiscard]] Result<std::string> PathUnescape(std::string_view s);

// Parses "k=v&k2=v2" into `form`, adding to what it holds. Empty pairs are
// skipped; a pair without "=" has the value "". Pairs that fail are left out
// and the others are still added. Errors: "invalid semicolon separator in
// query" when any pair holds ";" (this wins), else the first bad escape.
[[nodiscard]] Status ParseQueryInto(std::string_view query, Form& form);

// The media type of a Content-Type value, lower-cased, with its parameters
// checked (parameter values themselves are not returned). Errors: "mime: no
// media type", "mime: expected slash after first token", "mime: expected
// token after slash", "mime: unexpected content after media subtype", "mime:
// invalid media parameter", "mime: duplicate parameter name".
[[nodiscard]] Result<std::string> ParseMediaType(std::string_view value);

// The form of a request: the query string always; the body too for POST, PUT
// and PATCH with media type application/x-www-form-urlencoded (no
// Content-Type means application/octet-stream; other types, multipart
// included, are ignored without error). For each key the body's values come
// before the query's. Errors, which win over any values read: a Content-Type
// that cannot be parsed (the parser's text), "http: POST too large" for a body
// over kMaxFormBody bytes, then the syntax errors of ParseQueryInto for the
// body, then for the query.
[[nodiscard]] Result<Form> ParseForm(const Request& request);

}  // namespace tf::http

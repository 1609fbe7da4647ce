#pragma once

// Where a connection string holds passwords, found whether or not the string
// parses, so that no text we show gives one away.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tf::store {

// What stands in for a password.
inline constexpr std::string_view kMask = "xxxxx";

// A half-open byte range of a connection string.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The ranges of `conninfo` that MaskPassword (conninfo.h) replaces, in order
// and without overlaps.
std::vector<Span> SecretSpans(std::string_view conninfo);

// Whether `span` shares a byte with any of `secrets`.
bool Overlaps(const std::vector<Span>& secrets, Span span);

// `text`, read from `at` in the string, quoted for a reason: "xxxxx" when
// it overlaps a secret, as a reason must not give away a piece of a password
// that the masked string hides.
std::string QuoteShown(const std::vector<Span>& secrets, Span at,
                       std::string_view text);

}  // namespace tf::store

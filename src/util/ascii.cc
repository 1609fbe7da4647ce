/*
 * Builds lower-cased copies and case-blind comparisons on AsciiLower; the prefix test runs the
 * equality test on the start of `s`.
 */
#include "util/ascii.h"

#include <algorithm>

namespace tf {

std::string AsciiLowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // Views of different length are unequal, whatever their bytes.
  return std::ranges::equal(
      a, b, [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

bool StartsWithIgnoringAsciiCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         EqualsIgnoringAsciiCase(s.substr(0, prefix.size()), prefix);
}

}  // namespace tf

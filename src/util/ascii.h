#pragma once

// Byte classes and case mapping of ASCII, the same in every C locale (the
// <cctype> functions are not). Bytes outside ASCII belong to no class and
// keep their case.

#include <string>
#include <string_view>

namespace tf {

constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

constexpr bool IsAsciiAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool IsAsciiHexDigit(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of a hex digit, -1 for any other byte.
constexpr int AsciiHexValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Blank, \t, \n, \v, \f and \r: what isspace() accepts in the C locale.
constexpr bool IsAsciiSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// `s` with its ASCII letters in lower case.
std::string AsciiLowered(std::string_view s);

// Whether `a` and `b` are equal once their ASCII letters are lower-cased.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// Whether `s` begins with `prefix`, ASCII letters compared ignoring case.
bool StartsWithIgnoringAsciiCase(std::string_view s, std::string_view prefix);

}  // namespace tf

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tf::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// One decoded character: `rune` is kReplacement and `size` 1 for a byte that
// does not start a valid UTF-8 sequence (overlong forms, surrogates and values
// above U+10FFFF are invalid), so `invalid` tells a real U+FFFD apart.
struct Decoded {
  char32_t rune;
  std::size_t size;
  bool invalid;
};

// Decodes the character at s[pos]. REQUIRES: pos < s.size().
Decoded DecodeAt(std::string_view s, std::size_t pos);

// Appends the UTF-8 encoding of r (kReplacement for values that are not
// Unicode scalar values).
void Append(std::string& out, char32_t r);

bool IsValid(std::string_view s);

// Unicode white space: \t \n \v \f \r, space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t r);

// Printable: letters, marks, numbers,
// punctuation, symbols and the ASCII space; not controls, format characters,
// other spaces, private use, surrogates, noncharacters or unassigned planes.
bool IsPrint(char32_t r);

}  // namespace tf::utf8

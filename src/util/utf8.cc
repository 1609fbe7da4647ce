/*
 * Decodes, encodes and classifies Unicode characters without any state. DecodeAt is the strict
 * reader that IsValid repeats over a whole string; Append is the way back. IsPrint builds on
 * IsSpace and a table of excluded ranges.
 */
#include "util/utf8.h"

namespace tf::utf8 {

Decoded DecodeAt(std::string_view s, std::size_t pos) {
  // Goes through unsigned char because a plain char may be signed, which would break the
  // comparisons with 0x80 and above.
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(s[i]);
  };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, false};
  const Decoded bad{kReplacement, 1, true};
  std::size_t need;
  char32_t r;
  char32_t min;
  // 0xC0 and 0xC1 could only start overlong forms, 0xF5 and up would exceed U+10FFFF, and
  // 0x80..0xBF are continuation bytes; all of these end in the last branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  // pos + need is the index of the last byte, so a sequence cut short by the end of s is invalid.
  if (pos + need >= s.size()) return bad;
  for (std::size_t i = 1; i <= need; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return bad;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  // `min` rejects overlong forms that the first byte cannot reveal: E0 80 80 decodes to 0, below
  // 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return bad;
  return {r, need + 1, false};
}

void Append(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacement;
  // The lead byte holds the top bits and the length, the others six bits each: 0xE9 becomes 0xC0 |
  // 3 and 0x80 | 0x29, or C3 A9.
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsValid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = DecodeAt(s, i);
    if (d.invalid) return false;
    i += d.size;
  }
  return true;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// Both ends are included.
struct Range {
  char32_t lo, hi;
};

// Format characters, private use, noncharacters and the unassigned planes:
// the non-printable characters beyond controls and spaces.
constexpr Range kNotPrintable[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},    {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x180E, 0x180E},    {0x200B, 0x200F},
    {0x202A, 0x202E},   {0x2060, 0x206F},    {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},    {0xFFF0, 0xFFFB},
    {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},  {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
    {0x40000, 0xDFFFF}, {0xE0000, 0x10FFFF},
};

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  // Must come before the IsSpace check, which would reject the ASCII space too.
  if (r == ' ') return true;
  if (IsSpace(r)) return false;
  // The mask drops the lowest bit and the plane, so one test covers the last two code points of
  // each plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE, U+xFFFF
  for (const Range& range : kNotPrintable) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return true;
}

}  // namespace tf::utf8

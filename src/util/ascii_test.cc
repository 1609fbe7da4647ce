/*
 * Checks the ASCII helpers from the bottom up: the byte classes over all 256 values, then case
 * mapping, then the comparisons built on it. Expected results come from literal strings and
 * tables, not from the helpers themselves. SCOPED_TRACE puts the byte or the strings at hand into
 * a failure message.
 */
#include "util/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace tf {
namespace {

TEST(AsciiTest, ClassesCoverExactlyTheirBytes) {
  // Every byte value against the class members written out, so that a
  // neighbour of a range end ('@', '[', '`', '{', '/', ':') cannot slip in.
  const std::string digits = "0123456789";
  const std::string letters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const std::string hex = "0123456789abcdefABCDEF";
  const std::string spaces = " \t\n\v\f\r";
  // Byte 0 must fall in no class: find() does not count a std::string's terminating NUL as a
  // match.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    SCOPED_TRACE(b);
    EXPECT_EQ(IsAsciiDigit(c), digits.find(c) != std::string::npos);
    EXPECT_EQ(IsAsciiAlpha(c), letters.find(c) != std::string::npos);
    EXPECT_EQ(IsAsciiHexDigit(c), hex.find(c) != std::string::npos);
    EXPECT_EQ(IsAsciiSpace(c), spaces.find(c) != std::string::npos);
    const std::size_t pos = hex.find(c);
    // Up to 'f' at position 15 the position is the value; 'A' to 'F' follow at 16 to 21, so 'A'
    // gives 16 - 6 = 10.
    EXPECT_EQ(AsciiHexValue(c), pos == std::string::npos ? -1
                                : pos < 16               ? static_cast<int>(pos)
                                           : static_cast<int>(pos) - 6);
  }
}

TEST(AsciiTest, CaseMappingTouchesOnlyAsciiLetters) {
  struct Case {
    std::string in, lower;
  };
  // The explicit length 3 in the last row keeps the bytes after the NUL; a plain literal would
  // stop there.
  const Case cases[] = {
      {"", ""},
      {"Content-Type", "content-type"},
      {"@[`{ AZaz09", "@[`{ azaz09"},
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // "Été": not ASCII
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(AsciiLowered(c.in), c.lower);
  }
  EXPECT_EQ(AsciiUpper('a'), 'A');
  EXPECT_EQ(AsciiUpper('z'), 'Z');
  EXPECT_EQ(AsciiUpper('{'), '{');
  EXPECT_EQ(AsciiLower('@'), '@');
  EXPECT_EQ(AsciiLower('\xC3'), '\xC3');
}

TEST(AsciiTest, ComparesIgnoringCase) {
  struct Case {
    std::string a, b;
    bool equal, a_starts_with_b;
  };
  const Case cases[] = {
      {"", "", true, true},
      {"Password", "password", true, true},
      {"SSLPASSWORD=x", "sslpassword", false, true},
      {"pass", "password", false, false},
      {"passwort", "password", false, false},
      {"@", "`", false, false},  // 0x40 and 0x60 differ by the case bit only
      {"[", "{", false, false},
      {"\xC3\x89", "\xC3\xA9", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.a, c.b), c.equal);
    // Equality must hold in both orders, while the prefix test has a direction: "SSLPASSWORD=x"
    // starts with "sslpassword", not the reverse.
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.b, c.a), c.equal);
    EXPECT_EQ(StartsWithIgnoringAsciiCase(c.a, c.b), c.a_starts_with_b);
  }
}

}  // namespace
}  // namespace tf

/*
 * Checks the decoders, SchemeEnd and IsAbsoluteHttpUrl against tables of inputs and wanted
 * results. Each test walks its table in one loop with the input in a SCOPED_TRACE, so a failure
 * names its row. A failed EXPECT lets the later rows run, while a failed ASSERT ends the test.
 */
#include "util/url.h"

#include <gtest/gtest.h>

#include <string>

namespace tf {
namespace {

TEST(PercentDecodeTest, DecodesOrNamesTheBadEscape) {
  struct Case {
    std::string in;
    bool plus_is_space;
    std::string want;  // the text, or the error
    bool ok;
  };
  // The NUL row builds its string by count, since a "\0" literal would convert to an empty one. In
  // the last row the input ends two bytes into the escape, and the raw string wants the byte 0xff
  // spelled out as backslash, "x", "ff".
  const Case cases[] = {
      {"", false, "", true},
      {"a%2Fb%2fc", false, "a/b/c", true},
      {"%41%42", false, "AB", true},
      {"%00", false, std::string(1, '\0'), true},
      {"%ff%C3%A9", false, "\xff\xC3\xA9", true},
      {"a+b%2B", false, "a+b+", true},
      {"a+b%2B", true, "a b+", true},
      {"%", false, R"(invalid URL escape "%")", false},
      {"ab%4", false, R"(invalid URL escape "%4")", false},
      {"%zz1", false, R"(invalid URL escape "%zz")", false},
      {"%g1", false, R"(invalid URL escape "%g1")", false},
      {"%4%41", false, R"(invalid URL escape "%4%")", false},
      {"ok%41%\xff", false, R"(invalid URL escape "%\xff")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> got = PercentDecode(c.in, c.plus_is_space);
    if (c.ok) {
      // An ASSERT, because *got below needs a value to be there.
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message, c.want);
    }
  }
}

TEST(PercentDecodeTest, LenientKeepsWhatDoesNotDecode) {
  struct Case {
    std::string in, want;
  };
  // A kept "%" does not swallow what follows it: in "a%zz%41" the second escape still decodes.
  const Case cases[] = {
      {"", ""},
      {"pass%77ord", "password"},
      {"%", "%"},
      {"%4", "%4"},
      {"a%zz%41", "a%zzA"},
      {"%%41", "%A"},
      {"%41%", "A%"},
      {"a+b", "a+b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentDecodeLenient(c.in), c.want);
  }
}

TEST(SchemeEndTest, FindsTheColonAfterAScheme) {
  constexpr std::size_t kNone = std::string_view::npos;
  struct Case {
    std::string in;
    std::size_t want;
  };
  const Case cases[] = {
      {"http://x", 4},  {"HTTPS://x", 5},         {"svn+ssh://x", 7},
      {"a1.b-c:", 6},   {"mailto:x", 6},          {":x", 0},
      {"", kNone},      {"http", kNone},          {"1http://x", kNone},
      {"+a:x", kNone},  {"/a:b", kNone},          {"ht tp://x", kNone},
      {"h_t:x", kNone}, {"caf\xC3\xA9:x", kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SchemeEnd(c.in), c.want);
  }
}

TEST(IsAbsoluteHttpUrlTest, TakesOnlyHttpAndHttpsWithAHost) {
  struct Case {
    std::string in;
    bool want;
  };
  const Case cases[] = {
      {"http://billing.example.com/includes/api.php", true},
      {"https://billing.example.com/admin", true},
      {"HTTPS://Billing.Example.com", true},
      {"http://127.0.0.1:8080/includes/api.php", true},
      {"http://[::1]:8080/x", true},
      {"http://user:pw@host:80/x?a=b#f", true},
      {"http://host?q", true},
      {"http://host#f", true},
      {"http://host:/", true},
      {"javascript:alert(document.domain)//", false},
      {"JavaScript://%0aalert(1)", false},
      {"data:text/html,<b>x</b>", false},
      {"ftp://host/x", false},
      {"file:///etc/passwd", false},
      {"//host/x", false},
      {"/admin", false},
      {"host/admin", false},
      {"", false},
      {"http:host", false},
      {"http:/host", false},
      {"http://", false},
      {"http:///x", false},
      {"http://:80/x", false},
      {"http://user@/x", false},
      {"http://[]/x", false},
      {"http://[::1/x", false},
      {"http://[::1]x/", false},
      {"http://host:8o/", false},
      {"http://ho st/", false},
      {"http://host/a b", false},
      {"http://host/\t", false},
      {"http://host/\n", false},
      {"http://host/\x7f", false},
      {" http://host/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IsAbsoluteHttpUrl(c.in), c.want);
  }
}

}  // namespace
}  // namespace tf

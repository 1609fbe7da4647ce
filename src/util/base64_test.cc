#include "util/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tf {
namespace {

TEST(Base64Test, EncodesAndDecodesBack) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      // RFC 4648, section 10.
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // Both ends of the alphabet, and bytes that are not text.
      {std::string("\0\0\0", 3), "AAAA"},
      {"\xff\xff\xff", "////"},
      {"\xfb\xef\xbe", "++++"},
      {std::string("\0\xff", 2), "AP8="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    EXPECT_EQ(Base64Decode(c.text), c.bytes);
  }
}

TEST(Base64Test, DecodeIsStrict) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      // Bits beyond the last byte are not checked: each of these is read.
      {"Zh==", "f"},
      {"Zm9=", "fo"},
      // Everything else that is not canonical is refused.
      {"Zg=", std::nullopt},
      {"Zg", std::nullopt},
      {"Zm9vY", std::nullopt},
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zm=v", std::nullopt},
      {"Zg==Zg==", std::nullopt},
      {" Zm9v", std::nullopt},
      {"Zm9v ", std::nullopt},
      {"Zm9v\n", std::nullopt},
      {"Zm9v\nZm9v", std::nullopt},
      {"Zm9-", std::nullopt},
      {"Zm9_", std::nullopt},
      {"Zm9vYm\xc3\xa9", std::nullopt},
      {std::string("Zm9\0", 4), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64Decode(c.text), c.want);
  }
}

TEST(Base64Test, LongInputsRoundTrip) {
  // Longer than the pieces handed to the library at a time, with a length
  // that needs padding.
  std::string bytes(3 * (1 << 20) * 2 + 1, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((i * 7919) >> 3);
  }
  const std::string text = Base64Encode(bytes);
  EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
  EXPECT_TRUE(text.ends_with("=="));
  EXPECT_EQ(text.find('=', 0), text.size() - 2);
  EXPECT_EQ(Base64Decode(text), bytes);
}

}  // namespace
}  // namespace tf

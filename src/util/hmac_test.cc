/*
 * Holds the hash wrappers to published test vectors and runs the comparison over pairs that differ
 * in a chosen place. Each test walks a table and traces the row, so that a failure names its
 * input.
 */
#include "util/hmac.h"

#include <gtest/gtest.h>

#include <string>

namespace tf {
namespace {

// Two lowercase digits for each byte, so that a mismatch prints readable text instead of raw
// bytes.
std::string Hex(const Sha256Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// RFC 4231's test cases 1, 2 and 6 (a key longer than the block).
TEST(HmacTest, MatchesPublishedVectors) {
  struct Case {
    std::string key, message, want;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::optional<Sha256Digest> mac = HmacSha256(c.key, c.message);
    // Ends the test here on nullopt, which the next line would dereference.
    ASSERT_TRUE(mac.has_value());
    EXPECT_EQ(Hex(*mac), c.want);
  }
}

TEST(HmacTest, ConstantTimeEqualComparesEveryByte) {
  // The unequal pairs differ in the last byte, the first byte or the length. The explicit length 3
  // keeps the bytes after the NUL; without it both strings would be just "a" and compare equal.
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"token", "token", true},
      {"token", "tokem", false},
      {"token", "Token", false},
      {"token", "token ", false},
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + "|" + c.b);
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal);
  }
}

// FIPS 180-2's examples, and the empty message.
TEST(Sha256HexTest, MatchesPublishedVectors) {
  struct Case {
    std::string message, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Comparing the optional itself makes nullopt fail too, with no separate check.
    EXPECT_EQ(Sha256Hex(c.message), c.want);
  }
}

}  // namespace
}  // namespace tf

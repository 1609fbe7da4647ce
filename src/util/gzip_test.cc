/*
 * Checks that packing and unpacking return the same bytes, that equal input gives equal output,
 * and that joined members read as one text while damaged ones fail.
 */
#include "util/gzip.h"

#include <gtest/gtest.h>

#include <string>

namespace tf {
namespace {

TEST(GzipTest, RoundTripsAndRepeats) {
  std::string big;
  for (int i = 0; i < 5000; ++i)
    big += "<item>" + std::to_string(i) + "</item>";
  // The 70000 zero bytes exceed Gunzip's 16384-byte chunk, so its loop runs five times: four full
  // chunks and then 4464 bytes.
  const std::string cases[] = {"", "<rss/>", big, std::string(70000, '\0')};
  for (const std::string& plain : cases) {
    SCOPED_TRACE(plain.size());
    Result<std::string> packed = Gzip(plain);
    ASSERT_TRUE(packed.has_value()) << packed.error().message;
    // A gzip member: magic, deflate, no name, mtime 0.
    ASSERT_GE(packed->size(), 18u);
    EXPECT_EQ(packed->substr(0, 3), std::string("\x1f\x8b\x08", 3));
    EXPECT_EQ(packed->substr(4, 4), std::string(4, '\0'));
    Result<std::string> again = Gzip(plain);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *packed);
    Result<std::string> unpacked = Gunzip(*packed);
    ASSERT_TRUE(unpacked.has_value()) << unpacked.error().message;
    EXPECT_EQ(*unpacked, plain);
  }
  EXPECT_LT(Gzip(big)->size(), big.size() / 4);
}

TEST(GzipTest, GunzipReadsConcatenatedMembersAndRefusesBrokenOnes) {
  const std::string a = *Gzip("first,");
  const std::string b = *Gzip("second");
  Result<std::string> both = Gunzip(a + b);
  ASSERT_TRUE(both.has_value()) << both.error().message;
  EXPECT_EQ(*both, "first,second");

  // In order: no input, a trailer short by one byte, a wrong header, and the 10-byte header with
  // no data after it.
  const std::string broken[] = {"", a.substr(0, a.size() - 1), "not gzip",
                                a.substr(0, 10)};
  for (const std::string& input : broken) {
    SCOPED_TRACE(input.size());
    EXPECT_FALSE(Gunzip(input).has_value());
  }
}

}  // namespace
}  // namespace tf

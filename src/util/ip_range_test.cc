/*
 * Covers the way from text to address, from text to ranges and from a range to its answer, with
 * IPv4 and IPv6 spellings of the same address mixed. Tables hold the cases. Failures are compared
 * by their whole message, so a change of wording in the parser shows up here.
 */
#include "util/ip_range.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tf {
namespace {

TEST(IpRangeTest, AddressesReadAndWrittenInBothFamilies) {
  struct Case {
    std::string text;
    std::string written;  // "" when it does not parse
    bool v4;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"::ffff:169.254.1.2", "169.254.1.2", true},
      {"::FFFF:a9fe:0102", "169.254.1.2", true},
      {"fe80::1", "fe80::1", false},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", false},
      {"::1", "::1", false},
      {"127.1", "", false},
      {"[::1]", "", false},
      {"localhost", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<IpAddress> a = ParseIpAddress(c.text);
    if (c.written.empty()) {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().message,
                "\"" + c.text + "\" is not an IPv4 or IPv6 address");
      // A refused text has no address to write back, so the row ends here.
      continue;
    }
    ASSERT_TRUE(a.has_value()) << a.error().message;
    EXPECT_EQ(IpText(*a), c.written);
    EXPECT_EQ(a->IsV4(), c.v4);
  }
}

TEST(IpRangeTest, RangesContainTheirAddressesOnly) {
  struct Case {
    std::string ranges;
    std::string address;
    bool contained;
  } cases[] = {
      {"10.0.0.0/8", "10.255.3.4", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.9.9.9/8", "10.0.0.1", true},  // bits past the prefix cleared
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.1/32", "::ffff:127.0.0.1", true},
      {"::ffff:127.0.0.0/104", "127.200.0.1", true},
      {"0.0.0.0/0", "192.0.2.1", true},
      {"0.0.0.0/0", "::1", false},  // IPv4 only
      {"::/0", "192.0.2.1", true},  // every address
      {"fd00::/8", "fdab::1", true},
      {"fd00::/8", "fe00::1", false},
      {"192.0.2.0/25", "192.0.2.127", true},
      {"192.0.2.0/25", "192.0.2.128", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"192.0.2.1, 2001:db8::1", "2001:db8::1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ranges + " " + c.address);
    Result<std::vector<IpRange>> ranges = ParseIpRanges(c.ranges);
    ASSERT_TRUE(ranges.has_value()) << ranges.error().message;
    Result<IpAddress> address = ParseIpAddress(c.address);
    ASSERT_TRUE(address.has_value()) << address.error().message;
    bool found = false;
    // A list matches when one of its ranges does; the last row needs its second entry.
    for (const IpRange& r : *ranges) found = found || r.Contains(*address);
    EXPECT_EQ(found, c.contained);
  }
}

TEST(IpRangeTest, BadRangesNameTheirEntry) {
  // 0008 fails for its four digits though its value is 8, and +8 for its sign. A bad address is
  // quoted without its prefix length, a bad length with the whole entry.
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.0/33",
       "\"10.0.0.0/33\": the prefix length is not a number from 0 to 32"},
      {"::1/129",
       "\"::1/129\": the prefix length is not a number from 0 to 128"},
      {"10.0.0.0/",
       "\"10.0.0.0/\": the prefix length is not a number from 0 "
       "to 32"},
      {"10.0.0.0/+8",
       "\"10.0.0.0/+8\": the prefix length is not a number "
       "from 0 to 32"},
      {"10.0.0.0/0008",
       "\"10.0.0.0/0008\": the prefix length is not a number "
       "from 0 to 32"},
      {"127.0.0.1 ::1", "\"127.0.0.1 ::1\" is not an IPv4 or IPv6 address"},
      {"127.0.0.1,", "an entry is empty"},
      {" ", "an entry is empty"},
      {"host.example/24", "\"host.example\" is not an IPv4 or IPv6 address"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    Result<std::vector<IpRange>> ranges = ParseIpRanges(text);
    ASSERT_FALSE(ranges.has_value());
    EXPECT_EQ(ranges.error().message, want);
  }
}

}  // namespace
}  // namespace tf

/*
 * Runs CheckDestination over a table of addresses and allow lists and compares the exact text of
 * each verdict. A row holds plain text, which ParseIpAddress and ParseIpRanges turn into the
 * arguments, so the expected texts also depend on how those two read mapped addresses and
 * comma-separated lists.
 */
#include "upstream/destination.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tf::upstream {
namespace {

// The verdict is a pure function of the address and the allow list, so the
// link-local refusal is tested here, without sending anything anywhere.
TEST(CheckDestinationTest, LinkLocalNeverAndOthersByTheAllowList) {
  constexpr std::string_view kLinkLocal =
      ": link-local addresses are never called";
  constexpr std::string_view kNotAllowed =
      ": the address is not in UPSTREAM_ALLOW";
  // The rows sit on both edges of the link-local ranges. For example, febf:ffff::1 is refused
  // because its second byte, bf, masked with c0 gives 80, while fec0::1 passes because c0 masked
  // with c0 stays c0.
  struct Case {
    std::string address;
    std::optional<std::string> allow;  // nullopt: UPSTREAM_ALLOW unset
    std::string want;                  // "" when allowed
  } cases[] = {
      {"169.254.169.254", std::nullopt,
       "refusing to connect to 169.254.169.254" + std::string(kLinkLocal)},
      {"169.254.0.0", std::nullopt,
       "refusing to connect to 169.254.0.0" + std::string(kLinkLocal)},
      {"169.254.255.255", std::nullopt,
       "refusing to connect to 169.254.255.255" + std::string(kLinkLocal)},
      {"::ffff:169.254.169.254", std::nullopt,
       "refusing to connect to 169.254.169.254" + std::string(kLinkLocal)},
      {"fe80::1", std::nullopt,
       "refusing to connect to fe80::1" + std::string(kLinkLocal)},
      {"febf:ffff::1", std::nullopt,
       "refusing to connect to febf:ffff::1" + std::string(kLinkLocal)},
      // Listed or not, link-local stays refused.
      {"169.254.169.254", "0.0.0.0/0",
       "refusing to connect to 169.254.169.254" + std::string(kLinkLocal)},
      {"fe80::abcd", "::/0",
       "refusing to connect to fe80::abcd" + std::string(kLinkLocal)},
      // Just beside the link-local ranges.
      {"169.253.255.255", std::nullopt, ""},
      {"169.255.0.0", std::nullopt, ""},
      {"fec0::1", std::nullopt, ""},
      {"fe7f::1", std::nullopt, ""},
      {"::169.254.1.1", std::nullopt, ""},  // IPv4-compatible is not mapped
      {"127.0.0.1", std::nullopt, ""},
      {"::1", std::nullopt, ""},
      {"192.0.2.10", std::nullopt, ""},
      // With UPSTREAM_ALLOW.
      {"127.0.0.1", "127.0.0.1", ""},
      {"::ffff:127.0.0.1", "127.0.0.1", ""},
      {"127.0.0.2", "127.0.0.1",
       "refusing to connect to 127.0.0.2" + std::string(kNotAllowed)},
      {"::ffff:127.0.0.2", "127.0.0.1",
       "refusing to connect to 127.0.0.2" + std::string(kNotAllowed)},
      {"::1", "127.0.0.0/8",
       "refusing to connect to ::1" + std::string(kNotAllowed)},
      {"10.20.30.40", "192.0.2.0/24, 10.0.0.0/8", ""},
      {"2001:db8::5", "10.0.0.0/8, 2001:db8::/32", ""},
      {"2001:db9::5", "10.0.0.0/8, 2001:db8::/32",
       "refusing to connect to 2001:db9::5" + std::string(kNotAllowed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + " allow " + c.allow.value_or("(unset)"));
    Result<IpAddress> address = ParseIpAddress(c.address);
    ASSERT_TRUE(address.has_value()) << address.error().message;
    // Stays nullopt for a row without a list; an empty vector would mean something else, namely
    // that nothing is allowed.
    std::optional<std::vector<IpRange>> allow;
    if (c.allow) {
      Result<std::vector<IpRange>> ranges = ParseIpRanges(*c.allow);
      // A failed ASSERT leaves the test function, so the dereference below never meets a missing
      // value; the remaining rows are then not run.
      ASSERT_TRUE(ranges.has_value()) << ranges.error().message;
      allow = std::move(*ranges);
    }
    const Status verdict = CheckDestination(*address, allow);
    // A passing verdict has no error to read, so it is mapped to the table's "" before comparing.
    EXPECT_EQ(verdict ? "" : verdict.error().message, c.want);
  }
}

}  // namespace
}  // namespace tf::upstream

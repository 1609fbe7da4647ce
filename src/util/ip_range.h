#pragma once

// IP addresses and CIDR ranges in one form for both families: an IPv4
// address is held as its IPv4-mapped IPv6 address (::ffff:a.b.c.d), so that
// a range of one family matches the other's spelling of the same address.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tf {

struct IpAddress {
  std::array<unsigned char, 16> bytes{};

  // Whether it is an IPv4 address (or one mapped into IPv6).
  bool IsV4() const;
  bool operator==(const IpAddress&) const = default;
};

struct IpRange {
  IpAddress first;  // the range's bits after `bits`, all zero
  int bits = 128;   // leading bits that count, in the 128-bit form

  bool Contains(const IpAddress& address) const;
  bool operator==(const IpRange&) const = default;
};

// An IPv4 address in dotted form or an IPv6 address (without brackets);
// fails with `"TEXT" is not an IPv4 or IPv6 address`.
[[nodiscard]] Result<IpAddress> ParseIpAddress(std::string_view text);

// A comma-separated list of addresses and CIDR ranges ("10.0.0.0/8,
// 192.0.2.7, fd00::/8"), blanks around entries ignored; bits past the
// prefix are cleared. Fails on the first entry that is not one, naming it.
[[nodiscard]] Result<std::vector<IpRange>> ParseIpRanges(std::string_view text);

// The address as it is usually written: dotted for IPv4 and mapped IPv4,
// RFC 5952 form for IPv6.
std::string IpText(const IpAddress& address);

}  // namespace tf

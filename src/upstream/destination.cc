/*
 * Judges an address by its bytes, testing link-local first and the optional allow list second, so
 * that no listed range can admit a link-local address.
 */
#include "upstream/destination.h"

#include <fmt/format.h>

#include <algorithm>

namespace tf::upstream {
namespace {

bool IsLinkLocal(const IpAddress& address) {
  const auto& b = address.bytes;
  if (address.IsV4()) return b[12] == 169 && b[13] == 254;
  // The mask keeps the top two bits: fe80 to febf match, fec0 does not.
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

}  // namespace

Status CheckDestination(const IpAddress& address,
                        const std::optional<std::vector<IpRange>>& allow) {
  if (IsLinkLocal(address)) {
    return Fail(fmt::format(
        "refusing to connect to {}: link-local addresses are never called",
        IpText(address)));
  }
  // An empty list, unlike nullopt, refuses every address that gets here.
  if (allow &&
      std::none_of(allow->begin(), allow->end(), [&](const IpRange& range) {
        return range.Contains(address);
      })) {
    return Fail(fmt::format(
        "refusing to connect to {}: the address is not in UPSTREAM_ALLOW",
        IpText(address)));
  }
  return {};
}

}  // namespace tf::upstream

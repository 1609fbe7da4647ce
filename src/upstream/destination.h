#pragma once

// Which addresses the calls to WHMCS may connect to.

#include <optional>
#include <vector>

#include "util/error.h"
#include "util/ip_range.h"

namespace tf::upstream {

// Link-local addresses (169.254.0.0/16, fe80::/10, IPv4-mapped forms
// included) are never allowed: cloud metadata services live there. With
// `allow` (UPSTREAM_ALLOW), only addresses in one of its ranges are;
// without it, every other address is. Fails with "refusing to connect to
// ADDRESS: " and the reason.
[[nodiscard]] Status CheckDestination(
    const IpAddress& address, const std::optional<std::vector<IpRange>>& allow);

}  // namespace tf::upstream

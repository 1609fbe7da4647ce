#pragma once

// When stored rows are fresh, and the date a feed document goes out with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "feed/ports.h"
#include "util/error.h"
#include "util/time.h"
#include "whmcs/records.h"

namespace tf::feed {

// Seconds a stored list serves before it turns stale.
inline constexpr std::int64_t kFreshSeconds = 300;

// A stored answer serves while |now - lastupdated| < 5 minutes. A missing
// (NULL or infinite) lastupdated is the zero instant: stale.
bool IsFresh(const Time& now, const std::optional<Time>& lastupdated);

// Whole seconds from `now` until a list stored at `lastupdated` turns stale:
// 0 without a time or once stale, at most 2 * kFreshSeconds.
std::int64_t SecondsLeft(const Time& now,
                         const std::optional<Time>& lastupdated);

// The cached details of a ticket from its newest row: "no rows in result
// set" without a row, "No cached response available" when stale, the
// decoder's error when the document does not decode.
[[nodiscard]] Result<whmcs::GetTicketResponse> ReadCachedTicket(
    const std::optional<TicketRow>& row, const Time& now);

// The date a feed document goes out with (Last-Modified), in whole seconds
// as HTTP dates count them: the newest time among the stored rows it was
// made from (`newest_row`), so that every process on the database dates the
// same rows alike, and a document remade from a row stored later is dated
// later; never before the channel's `pub_date`, and never after `now`.
Time DocumentDate(const Time& pub_date, const std::optional<Time>& newest_row,
                  const Time& now);

}  // namespace tf::feed

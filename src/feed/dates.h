#pragma once

// When stored rows are fresh, and the date a feed document goes out with.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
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

// The date each document's last bytes went out with (Last-Modified), by the
// key of the document. A document is dated by its list, the channel's
// pubDate; but one remade under the same list (an item that failed before,
// fetched now) that differs from the one before is dated after it, so that a
// reader asking by date is not told it has not changed. HTTP dates count
// whole seconds. Thread-safe.
class Dates {
 public:
  // The date of `bytes`, the document of `key` made from a list of time
  // `dated`, at `now`: `dated` for the first document of a key, the date
  // before for the same bytes again, else `dated` unless that falls in the
  // second of the date before (under the same list's second), in which case
  // `now` when later by a second, else one second after the date before.
  Time Of(std::string_view key, std::string_view bytes, const Time& dated,
          const Time& now);

 private:
  struct Last {
    std::size_t hash;  // of the bytes
    Time dated;        // the list's time
    Time date;         // what it went out with
  };
  std::mutex mu_;
  std::map<std::string, Last, std::less<>> last_;
};

}  // namespace tf::feed

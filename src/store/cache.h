#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/pool.h"
#include "util/error.h"
#include "util/time.h"

namespace tf::store {

// The two cache tables; no other name ever enters a statement.
enum class CacheTable { kRequestLog, kTicketLog };
std::string_view TableName(CacheTable table);  // "requestlog", "ticketlog"

// Stores `record` as JSON in `table` under `server`. Fails with the encoder's
// or the database's error, or "Invalid number of rows affected (N)".
template <class Record>
[[nodiscard]] Status StoreServerResponse(Pool& pool, const Record& record,
                                         std::string_view server,
                                         CacheTable table);

// Deletes every row of `server` from `table` after an Info log line, on `db`
// (a Pool, or a Lease); gives the number of rows deleted.
template <class Db>
[[nodiscard]] Result<std::int64_t> ClearServerResponses(Db& db,
                                                        std::string_view server,
                                                        CacheTable table);

// Success when `res` counts `want` rows affected; else its error, or
// "Invalid number of rows affected (N)".
[[nodiscard]] Status CheckAffected(const DbResult<Rows>& res,
                                   std::int64_t want);

// The newest `requestlog` row of `server`: its JSON text, its time (in UTC for
// a timestamp column, local zone for timestamptz; nullopt for NULL/infinity)
// and whether it is fresh (feed::IsFresh). nullopt when there is no row, or
// when the read failed, after an Error log record.
struct CachedTicketList {
  std::string response;
  std::optional<Time> lastupdated;
  bool fresh = false;
};
std::optional<CachedTicketList> LookupTicketList(Pool& pool,
                                                 std::string_view server,
                                                 const Time& now);

}  // namespace tf::store

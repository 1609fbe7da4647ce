#pragma once

// The response cache in PostgreSQL: upstream answers kept as JSON rows of
// `requestlog` and `ticketlog`, written and read by the feed pipeline's store
// and by the named cache steps, which run the same statements.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "feed/ports.h"
#include "store/lock_keeper.h"
#include "store/upstreams.h"
#include "util/cache_table.h"
#include "util/call_context.h"
#include "util/error.h"
#include "util/time.h"

namespace tf::db {
class Pool;
}  // namespace tf::db

namespace tf::store {

class SecretBox;
class UnreadableSecrets;

// The two cache tables; no other name ever enters a statement.
using ::tf::CacheTable;
std::string_view TableName(CacheTable table);  // "requestlog", "ticketlog"

// Stores `record` as JSON in `table` under `server`, whether or not an
// upstream of that name exists; a ticket's details replace the older rows of
// that ticket. Fails with the encoder's or the database's error, or "Invalid
// number of rows affected (N)".
template <class Record>
[[nodiscard]] Status StoreServerResponse(db::Pool& pool, const Record& record,
                                         std::string_view server,
                                         CacheTable table);

// Deletes every row of `server` from `table` after an Info log line, on `db`
// (a Pool, or a Lease); gives the number of rows deleted.
template <class Db>
[[nodiscard]] Result<std::int64_t> ClearServerResponses(Db& db,
                                                        std::string_view server,
                                                        CacheTable table);

// The newest `requestlog` row of `server`: its JSON text, its time (in UTC for
// a timestamp column, local zone for timestamptz; nullopt for NULL/infinity)
// and whether it is fresh (feed::IsFresh). nullopt when there is no row, or
// when the read failed, after an Error log record.
struct CachedTicketList {
  std::string response;
  std::optional<Time> lastupdated;
  bool fresh = false;
};
std::optional<CachedTicketList> LookupTicketList(db::Pool& pool,
                                                 std::string_view server,
                                                 const Time& now);

// The cached details of ticket `id` of `srv` while fresh (feed::IsFresh),
// as feed::ReadCachedTicket reads them; or the database's error.
[[nodiscard]] Result<whmcs::GetTicketResponse> GetCachedTicket(
    db::Pool& pool, std::int64_t id, const Server& srv);

// How the probes read the upstream row's zone: through the row's JSON form
// while the table's columns are not known, else by the column or as none.
enum class ZoneRead { kFromJson, kColumn, kNone };

// The feed pipeline's cache tables and upstream rows in PostgreSQL. Each
// operation borrows one pooled connection for its statement (statements
// that run often are prepared once per connection). Cache rows are only
// written while the upstream's row exists: each write holds a key-share lock
// on it, so a removal either waits for the write or makes it store nothing.
// The stores Exclusive gives write the same way, each write committed on its
// own; their locks are held on one connection of this store's own
// (LockKeeper), made on the first Exclusive.
class PgFeedStore final : public feed::FeedStore {
 public:
  // `box` opens sealed secrets (may be null); `lock_wait` bounds the wait
  // for another process's fetch of the same upstream (Exclusive).
  PgFeedStore(db::Pool& pool, const SecretBox* box,
              std::chrono::milliseconds lock_wait);

  // A store given by Exclusive releases its lock here.
  ~PgFeedStore() override;

  // The last probe of each upstream (feed_store.cc); public for the probes
  // sent without waiting, which keep theirs there too.
  struct Memo;

 private:
  Result<feed::Probe> DoReadUpstream(std::string_view name,
                                     const feed::ProbeHint* hint,
                                     const CallContext& context) override;
  std::unique_ptr<feed::PendingProbe> DoStartProbe(
      std::string_view name, const feed::ProbeHint& hint,
      const CallContext& context) override;
  Result<feed::TicketRows> DoLookupTickets(std::string_view server,
                                           std::span<const std::int64_t> ids,
                                           const CallContext& context) override;
  Result<std::int64_t> DoClearList(std::string_view server,
                                   const CallContext& context) override;
  Status DoStoreList(std::string_view server, std::string_view upstream,
                     const whmcs::GetTicketsResponse& list,
                     const CallContext& context) override;
  Result<std::optional<Time>> DoStoreTickets(
      std::string_view server, std::string_view upstream,
      std::span<const whmcs::GetTicketResponse* const> details,
      const CallContext& context) override;
  // The advisory lock's wait ends by the context's db_deadline and
  // deadline too, and when its stop is requested: the wait then ran out.
  // Blocks on DoExclusiveAsync.
  Result<std::unique_ptr<feed::FeedStore>> DoExclusive(
      std::string_view server, std::chrono::milliseconds wait,
      const CallContext& context) override;
  // `done` runs on the lock keeper's thread, which it must not block: the
  // blocking Exclusive called there would wait for itself.
  void DoExclusiveAsync(
      std::string_view server, std::chrono::milliseconds wait,
      const CallContext& context,
      std::function<void(Result<std::unique_ptr<feed::FeedStore>>)> done)
      override;

  // Runs `op(lease)` on a lease lent by the pool for this operation;
  // bounded by the context's db_deadline.
  template <class Op>
  auto OnLease(const CallContext& context, Op op);
  // The lock keeper, made on first use.
  LockKeeper& Keeper();
  // How the probes read the zone. With a context, the table is asked
  // (HasTimeZoneColumn) while that is not known, until it answers once.
  ZoneRead Zones(const CallContext* context);

  db::Pool& pool_;
  const SecretBox* box_;
  const std::chrono::milliseconds lock_wait_;
  // The last probe of each upstream, answered again while the database has
  // not changed since it was read.
  std::unique_ptr<Memo> memo_;
  // A store given by Exclusive: the lock it holds.
  std::unique_ptr<LockKeeper::Grant> grant_;
  // The rows whose unreadable secret was logged, shared with the stores
  // Exclusive gives.
  std::shared_ptr<UnreadableSecrets> unreadable_;
  // Whether the upstream table has the column `timezone`, shared with the
  // stores Exclusive gives.
  std::shared_ptr<ZoneColumn> zone_column_ = std::make_shared<ZoneColumn>();
  std::once_flag keeper_made_;
  std::unique_ptr<LockKeeper> keeper_;
};

}  // namespace tf::store

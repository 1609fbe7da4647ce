#include "store/feed_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "feed/pipeline.h"
#include "log/log.h"
#include "store/statements.h"
#include "store/upstreams.h"

namespace tf::store {

using db::DbResult;
using db::Lease;
using db::Pool;
using db::Row;
using db::Rows;
using db::Transaction;

namespace {

std::string ArrayLiteral(std::span<const std::int64_t> ids) {
  return fmt::format("{{{}}}", fmt::join(ids, ","));
}

// Success when `res` counts `want` rows affected; else its error, or
// "Invalid number of rows affected (N)".
Status CheckAffected(const DbResult<Rows>& res, std::int64_t want) {
  if (!res) return std::unexpected(res.error());
  if (res->affected() != want) {
    return Fail(
        fmt::format("Invalid number of rows affected ({})", res->affected()));
  }
  return {};
}

// A probe as read, and the snapshot it was read in (empty when no hint was
// given). `probe` is nullopt when the snapshot was still the one the caller
// knew: the rows are those it read in that snapshot.
struct ProbeRead {
  std::optional<feed::Probe> probe;
  std::string snapshot;
};

// The statement that reads the upstream for `hint` (prepared under `name`)
// and its parameters; `known_snapshot` is the snapshot of the last read.
struct ProbeCall {
  std::string_view name;
  std::string_view sql;
  std::vector<std::string> params;
};

// A probe statement (kProbe, kProbeNoTickets) with its zone expression.
struct ProbeStatement {
  std::string name;
  std::string sql;
};

const ProbeStatement& ProbeStatementFor(bool tickets, ZoneRead zone) {
  static const std::array<ProbeStatement, 6> all = [] {
    std::array<ProbeStatement, 6> out;
    const std::array<std::pair<std::string_view, std::string_view>, 3> zones = {
        {{"", kZoneFromJson}, {"_zone", kZoneColumn}, {"_no_zone", kNoZone}}};
    for (std::size_t z = 0; z < zones.size(); ++z) {
      out[z] = {
          fmt::format("tf_probe{}", zones[z].first),
          fmt::format(fmt::runtime(kProbe), fmt::arg("zone", zones[z].second))};
      out[3 + z] = {fmt::format("tf_probe_no_tickets{}", zones[z].first),
                    fmt::format(fmt::runtime(kProbeNoTickets),
                                fmt::arg("zone", zones[z].second))};
    }
    return out;
  }();
  return all[(tickets ? 0 : 3) + static_cast<std::size_t>(zone)];
}

ProbeCall ProbeCallFor(std::string_view upstream, const feed::ProbeHint* hint,
                       std::string_view known_snapshot, ZoneRead zone) {
  ProbeCall call{"tf_read_upstream", kSelectServer, {std::string(upstream)}};
  if (hint == nullptr) return call;
  call.params.push_back(hint->list_version);
  const ProbeStatement& statement =
      ProbeStatementFor(hint->tickets_since.has_value(), zone);
  call.name = statement.name;
  call.sql = statement.sql;
  if (hint->tickets_since) call.params.push_back(*hint->tickets_since);
  call.params.push_back(std::string(known_snapshot));
  return call;
}

// The probe `res` answers (ProbeCallFor).
Result<ProbeRead> ProbeFromRows(const DbResult<Rows>& res,
                                std::string_view name,
                                const feed::ProbeHint* hint,
                                const SecretBox* box,
                                UnreadableSecrets& unreadable,
                                std::string_view known_snapshot) {
  ProbeRead out{feed::Probe{}, {}};
  feed::Probe& probe = *out.probe;
  if (!res) return std::unexpected(res.error());
  if (res->empty()) return out;
  const Row row = res->front();
  if (hint) {
    if (row.size() != 12 || res->columns() != 12) {
      return Fail("unexpected number of columns in upstream row");
    }
    out.snapshot = row[11].Text().value_or("");
    if (row[0].is_null()) {
      if (!known_snapshot.empty() && out.snapshot == known_snapshot) {
        out.probe.reset();
      }
      return out;
    }
  }
  Result<Server> srv = ServerFromRow(row, name, box, unreadable);
  if (!srv) {
    // The row is there: a reader is told why it cannot be used.
    if (IsUnreadableSecret(srv.error())) probe.unusable = srv.error();
    return out;
  }
  probe.server = std::move(*srv);
  if (row.size() > 5) probe.server_version = row[5].Text().value_or("");
  // The zone follows the identity in the row alone, the fingerprint in a
  // probe.
  const std::size_t zone_at = hint ? 10 : 6;
  if (row.size() > zone_at) {
    probe.server->TimeZone = row[zone_at].Text().value_or("");
  }
  if (hint == nullptr) return out;
  if (std::optional<std::string> version = row[6].Text()) {
    feed::ListRow& list = probe.list.emplace();
    list.version = std::move(*version);
    list.lastupdated = row[7].Timestamp();
    list.response = row[8].Json();
  }
  probe.tickets_fingerprint = row[9].Text().value_or("");
  return out;
}

// The operations on one connection.
Result<ProbeRead> ReadUpstreamOn(Lease& lease, std::string_view name,
                                 const feed::ProbeHint* hint,
                                 const SecretBox* box,
                                 UnreadableSecrets& unreadable,
                                 std::string_view known_snapshot,
                                 ZoneRead zone) {
  if (!CanNameUpstream(name)) return ProbeRead{feed::Probe{}, {}};
  const ProbeCall call = ProbeCallFor(name, hint, known_snapshot, zone);
  // Reads: a terminated backend's read may go once more.
  return ProbeFromRows(lease.ExecPrepared(call.name, call.sql, call.params,
                                          Lease::Resend::kIfLost),
                       name, hint, box, unreadable, known_snapshot);
}

// `prepared`: the statement is prepared on the connection; the named steps
// run it unprepared, so that a table replaced under them is read as it is.
Result<feed::TicketRows> LookupTicketsOn(Lease& lease,
                                         std::span<const std::int64_t> ids,
                                         std::string_view server,
                                         bool prepared) {
  const std::array<std::string, 2> params = {std::string(server),
                                             ArrayLiteral(ids)};
  DbResult<Rows> res =
      prepared ? lease.ExecPrepared("tf_lookup_tickets", kLookupTickets, params,
                                    Lease::Resend::kIfLost)
               : lease.Exec(kLookupTickets, params);
  if (!res) return std::unexpected(res.error());
  feed::TicketRows out;
  std::map<std::string, feed::TicketRow, std::less<>> by_id;
  for (const Row row : *res) {
    if (row.size() != 5 || res->columns() != 5 || row[0].is_null()) {
      return Fail("unexpected number of columns in ticketlog row");
    }
    by_id[*row[0].Text()] = {row[1].Timestamp(), row[2].Json()};
    out.since = row[3].Text();
    out.fingerprint = row[4].Text().value_or("");
  }
  for (const std::int64_t id : ids) {
    auto it = by_id.find(std::to_string(id));
    out.rows.push_back(it == by_id.end() ? std::nullopt
                                         : std::optional(it->second));
  }
  return out;
}

// Runs `write` in a transaction of its own. Gives what `write` gives, or the
// error that ended the transaction.
template <class Write>
auto Atomically(Lease& lease, Write write) -> decltype(write()) {
  // Any way out before Commit rolls back.
  DbResult<Transaction> tx = Transaction::Begin(lease);
  if (!tx) return std::unexpected(tx.error());
  auto done = write();
  if (Status st = done ? tx->Commit() : Status(); !st) {
    return std::unexpected(st.error());
  }
  return done;
}

// Stores `records` under `server` as new rows of `table`, as one unit
// (Atomically; a list row is one statement). The older
// rows of the same tickets go first, so that each ticket keeps one row.
// With `upstream` (Probe::server_version, "" for any): only while that
// upstream row exists, which a key-share lock then keeps until the write
// commits; a list row then replaces the upstream's older list rows.
template <class Record>
// With `stored_at`, ticket rows are written giving back their time there.
Status StoreOn(Lease& lease, std::string_view server,
               std::span<const Record* const> records, CacheTable table,
               std::optional<std::string_view> upstream,
               std::optional<Time>* stored_at = nullptr) {
  // All documents first: one that cannot be encoded stores nothing.
  std::vector<std::string> params = {std::string(server)};
  std::vector<std::int64_t> ids;
  std::string insert(table == CacheTable::kTicketLog ? kInsertTicketLogRows
                                                     : kInsertRequestLogRows);
  for (const Record* r : records) {
    Result<std::string> doc = whmcs::EncodeJson(*r);
    if (!doc) return std::unexpected(doc.error());
    if (params.size() > 1) insert += ", ";
    params.push_back(std::move(*doc));
    insert += fmt::format("($1, ${})", params.size());
    if constexpr (std::is_same_v<Record, whmcs::GetTicketResponse>) {
      ids.push_back(r->Ticketid);
    }
  }
  const auto count = static_cast<std::int64_t>(records.size());
  if (table == CacheTable::kRequestLog) {
    if (!upstream) return CheckAffected(lease.Exec(insert, params), count);
    const std::array<std::string, 3> guarded = {params[0], params[1],
                                                std::string(*upstream)};
    return CheckAffected(
        lease.ExecPrepared("tf_insert_list", kInsertList, guarded), count);
  }
  const std::array<std::string, 2> match = {std::string(server),
                                            ArrayLiteral(ids)};
  return Atomically(lease, [&]() -> Status {
    if (upstream) {
      const std::array<std::string, 2> row = {std::string(server),
                                              std::string(*upstream)};
      DbResult<Rows> locked =
          lease.ExecPrepared("tf_lock_upstream", kLockUpstream, row);
      if (!locked || locked->empty()) return CheckAffected(locked, 1);
    }
    DbResult<Rows> deleted =
        lease.ExecPrepared("tf_delete_tickets", kDeleteTickets, match);
    if (!deleted) return std::unexpected(deleted.error());
    if (stored_at == nullptr) {
      return CheckAffected(lease.Exec(insert, params), count);
    }
    // One statement, so one time for all of its rows.
    DbResult<Rows> inserted =
        lease.Exec(insert + std::string(kReturningTime), params);
    if (Status st = CheckAffected(inserted, count); !st) return st;
    if (!inserted->empty()) *stored_at = inserted->front()[0].Timestamp();
    return {};
  });
}

}  // namespace

std::string_view TableName(CacheTable table) {
  return table == CacheTable::kTicketLog ? "ticketlog" : "requestlog";
}

template <class Record>
Status StoreServerResponse(Pool& pool, const Record& record,
                           std::string_view server, CacheTable table) {
  Result<Lease> lease = pool.Acquire();
  if (!lease) return std::unexpected(lease.error());
  const Record* const one[] = {&record};
  return StoreOn<Record>(*lease, server, one, table, std::nullopt);
}

template Status StoreServerResponse<whmcs::GetTicketsResponse>(
    Pool&, const whmcs::GetTicketsResponse&, std::string_view, CacheTable);
template Status StoreServerResponse<whmcs::GetTicketResponse>(
    Pool&, const whmcs::GetTicketResponse&, std::string_view, CacheTable);

template <class Db>
Result<std::int64_t> ClearServerResponses(Db& db, std::string_view server,
                                          CacheTable table) {
  log::Info("Clearing cache responses",
            {{"table", TableName(table)}, {"server", server}});
  const std::array<std::string, 1> params = {std::string(server)};
  DbResult<Rows> res =
      db.Exec(table == CacheTable::kTicketLog ? kDeleteTicketLogRows
                                              : kDeleteRequestLogRows,
              params);
  if (!res) return std::unexpected(res.error());
  return res->affected();
}

template Result<std::int64_t> ClearServerResponses(Pool&, std::string_view,
                                                   CacheTable);
template Result<std::int64_t> ClearServerResponses(Lease&, std::string_view,
                                                   CacheTable);

std::optional<CachedTicketList> LookupTicketList(Pool& pool,
                                                 std::string_view server,
                                                 const Time& now) {
  const std::array<std::string, 1> params = {std::string(server)};
  DbResult<Rows> res = pool.Exec(kNewestList, params);
  if (!res) {
    log::Error("Unable to read cached ticket list",
               {{"server", server}, {"error", res.error().message}});
    return std::nullopt;
  }
  if (res->empty() || res->columns() != 3) return std::nullopt;
  const Row row = res->front();
  std::optional<std::string> response = row[2].Json();
  if (!response) return std::nullopt;
  CachedTicketList out;
  out.response = std::move(*response);
  out.lastupdated = row[1].Timestamp();
  out.fresh = feed::IsFresh(now, out.lastupdated);
  return out;
}

// The last probe of each upstream read outside a transaction, with the
// hint it was read for and its snapshot. Only upstreams that exist are kept,
// so the map is bounded by the upstream table.
struct PgFeedStore::Memo {
  struct Entry {
    feed::ProbeHint hint;
    std::string snapshot;
    std::shared_ptr<const feed::Probe> probe;
  };

  // The entry of `name` when it was read for `hint`, else an empty one.
  Entry Recall(std::string_view name, const feed::ProbeHint& hint) {
    std::lock_guard lock(mutex);
    auto it = entries.find(name);
    if (it == entries.end() ||
        it->second.hint.list_version != hint.list_version ||
        it->second.hint.tickets_since != hint.tickets_since) {
      return {};
    }
    return it->second;
  }

  // The probe `read` gives (`recalled`'s when the snapshot was still its),
  // kept for the next read of `name`.
  feed::Probe Remember(std::string_view name, const feed::ProbeHint& hint,
                       const Entry& recalled, ProbeRead read) {
    if (!read.probe) return *recalled.probe;
    feed::Probe& probe = *read.probe;
    std::lock_guard lock(mutex);
    // A probe that carries the list's document is followed by one with the
    // new version as its hint, so it is not kept.
    if (probe.server && !(probe.list && probe.list->response) &&
        !read.snapshot.empty()) {
      entries.insert_or_assign(
          std::string(name), Entry{hint, std::move(read.snapshot),
                                   std::make_shared<const feed::Probe>(probe)});
    } else if (auto it = entries.find(name); it != entries.end()) {
      entries.erase(it);
    }
    return std::move(probe);
  }

  std::mutex mutex;
  std::map<std::string, Entry, std::less<>> entries;
};

namespace {

// A probe sent from a lease of its own, whose answer is taken when the
// connection's socket reads.
class PgPendingProbe final : public feed::PendingProbe {
 public:
  PgPendingProbe(Lease lease, std::string name, const feed::ProbeHint& hint,
                 const SecretBox* box, UnreadableSecrets& unreadable,
                 PgFeedStore::Memo& memo, ZoneRead zone)
      : zone_(zone),
        lease_(std::move(lease)),
        name_(std::move(name)),
        hint_(hint),
        box_(box),
        unreadable_(unreadable),
        memo_(memo),
        recalled_(memo.Recall(name_, hint_)) {}

  bool Start() {
    const ProbeCall call =
        ProbeCallFor(name_, &hint_, recalled_.snapshot, zone_);
    return lease_.Start(call.name, call.params);
  }
  int socket() const override { return lease_.socket(); }
  std::chrono::steady_clock::time_point deadline() const override {
    return lease_.deadline();
  }
  Error Abandon() override { return lease_.Abandon(); }
  std::optional<Result<feed::Probe>> Take() override {
    std::optional<DbResult<Rows>> res = lease_.Poll();
    if (!res) return std::nullopt;
    Result<ProbeRead> read = ProbeFromRows(*res, name_, &hint_, box_,
                                           unreadable_, recalled_.snapshot);
    if (!read) return std::unexpected(read.error());
    return memo_.Remember(name_, hint_, recalled_, std::move(*read));
  }

 private:
  const ZoneRead zone_;
  Lease lease_;
  const std::string name_;
  const feed::ProbeHint hint_;
  const SecretBox* box_;
  UnreadableSecrets& unreadable_;
  PgFeedStore::Memo& memo_;
  const PgFeedStore::Memo::Entry recalled_;
};

}  // namespace

PgFeedStore::PgFeedStore(Pool& pool, const SecretBox* box,
                         std::chrono::milliseconds lock_wait)
    : pool_(pool),
      box_(box),
      lock_wait_(lock_wait),
      memo_(std::make_unique<Memo>()),
      unreadable_(std::make_shared<UnreadableSecrets>()) {}

PgFeedStore::~PgFeedStore() = default;

template <class Op>
auto PgFeedStore::OnLease(const CallContext& context, Op op) {
  using Out = decltype(op(std::declval<Lease&>()));
  Result<Lease> lease = pool_.Acquire(context.db_deadline);
  if (!lease) return Out(std::unexpected(lease.error()));
  return op(*lease);
}

ZoneRead PgFeedStore::Zones(const CallContext* context) {
  std::optional<bool> known = zone_column_->Known();
  if (!known && context != nullptr) {
    // Until the table answers (it may not be there yet), the JSON form
    // serves either way.
    Result<bool> has = OnLease(
        *context, [this](Lease& lease) { return zone_column_->Ask(lease); });
    if (has) known = *has;
  }
  if (!known) return ZoneRead::kFromJson;
  return *known ? ZoneRead::kColumn : ZoneRead::kNone;
}

LockKeeper& PgFeedStore::Keeper() {
  std::call_once(keeper_made_,
                 [this] { keeper_ = std::make_unique<LockKeeper>(pool_); });
  return *keeper_;
}

Result<feed::Probe> PgFeedStore::DoReadUpstream(std::string_view name,
                                                const feed::ProbeHint* hint,
                                                const CallContext& context) {
  // A store given by Exclusive reads afresh once the lock is held, and its
  // caller keeps the probe it had when that read fails.
  if (grant_ || hint == nullptr) {
    Result<ProbeRead> read = OnLease(context, [&](Lease& lease) {
      return ReadUpstreamOn(lease, name, hint, box_, *unreadable_, "",
                            Zones(nullptr));
    });
    if (!read) return std::unexpected(read.error());
    return std::move(*read->probe);
  }
  const ZoneRead zone = Zones(&context);
  const Memo::Entry recalled = memo_->Recall(name, *hint);
  Result<ProbeRead> read = OnLease(context, [&](Lease& lease) {
    Result<ProbeRead> probe = ReadUpstreamOn(
        lease, name, hint, box_, *unreadable_, recalled.snapshot, zone);
    if (probe || !lease.usable()) return probe;
    // The server refused the probe, which reads the cache tables too: one
    // is missing, or not readable by this role, or holds a row the
    // statement cannot read. A failing cache never fails a request: the
    // upstream is read alone, and the cache counts as empty.
    log::Error("Unable to read cached ticket list",
               {{"server", name}, {"error", probe.error().message}});
    return ReadUpstreamOn(lease, name, nullptr, box_, *unreadable_, "",
                          ZoneRead::kFromJson);
  });
  if (!read) return std::unexpected(read.error());
  return memo_->Remember(name, *hint, recalled, std::move(*read));
}

std::unique_ptr<feed::PendingProbe> PgFeedStore::DoStartProbe(
    std::string_view name, const feed::ProbeHint& hint,
    const CallContext& context) {
  if (grant_ || !CanNameUpstream(name)) return nullptr;
  std::optional<Lease> lease = pool_.TryAcquire(context.db_deadline);
  if (!lease) return nullptr;
  auto pending = std::make_unique<PgPendingProbe>(
      std::move(*lease), std::string(name), hint, box_, *unreadable_, *memo_,
      Zones(nullptr));
  if (!pending->Start()) return nullptr;
  return pending;
}

Result<feed::TicketRows> PgFeedStore::DoLookupTickets(
    std::string_view server, std::span<const std::int64_t> ids,
    const CallContext& context) {
  return OnLease(context, [&](Lease& lease) {
    return LookupTicketsOn(lease, ids, server, true);
  });
}

Result<std::int64_t> PgFeedStore::DoClearList(std::string_view server,
                                              const CallContext& context) {
  if (context.db_deadline == CallContext::Clock::time_point::max()) {
    return ClearServerResponses(pool_, server, CacheTable::kRequestLog);
  }
  return OnLease(context, [&](Lease& lease) {
    return ClearServerResponses(lease, server, CacheTable::kRequestLog);
  });
}

Status PgFeedStore::DoStoreList(std::string_view server,
                                std::string_view upstream,
                                const whmcs::GetTicketsResponse& list,
                                const CallContext& context) {
  const whmcs::GetTicketsResponse* const one[] = {&list};
  return OnLease(context, [&](Lease& lease) {
    return StoreOn<whmcs::GetTicketsResponse>(
        lease, server, one, CacheTable::kRequestLog, upstream);
  });
}

Result<std::optional<Time>> PgFeedStore::DoStoreTickets(
    std::string_view server, std::string_view upstream,
    std::span<const whmcs::GetTicketResponse* const> details,
    const CallContext& context) {
  std::optional<Time> stored_at;
  Status stored = OnLease(context, [&](Lease& lease) {
    return StoreOn(lease, server, details, CacheTable::kTicketLog, upstream,
                   &stored_at);
  });
  if (!stored) return std::unexpected(stored.error());
  return stored_at;
}

Result<std::unique_ptr<feed::FeedStore>> PgFeedStore::DoExclusive(
    std::string_view server, std::chrono::milliseconds wait,
    const CallContext& context) {
  std::promise<Result<std::unique_ptr<feed::FeedStore>>> given;
  std::future<Result<std::unique_ptr<feed::FeedStore>>> taken =
      given.get_future();
  DoExclusiveAsync(server, wait, context,
                   [&given](Result<std::unique_ptr<feed::FeedStore>> store) {
                     given.set_value(std::move(store));
                   });
  return taken.get();
}

void PgFeedStore::DoExclusiveAsync(
    std::string_view server, std::chrono::milliseconds wait,
    const CallContext& context,
    std::function<void(Result<std::unique_ptr<feed::FeedStore>>)> done) {
  if (grant_) {
    done(Fail("the upstream's lock is held already"));
    return;
  }
  // The wait for another fetch is one of the request's waits for the
  // database: it ends by the earliest of its bounds.
  wait = std::clamp(std::min(wait, context.Within(context.db_deadline).Left()),
                    std::chrono::milliseconds(1), lock_wait_);
  const LockKeeper::Clock::time_point until = LockKeeper::Clock::now() + wait;
  Keeper().Take(std::string(server), until, context.stop,
                [&pool = pool_, box = box_, lock_wait = lock_wait_,
                 unreadable = unreadable_, zone_column = zone_column_,
                 done = std::move(done)](
                    Result<std::unique_ptr<LockKeeper::Grant>> grant) {
                  if (!grant) {
                    done(std::unexpected(grant.error()));
                    return;
                  }
                  if (*grant == nullptr) {
                    done(std::unique_ptr<feed::FeedStore>());
                    return;
                  }
                  auto store =
                      std::make_unique<PgFeedStore>(pool, box, lock_wait);
                  store->grant_ = std::move(*grant);
                  store->unreadable_ = unreadable;
                  store->zone_column_ = zone_column;
                  done(std::unique_ptr<feed::FeedStore>(std::move(store)));
                });
}

Result<whmcs::GetTicketResponse> GetCachedTicket(db::Pool& pool,
                                                 std::int64_t id,
                                                 const Server& srv) {
  Result<db::Lease> lease = pool.Acquire();
  if (!lease) return std::unexpected(lease.error());
  Result<feed::TicketRows> found =
      LookupTicketsOn(*lease, std::span(&id, 1), srv.Name, false);
  if (!found) return std::unexpected(found.error());
  return feed::ReadCachedTicket(found->rows.front(), Now());
}

}  // namespace tf::store

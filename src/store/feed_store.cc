#include "store/feed_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "store/cache.h"
#include "store/pool.h"
#include "store/upstreams.h"

namespace tf::store {
namespace {

// The statements keep the layout they read best in as SQL.
// clang-format off
// The ticket id as stored inside a ticketlog document; the expression of the
// ticketlog index in db/schema.sql (see cache.cc on why it reads the text).
#define TF_TICKET_ID                                                      \
  "(replace(replace(replace(response::text, '\\\\', E'\\x01'), "           \
  "'\\u0000', '\\u0001'), E'\\x01', '\\\\')::json ->> 'ticketid')"

// Of the ticket rows of $1 stored at or after the time `SINCE`: their count
// and a sum of hashes of their physical identities, which change with every
// insert, delete or update.
#define TF_TICKET_FINGERPRINT(SINCE)                                         \
  "(SELECT count(*) || '/' || "                                              \
  "coalesce(sum(hashtext(f.ctid::text || '/' || f.xmin::text)), 0) "         \
  "FROM ticketlog f WHERE f.server = $1 AND f.lastupdated >= " SINCE ")"

// The upstream, the identity of its newest list row with the row's document
// unless its identity is $2, and `TICKETS` (a fingerprint of ticket rows).
#define TF_PROBE(TICKETS)                                                     \
  "SELECT u.server, u.backend, u.endpoint, u.identifier, u.secret, "          \
  "u.ctid::text || '/' || u.xmin::text, r.version, r.lastupdated, "          \
  "CASE WHEN r.version IS DISTINCT FROM $2 THEN r.response END, "             \
  TICKETS " FROM upstream u LEFT JOIN LATERAL ("                              \
  "SELECT ctid::text || '/' || xmin::text AS version, lastupdated, response " \
  "FROM requestlog WHERE server = $1 ORDER BY lastupdated DESC LIMIT 1) r "   \
  "ON true WHERE u.server = $1"

// The probe with the fingerprint of the ticket rows stored since $3, and
// with none.
constexpr std::string_view kProbe = TF_PROBE(TF_TICKET_FINGERPRINT("$3"));
constexpr std::string_view kProbeNoTickets = TF_PROBE("''");

// The newest row of each ticket of $2, the oldest time among them and the
// fingerprint of the ticket rows stored since.
constexpr std::string_view kLookupTickets =
    "WITH newest AS (SELECT DISTINCT ON (k) k, lastupdated, response FROM ("
    "SELECT " TF_TICKET_ID " AS k, lastupdated, response FROM ticketlog "
    "WHERE server = $1 AND " TF_TICKET_ID " = ANY($2::text[])) s "
    "ORDER BY k, lastupdated DESC), "
    "since AS (SELECT min(lastupdated) AS t FROM newest) "
    "SELECT n.k, n.lastupdated, n.response, s.t::text, "
    TF_TICKET_FINGERPRINT("s.t") " FROM newest n, since s";

// Cache rows are written only while the upstream exists, and it cannot go
// before the write commits.
constexpr std::string_view kLockUpstream =
    "SELECT 1 FROM upstream WHERE server = $1 FOR KEY SHARE";

// A new list row replaces the upstream's older ones (readers only ever take
// the newest), so rows no longer pile up.
constexpr std::string_view kInsertList =
    "WITH ok AS (SELECT 1 FROM upstream WHERE server = $1 FOR KEY SHARE), "
    "gone AS (DELETE FROM requestlog WHERE server = $1 AND EXISTS "
    "(SELECT 1 FROM ok)) INSERT INTO requestlog (server,response) "
    "SELECT $1, $2 WHERE EXISTS (SELECT 1 FROM ok)";

constexpr std::string_view kDeleteTickets =
    "DELETE FROM ticketlog WHERE server = $1 AND " TF_TICKET_ID
    " = ANY($2::text[])";

// Fetches of one upstream by several processes wait for each other on this
// advisory lock (class id "tf", then the name's hash).
constexpr std::string_view kLockFetch =
    "SELECT pg_advisory_xact_lock(29798, hashtext($1))";

#undef TF_PROBE
#undef TF_TICKET_FINGERPRINT
#undef TF_TICKET_ID
// clang-format on

// PostgreSQL's text when lock_timeout strikes.
constexpr std::string_view kLockNotAvailable =
    "canceling statement due to lock timeout";

std::string ArrayLiteral(std::span<const std::int64_t> ids) {
  return fmt::format("{{{}}}", fmt::join(ids, ","));
}

Status Run(Lease& lease, std::string_view sql) {
  DbResult<Rows> res = lease.Exec(sql);
  if (!res) return std::unexpected(res.error());
  return {};
}

// The operations on one connection; `in_transaction` when it holds a
// transaction already, in which each write then runs inside a savepoint, so
// that a failed write does not undo the others.
Result<feed::Probe> ReadUpstreamOn(Lease& lease, std::string_view name,
                                   const feed::ProbeHint* hint,
                                   const SecretBox* box) {
  feed::Probe probe;
  if (name.find('\0') != std::string_view::npos) return probe;  // no such row
  const std::array<std::string, 3> params = {
      std::string(name), hint ? hint->list_version : "",
      hint ? hint->tickets_since.value_or("") : ""};
  const DbResult<Rows> res =
      !hint ? lease.ExecPrepared("tf_read_upstream", kSelectServer,
                                 std::span(params).first(1))
      : hint->tickets_since
          ? lease.ExecPrepared("tf_probe", kProbe, params)
          : lease.ExecPrepared("tf_probe_no_tickets", kProbeNoTickets,
                               std::span(params).first(2));
  if (!res) return std::unexpected(res.error());
  if (res->empty()) return probe;
  const Row row = res->front();
  Result<Server> srv = ServerFromRow(row, name, box);
  if (!srv) return probe;
  probe.server = std::move(*srv);
  if (hint == nullptr) return probe;
  if (row.size() != 10 || res->columns() != 10) {
    return Fail("unexpected number of columns in upstream row");
  }
  probe.server_version = row[5].Text().value_or("");
  if (std::optional<std::string> version = row[6].Text()) {
    feed::ListRow& list = probe.list.emplace();
    list.version = std::move(*version);
    list.lastupdated = row[7].Timestamp();
    list.response = row[8].Json();
  }
  probe.tickets_fingerprint = row[9].Text().value_or("");
  return probe;
}

Result<feed::TicketRows> LookupTicketsOn(Lease& lease,
                                         std::span<const std::int64_t> ids,
                                         std::string_view server) {
  const std::array<std::string, 2> params = {std::string(server),
                                             ArrayLiteral(ids)};
  DbResult<Rows> res =
      lease.ExecPrepared("tf_lookup_tickets", kLookupTickets, params);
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

// Runs `write` as one unit: its own transaction, or a savepoint inside the
// one the connection holds.
template <class Write>
Status Atomically(Lease& lease, bool in_transaction, Write write) {
  if (!in_transaction) {
    // Any way out before Commit rolls back.
    DbResult<Transaction> tx = Transaction::Begin(lease);
    if (!tx) return std::unexpected(tx.error());
    if (Status done = write(); !done) return done;
    return tx->Commit();
  }
  if (Status st = Run(lease, "SAVEPOINT tf_write"); !st) return st;
  Status done = write();
  if (!done) {
    (void)Run(lease, "ROLLBACK TO SAVEPOINT tf_write");
    return done;
  }
  return Run(lease, "RELEASE SAVEPOINT tf_write");
}

Status StoreListOn(Lease& lease, std::string_view server,
                   const whmcs::GetTicketsResponse& list, bool in_transaction) {
  Result<std::string> doc = whmcs::EncodeJson(list);
  if (!doc) return std::unexpected(doc.error());
  const std::array<std::string, 2> params = {std::string(server),
                                             std::move(*doc)};
  auto insert = [&]() -> Status {
    return CheckAffected(
        lease.ExecPrepared("tf_insert_list", kInsertList, params), 1);
  };
  return in_transaction ? Atomically(lease, true, insert) : insert();
}

Status StoreTicketsOn(Lease& lease, std::string_view server,
                      std::span<const whmcs::GetTicketResponse* const> details,
                      bool in_transaction) {
  // All documents first: one that cannot be encoded stores nothing.
  std::vector<std::string> params = {std::string(server)};
  std::vector<std::int64_t> ids;
  std::string insert = "INSERT INTO ticketlog (server,response) VALUES ";
  for (const whmcs::GetTicketResponse* d : details) {
    Result<std::string> doc = whmcs::EncodeJson(*d);
    if (!doc) return std::unexpected(doc.error());
    if (params.size() > 1) insert += ", ";
    params.push_back(std::move(*doc));
    insert += fmt::format("($1, ${})", params.size());
    ids.push_back(d->Ticketid);
  }
  const std::array<std::string, 2> match = {std::string(server),
                                            ArrayLiteral(ids)};
  return Atomically(lease, in_transaction, [&]() -> Status {
    DbResult<Rows> locked = lease.ExecPrepared(
        "tf_lock_upstream", kLockUpstream, std::span(match).first(1));
    if (!locked || locked->empty()) return CheckAffected(locked, 1);
    // The older rows of these tickets go first, so that each keeps one row.
    DbResult<Rows> deleted =
        lease.ExecPrepared("tf_delete_tickets", kDeleteTickets, match);
    if (!deleted) return std::unexpected(deleted.error());
    return CheckAffected(lease.Exec(insert, params),
                         static_cast<std::int64_t>(details.size()));
  });
}

}  // namespace

struct PgFeedStore::Held {
  Lease lease;
  std::optional<Transaction> tx;  // set once the lock is held
};

// One place among the stores given by Exclusive, given back unless handed on.
struct ExclusiveCount {
  std::shared_ptr<std::atomic<int>> count;
  ~ExclusiveCount() {
    if (count) count->fetch_sub(1);
  }
};

PgFeedStore::PgFeedStore(Pool& pool, const SecretBox* box,
                         std::chrono::milliseconds lock_wait)
    : pool_(pool), box_(box), lock_wait_(lock_wait) {}

PgFeedStore::~PgFeedStore() {
  if (held_) exclusive_->fetch_sub(1);
  // What this store wrote is lost when the commit fails, and no caller is
  // left to be told.
  if (!held_ || !held_->tx) return;
  if (Status st = held_->tx->Commit(); !st) {
    log::Error("Unable to commit cache writes",
               {{"error", st.error().message}});
  }
}

template <class Op>
auto PgFeedStore::OnLease(Op op) {
  using Out = decltype(op(std::declval<Lease&>(), false));
  if (held_) return op(held_->lease, true);
  Result<Lease> lease = pool_.Acquire();
  if (!lease) return Out(std::unexpected(lease.error()));
  return op(*lease, false);
}

Result<feed::Probe> PgFeedStore::ReadUpstream(std::string_view name,
                                              const feed::ProbeHint* hint) {
  return OnLease([&](Lease& lease, bool) {
    return ReadUpstreamOn(lease, name, hint, box_);
  });
}

Result<feed::TicketRows> PgFeedStore::LookupTickets(
    std::string_view server, std::span<const std::int64_t> ids) {
  return OnLease(
      [&](Lease& lease, bool) { return LookupTicketsOn(lease, ids, server); });
}

Result<std::int64_t> PgFeedStore::ClearList(std::string_view server) {
  if (!held_)
    return ClearServerResponses(pool_, server, CacheTable::kRequestLog);
  Result<std::int64_t> cleared = 0;
  Status st = Atomically(held_->lease, true, [&]() -> Status {
    cleared =
        ClearServerResponses(held_->lease, server, CacheTable::kRequestLog);
    if (!cleared) return std::unexpected(cleared.error());
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return cleared;
}

Status PgFeedStore::StoreList(std::string_view server,
                              const whmcs::GetTicketsResponse& list) {
  return OnLease([&](Lease& lease, bool in_transaction) {
    return StoreListOn(lease, server, list, in_transaction);
  });
}

Status PgFeedStore::StoreTickets(
    std::string_view server,
    std::span<const whmcs::GetTicketResponse* const> details) {
  return OnLease([&](Lease& lease, bool in_transaction) {
    return StoreTicketsOn(lease, server, details, in_transaction);
  });
}

Result<std::unique_ptr<feed::FeedStore>> PgFeedStore::Exclusive(
    std::string_view server, std::chrono::milliseconds wait) {
  if (held_) return Fail("the upstream's lock is held already");
  // A lock holds its pooled connection while the upstream is asked, which
  // may take the whole feed budget: locks may hold half of the pool at most,
  // so that hanging upstreams cannot starve every other request of the
  // database. Past that a fetch goes on without the lock, as when the wait
  // runs out.
  if (exclusive_->fetch_add(1) >= std::max(1, pool_.Stats().max / 2)) {
    exclusive_->fetch_sub(1);
    return nullptr;
  }
  ExclusiveCount counted{exclusive_};
  // lock_timeout 0 would wait forever.
  wait = std::clamp(wait, std::chrono::milliseconds(1), lock_wait_);
  Result<Lease> lease = pool_.Acquire();
  if (!lease) return std::unexpected(lease.error());
  auto store = std::make_unique<PgFeedStore>(pool_, box_, lock_wait_);
  store->held_.reset(new Held{std::move(*lease), std::nullopt});
  // The advisory lock, taken in a transaction that ends with the store; on
  // a way out before the lock is held, the transaction rolls back.
  Lease& held = store->held_->lease;
  DbResult<Transaction> tx = Transaction::Begin(held);
  if (!tx) return std::unexpected(tx.error());
  const std::string timeout =
      fmt::format("SET LOCAL lock_timeout = {}", wait.count());
  if (Status st = Run(held, timeout); !st) return std::unexpected(st.error());
  const std::array<std::string, 1> params = {std::string(server)};
  DbResult<Rows> locked =
      held.ExecPrepared("tf_lock_fetch", kLockFetch, params);
  if (!locked) {
    if (locked.error().message == kLockNotAvailable) return nullptr;
    return std::unexpected(locked.error());
  }
  store->held_->tx.emplace(std::move(*tx));
  store->exclusive_ = std::move(counted.count);  // given back when it goes
  return store;
}

}  // namespace tf::store

// The statements on `upstream`: registering, reading and removing upstreams.

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "log/log.h"
#include "store/secret_box.h"
#include "store/statements.h"
#include "store/upstreams.h"
#include "util/time.h"
#include "util/utf8.h"
#include "whmcs/server.h"

namespace tf {
namespace {

// The statement parameters of `srv`: server, endpoint, identifier, secret
// (sealed by `box` for the row's name when one is given), backend.
Result<std::array<std::string, 5>> RowParams(const Server& srv,
                                             const store::SecretBox* box) {
  // Without a box the plain secret is stored as it is, and ServerFromRow later returns it
  // unchanged because it carries no marker.
  std::string stored_secret = srv.Secret;
  if (box != nullptr) {
    // The name given here must be the one written to the row, since ServerFromRow opens the secret
    // with the name it reads back.
    auto sealed = box->Seal(srv.Secret, srv.Name);
    if (!sealed) return std::unexpected(sealed.error());
    stored_secret = std::move(*sealed);
  }
  // This order differs from the one ServerFromRow reads, where the backend comes second. Callers
  // that store a time zone append it as a sixth value.
  return std::array<std::string, 5>{srv.Name, srv.Endpoint, srv.Identifier,
                                    std::move(stored_secret), srv.Backend};
}

}  // namespace

// Sealing comes first, so a secret that cannot be sealed fails before the database is touched.
Status Server::StoreServerInDB(db::Pool& pool,
                               const store::SecretBox* box) const {
  Result<std::array<std::string, 5>> params = RowParams(*this, box);
  if (!params) return std::unexpected(params.error());
  db::DbResult<db::Rows> res = pool.Exec(store::kInsertServer, *params);
  if (res) return {};
  const db::DbError& error = res.error();
  // No row counted means that the statement itself failed, which is told apart from a refusal at
  // commit by the text in front.
  if (error.rows_affected == 0) {
    return Fail("Failed to insert. Error: " + error.message);
  }
  // The row was counted and then refused when the implicit transaction
  // committed (a deferred constraint): the database's own words say why.
  if (error.rows_affected > 1) {
    log::Warn(
        "somehow more than one row was affeced while inserting one server");
  }
  return Fail(error.message);
}

namespace store {
namespace {

// UnreadableSecretText starts its messages with this and IsUnreadableSecret recognizes them by it,
// so both must keep using the same constant.
constexpr std::string_view kUnreadableSecret =
    "Unable to read the stored secret of server ";
// Beyond this many rows reported, the memory starts afresh: a row is then
// reported once more rather than the memory growing without bound.
constexpr std::size_t kMaxReported = 1024;

}  // namespace

// True when this pair of name and stored text is new to the memory. Because the stored text is
// part of the pair, a row whose secret was replaced by another unreadable one is reported again.
bool UnreadableSecrets::FirstReport(std::string_view name,
                                    std::string_view stored) {
  std::lock_guard lock(mu_);
  // Checked before the insertion, so the memory holds at most 1024 pairs; the call that finds it
  // full empties it and then adds its own.
  if (reported_.size() >= kMaxReported) reported_.clear();
  return reported_.emplace(std::string(name), std::string(stored)).second;
}

std::string UnreadableSecretText(std::string_view name,
                                 std::string_view reason) {
  return fmt::format("{}{}: {}", kUnreadableSecret, name, reason);
}

// Works on the text alone, so an error stays recognizable only while nothing is put in front of
// its message.
bool IsUnreadableSecret(const Error& error) {
  return error.message.starts_with(kUnreadableSecret);
}

// The box may be null: secrets are then written plain, and sealed ones cannot be read.
PgUpstreamTable::PgUpstreamTable(std::shared_ptr<db::Pool> pool,
                                 std::shared_ptr<const SecretBox> box)
    : pool_(std::move(pool)), box_(std::move(box)) {}

bool PgUpstreamTable::SealsSecrets() const { return box_ != nullptr; }

// The marker of newly sealed values, given whether or not a box is configured. SealedPrefixOf may
// also return the older marker.
std::string_view PgUpstreamTable::SealedPrefix() const {
  return SecretBox::kPrefix;
}

std::string_view PgUpstreamTable::SealedPrefixOf(
    std::string_view secret) const {
  return SecretBox::MarkerOf(secret);
}

Status PgUpstreamTable::Insert(const Server& srv) {
  // A server without a zone takes the statement that does not name the zone column, so it does not
  // depend on that column being there.
  if (srv.TimeZone.empty()) return srv.StoreServerInDB(*pool_, box_.get());
  Result<std::array<std::string, 5>> row = RowParams(srv, box_.get());
  if (!row) return std::unexpected(row.error());
  const std::array<std::string, 6> params = {
      (*row)[0], (*row)[1], (*row)[2], (*row)[3], (*row)[4], srv.TimeZone};
  db::DbResult<db::Rows> res = pool_->Exec(kInsertServerWithZone, params);
  if (res) return {};
  // The same distinction as in StoreServerInDB: zero rows for a failed statement, otherwise the
  // database's message alone.
  if (res.error().rows_affected == 0) {
    return Fail("Failed to insert. Error: " + res.error().message);
  }
  return Fail(res.error().message);
}

Result<bool> PgUpstreamTable::StoresTimeZones() {
  return zone_column_.Ask(*pool_);
}

Result<bool> PgUpstreamTable::Contains(std::string_view name) {
  // A name the database cannot hold cannot be in the table, so the answer is no, without a query
  // and without an error.
  if (!CanNameUpstream(name)) return false;
  const std::array<std::string, 1> params = {std::string(name)};
  db::DbResult<db::Rows> res = pool_->Exec(kUpstreamExists, params);
  if (!res) return std::unexpected(res.error());
  return !res->empty();
}

Result<bool> PgUpstreamTable::Replace(const Server& srv) {
  // Asked first because ReplaceUpstream chooses its statement and its number of parameters by the
  // answer.
  Result<bool> zones = StoresTimeZones();
  if (!zones) return std::unexpected(zones.error());
  return ReplaceUpstream(*pool_, srv, box_.get(), *zones);
}

Result<bool> PgUpstreamTable::Remove(std::string_view name) {
  return DeleteUpstream(*pool_, name);
}

Result<std::vector<feed::UpstreamListing>> PgUpstreamTable::List() {
  db::DbResult<db::Rows> res = pool_->Exec(kListUpstreams, {});
  if (!res) return std::unexpected(res.error());
  std::vector<feed::UpstreamListing> out;
  out.reserve(res->size());
  for (const db::Row row : *res) {
    feed::UpstreamListing listing;
    const std::array<std::string*, 3> dest = {&listing.name, &listing.endpoint,
                                              &listing.backend};
    // Columns 0 to 2 must have values, and one NULL among them fails the whole listing rather than
    // leaving out a row. The fetch time in column 3 is optional.
    for (std::size_t i = 0; i < dest.size(); ++i) {
      std::optional<std::string> value = row[i].Text();
      if (!value) return Fail("unexpected NULL in upstream row");
      *dest[i] = std::move(*value);
    }
    if (std::optional<std::int64_t> at = row[3].UnixNanos()) {
      listing.list_fetched_at = InUtc(*at);
    }
    out.push_back(std::move(listing));
  }
  return out;
}

Result<Server> PgUpstreamTable::ReadServerFromDB(std::string_view name) const {
  // The same text as for a missing row, so a caller cannot tell a name that could not be stored
  // from one that is not there.
  if (!CanNameUpstream(name)) return Fail("no rows in result set");
  const std::array<std::string, 1> params = {std::string(name)};
  db::DbResult<db::Rows> res = pool_->Exec(kSelectServer, params);
  if (!res) return std::unexpected(res.error());
  if (res->empty()) return Fail("no rows in result set");
  Result<Server> srv =
      ServerFromRow(res->front(), name, box_.get(), unreadable_);
  // The zone is the seventh column, index 6, and is read only when the row has that many. A NULL
  // zone is turned into an empty string, which Insert treats as no zone.
  if (srv && res->front().size() > 6) {
    srv->TimeZone = res->front()[6].Text().value_or("");
  }
  return srv;
}

Result<Server> ServerFromRow(const db::Row& row, std::string_view name,
                             const SecretBox* box,
                             UnreadableSecrets& reported) {
  Server srv;
  // Must follow the column order of the rows passed in: name, backend, endpoint, identifier,
  // secret.
  const std::array<std::string*, 5> dest = {
      &srv.Name, &srv.Backend, &srv.Endpoint, &srv.Identifier, &srv.Secret};
  // Only too few columns are refused. Extra ones are allowed, as ReadServerFromDB reads the zone
  // from index 6 of the same row.
  if (row.size() < dest.size()) {
    return Fail("unexpected number of columns in upstream row");
  }
  for (std::size_t i = 0; i < dest.size(); ++i) {
    std::optional<std::string> value = row[i].Text();
    if (!value) {
      // The index counts from 0 in the order of `dest`, so a NULL backend is reported as dest[1].
      return Fail("can't scan into dest[" + std::to_string(i) +
                  "]: cannot scan NULL into *string");
    }
    *dest[i] = std::move(*value);
  }
  // Rows written without a key configured hold the plain secret and keep
  // working; sealed ones need the key they were sealed with.
  // The row's own name is what the secret was sealed for: a secret copied
  // from another row does not open.
  if (SecretBox::IsSealed(srv.Secret)) {
    // Stays empty when the secret was opened, which is how the check below tells success from
    // failure.
    std::string reason;
    if (box == nullptr) {
      reason = "secret is sealed but no UPSTREAM_SECRET_KEY is configured";
    } else if (auto plain = box->Open(srv.Secret, srv.Name); !plain) {
      reason = plain.error().message;
    } else {
      // Replaced only on success. On failure srv.Secret still holds the sealed text, which
      // FirstReport needs as part of its pair.
      srv.Secret = std::move(*plain);
    }
    if (!reason.empty()) {
      // Only the log entry is held back for a row already reported; the error is returned on every
      // call.
      if (reported.FirstReport(name, srv.Secret)) {
        log::Error("Unable to read upstream secret",
                   {{"server", name}, {"error", reason}});
      }
      return Fail(UnreadableSecretText(name, reason));
    }
  }
  return srv;
}

// PostgreSQL text cannot hold a NUL byte, and a UTF-8 database refuses invalid sequences. Callers
// test this first so that such a name gets a plain answer instead of a database error.
bool CanNameUpstream(std::string_view name) {
  return name.find('\0') == std::string_view::npos && utf8::IsValid(name);
}

// Gives false when there is no such upstream and an error when a step fails. True means that the
// upstream and its rows in both logs are gone and the commit went through.
Result<bool> DeleteUpstream(db::Pool& pool, std::string_view name) {
  if (!CanNameUpstream(name)) return false;
  // A transaction lives on one connection, so every statement below must go through `tx` and not
  // through the pool.
  auto lease = pool.Acquire();
  if (!lease) return std::unexpected(lease.error());
  // Any way out before Commit rolls back, so nothing is half-deleted.
  auto tx = db::Transaction::Begin(*lease);
  if (!tx) return std::unexpected(tx.error());
  const std::array<std::string, 1> params = {std::string(name)};
  auto removed = tx->Exec(kDeleteServer, params);
  if (!removed) return std::unexpected(removed.error());
  // Returns before the log rows are touched; the transaction ends uncommitted with nothing
  // changed.
  if (removed->affected() == 0) return false;
  for (std::string_view sql : {kDeleteRequestLogRows, kDeleteTicketLogRows}) {
    if (auto r = tx->Exec(sql, params); !r) return std::unexpected(r.error());
  }
  // The commit itself can fail, so success is reported only after it.
  if (Status st = tx->Commit(); !st) return std::unexpected(st.error());
  return true;
}

// Takes a pool or a leased connection, so the question can also be asked on a connection the
// caller already holds.
template <class Db>
Result<bool> HasTimeZoneColumn(Db& db) {
  db::DbResult<db::Rows> res = db.Exec(kHasZoneColumn, {});
  if (!res) return std::unexpected(res.error());
  if (res->empty()) return Fail("no rows in result set");
  const std::optional<std::string> has = res->front()[0].Text();
  // Not known until the tables are made.
  if (!has) return Fail("relation \"upstream\" does not exist");
  return *has == "true";
}

// The template's body is in this source file, so a further database type needs its own
// instantiation here.
template Result<bool> HasTimeZoneColumn(db::Pool&);
template Result<bool> HasTimeZoneColumn(db::Lease&);

// Updates the row and clears both of its logs in one transaction. `zone_column` must match the
// actual table, since it selects the statement. False means that no row has this name, and nothing
// is inserted in that case.
Result<bool> ReplaceUpstream(db::Pool& pool, const Server& srv,
                             const SecretBox* box, bool zone_column) {
  if (!CanNameUpstream(srv.Name)) return false;
  // Refused rather than storing the server and silently losing its zone.
  if (!zone_column && !srv.TimeZone.empty()) {
    return Fail(std::string(kNoZoneColumn));
  }
  // Done before a connection is leased, so sealing does not hold one and a failure there takes
  // none.
  Result<std::array<std::string, 5>> row = RowParams(srv, box);
  if (!row) return std::unexpected(row.error());
  // A vector, because the count varies: five values, or six with the zone. An empty zone is passed
  // as well, since the statement with the zone is used whenever the column exists.
  std::vector<std::string> params(row->begin(), row->end());
  if (zone_column) params.push_back(srv.TimeZone);
  auto lease = pool.Acquire();
  if (!lease) return std::unexpected(lease.error());
  // Any way out before Commit rolls back: the new values never sit beside
  // answers fetched with the old ones.
  auto tx = db::Transaction::Begin(*lease);
  if (!tx) return std::unexpected(tx.error());
  auto updated =
      tx->Exec(zone_column ? kUpdateServerWithZone : kUpdateServer, params);
  if (!updated) return std::unexpected(updated.error());
  // Without a matching row the logs are left alone as well.
  if (updated->affected() == 0) return false;
  const std::array<std::string, 1> name = {srv.Name};
  for (std::string_view sql : {kDeleteRequestLogRows, kDeleteTicketLogRows}) {
    if (auto r = tx->Exec(sql, name); !r) return std::unexpected(r.error());
  }
  if (Status st = tx->Commit(); !st) return std::unexpected(st.error());
  return true;
}

}  // namespace store
}  // namespace tf

#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "feed/upstream_table.h"
#include "util/error.h"
#include "whmcs/server.h"

namespace tf::store {

class SecretBox;

// Which upstream rows' unreadable secrets were logged already: a wrong key
// fails every request for them, and one record per row says it. Thread-safe.
class UnreadableSecrets {
 public:
  // Whether the secret `stored` of upstream `name` is reported the first
  // time (a row stored anew with another value counts anew).
  bool FirstReport(std::string_view name, std::string_view stored);

 private:
  std::mutex mu_;
  std::set<std::pair<std::string, std::string>> reported_;
};

// The failure text of an upstream whose stored secret cannot be opened, the
// feed request's 500 reply.
std::string UnreadableSecretText(std::string_view name,
                                 std::string_view reason);

// The upstream of a row whose first five columns are server, backend,
// endpoint, identifier and secret, its secret opened with `box` (may be
// null). Fails on a NULL column, or with UnreadableSecretText when a sealed
// secret cannot be opened, after an Error log record "Unable to read upstream
// secret" the first time `reported` sees that row's secret.
[[nodiscard]] Result<Server> ServerFromRow(const db::Row& row,
                                           std::string_view name,
                                           const SecretBox* box,
                                           UnreadableSecrets& reported);

// Whether `error` is ServerFromRow's failure for a secret that cannot be
// opened.
bool IsUnreadableSecret(const Error& error);

// Whether a row may hold `name`: the database keeps text as UTF-8 without
// NUL bytes, so no upstream has a name that is not, and asking for one is
// answered as for any unknown name.
bool CanNameUpstream(std::string_view name);

// Removes the upstream registered as `name` together with every cached
// answer stored under that name (`requestlog` and `ticketlog`), all in one
// transaction. Gives false, deleting nothing, when no upstream has that name;
// fails with the database's error, deleting nothing.
[[nodiscard]] Result<bool> DeleteUpstream(db::Pool& pool,
                                          std::string_view name);

// Replaces the row of upstream `srv.Name` by `srv` (its secret sealed by
// `box` for that name when one is given) and removes every cached answer
// stored under that name, in one transaction: the cache held answers fetched
// with the old values. Gives false, changing nothing, when no upstream has
// that name; fails with the database's error, changing nothing.
// Its zone too, cleared when empty, when `zone_column` (the table has the
// column `timezone`); without it, fails with kNoZoneColumn for a zone.
[[nodiscard]] Result<bool> ReplaceUpstream(db::Pool& pool, const Server& srv,
                                           const SecretBox* box,
                                           bool zone_column);

// Whether `upstream` has the column `timezone`, which tables made before it
// lack until db/migrations/0001_timezone.sql is applied, asked on `db` (a
// Pool, or a Lease). Fails while there is no such table.
template <class Db>
[[nodiscard]] Result<bool> HasTimeZoneColumn(Db& db);

// HasTimeZoneColumn asked until it has answered once, and its answer kept
// from then on. Thread-safe.
class ZoneColumn {
 public:
  // The answer, once there is one.
  std::optional<bool> Known() const {
    const int known = known_.load();
    if (known < 0) return std::nullopt;
    return known == 1;
  }
  // The answer, asking `db` while there is none.
  template <class Db>
  [[nodiscard]] Result<bool> Ask(Db& db) {
    if (std::optional<bool> known = Known()) return *known;
    Result<bool> has = HasTimeZoneColumn(db);
    if (has) known_.store(*has ? 1 : 0);
    return has;
  }

 private:
  std::atomic<int> known_{-1};  // -1 until known, then 0 or 1
};

inline constexpr std::string_view kNoZoneColumn =
    "the upstream table has no timezone column (apply "
    "db/migrations/0001_timezone.sql)";

// The table `upstream` through `pool`, secrets sealed and opened with `box`
// (null: none configured, secrets stored as given). Thread-safe.
class PgUpstreamTable final : public feed::UpstreamTable {
 public:
  PgUpstreamTable(std::shared_ptr<db::Pool> pool,
                  std::shared_ptr<const SecretBox> box);

  bool SealsSecrets() const override;
  std::string_view SealedPrefix() const override;
  std::string_view SealedPrefixOf(std::string_view secret) const override;
  // Server::StoreServerInDB; with a zone, into the column `timezone`.
  [[nodiscard]] Status Insert(const Server& srv) override;
  // HasTimeZoneColumn, asked once it has answered.
  [[nodiscard]] Result<bool> StoresTimeZones() override;
  // kUpstreamExists.
  [[nodiscard]] Result<bool> Contains(std::string_view name) override;
  // ReplaceUpstream.
  [[nodiscard]] Result<bool> Replace(const Server& srv) override;
  // DeleteUpstream.
  [[nodiscard]] Result<bool> Remove(std::string_view name) override;
  // kListUpstreams; fails with the database's error.
  [[nodiscard]] Result<std::vector<feed::UpstreamListing>> List() override;

  // The upstream registered as `name`, as ServerFromRow gives it; "no rows
  // in result set" when there is none.
  [[nodiscard]] Result<Server> ReadServerFromDB(std::string_view name) const;

 private:
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<const SecretBox> box_;
  mutable UnreadableSecrets unreadable_;
  ZoneColumn zone_column_;
};

}  // namespace tf::store

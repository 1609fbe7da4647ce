#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "feed/upstream_table.h"
#include "util/error.h"
#include "whmcs/server.h"

namespace tf::store {

class SecretBox;

// The upstream of a row whose first five columns are server, backend,
// endpoint, identifier and secret, its secret opened with `box` (may be
// null). Fails on a NULL column, or with "no rows in result set" after an
// Error log record when a sealed secret cannot be opened.
[[nodiscard]] Result<Server> ServerFromRow(const db::Row& row,
                                           std::string_view name,
                                           const SecretBox* box);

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

// The table `upstream` through `pool`, secrets sealed and opened with `box`
// (null: none configured, secrets stored as given). Thread-safe.
class PgUpstreamTable final : public feed::UpstreamTable {
 public:
  PgUpstreamTable(std::shared_ptr<db::Pool> pool,
                  std::shared_ptr<const SecretBox> box);

  bool SealsSecrets() const override;
  std::string_view SealedPrefix() const override;
  // Server::StoreServerInDB.
  [[nodiscard]] Status Insert(const Server& srv) override;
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
};

}  // namespace tf::store

#pragma once

// What registering and removing upstreams needs from the table of
// registered upstreams. store/ implements it over PostgreSQL; tests
// implement it with fakes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/time.h"
#include "whmcs/server.h"

namespace tf::feed {

// What an operator may see of a registered upstream: never its API
// identifier or secret.
struct UpstreamListing {
  std::string name;
  std::string endpoint;
  std::string backend;
  // When the ticket list cached for it was fetched; nullopt when none is.
  std::optional<Time> list_fetched_at;

  friend bool operator==(const UpstreamListing&,
                         const UpstreamListing&) = default;
};

// The table `upstream`. Errors are the database's texts, as the store words
// them.
class UpstreamTable {
 public:
  virtual ~UpstreamTable() = default;

  // Whether Insert seals secrets (a key is configured).
  virtual bool SealsSecrets() const = 0;
  // What the secrets Insert seals begin with.
  virtual std::string_view SealedPrefix() const = 0;
  // The marker of a sealed secret that `secret` begins with, or empty: a
  // plain secret that begins so would be read back as a sealed one.
  virtual std::string_view SealedPrefixOf(std::string_view secret) const {
    return secret.starts_with(SealedPrefix()) ? SealedPrefix()
                                              : std::string_view();
  }

  // Whether rows hold a zone (the table has the column). Without it every
  // upstream reads as UTC, and Insert and Replace fail for a zone.
  [[nodiscard]] virtual Result<bool> StoresTimeZones() = 0;

  // Inserts `srv`, its secret sealed when SealsSecrets(). Fails with
  // "Failed to insert. Error: <database error>", or with the database's own
  // text when the row is refused as the statement commits.
  [[nodiscard]] virtual Status Insert(const Server& srv) = 0;

  // Whether an upstream is registered as `name`.
  [[nodiscard]] virtual Result<bool> Contains(std::string_view name) = 0;

  // Replaces the row of `srv.Name` by `srv` (an empty zone clears it), its
  // secret sealed as Insert seals it, and removes every cached answer stored
  // under that name, all or nothing. False, changing nothing, when no upstream
  // has that name.
  [[nodiscard]] virtual Result<bool> Replace(const Server& srv) = 0;

  // Removes the upstream registered as `name` with every cached answer
  // stored under that name, all or nothing. False, removing nothing, when
  // no upstream has that name.
  [[nodiscard]] virtual Result<bool> Remove(std::string_view name) = 0;

  // Every registered upstream, by name in byte order.
  [[nodiscard]] virtual Result<std::vector<UpstreamListing>> List() = 0;
};

}  // namespace tf::feed

#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tf::store {

// The outcome of one statement. Results come in PostgreSQL's binary format:
// text-like columns as their raw bytes, timestamp/timestamptz as a big-endian
// int64 of microseconds since 2000-01-01. NULL is an absent value.
struct QueryResult {
  std::vector<std::uint32_t> column_types;  // type OIDs
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::int64_t rows_affected = 0;  // as the server counted, also on error
  std::optional<Error> error;      // one-line text of the first error
};

class Connection;

// A connection lent by the pool; returns itself when destroyed. A connection
// left inside a transaction, or broken, is rolled back or closed on return.
class Lease {
 public:
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  // Runs one parameterised statement (all parameters as text). A parameter
  // holding a NUL byte is refused before anything is sent, with the error
  // `invalid byte sequence for encoding "UTF8": 0x00`.
  QueryResult Exec(std::string_view sql, std::span<const std::string> params);

  // As Exec, for a statement prepared under `name` on this connection the
  // first time it runs there. `name` must always stand for the same `sql`.
  QueryResult ExecPrepared(std::string_view name, std::string_view sql,
                           std::span<const std::string> params);

 private:
  friend class Pool;
  Lease(class Pool* pool, std::unique_ptr<Connection> conn);
  QueryResult Run(const std::string_view* name, std::string_view sql,
                  std::span<const std::string> params);
  class Pool* pool_;
  std::unique_ptr<Connection> conn_;
};

// Settings of the pool that do not come from the connection string.
struct PoolOptions {
  // How long Acquire waits for a connection while all are in use; zero or
  // less waits without limit.
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(5);
};

// A pool of PostgreSQL connections, safe for use from any thread. Made from a
// connection string (URL or keyword/value form; pool_* keys taken out) with
// everything checked that can be checked without connecting; connections
// open on demand, a background pass closes aged and idle ones.
class Pool {
 public:
  // Fails with a text that quotes the string with its password masked.
  // First clears the PG* variables set to the empty text from the process
  // environment (ClearEmptyConnVars): call it at start-up, single-threaded.
  [[nodiscard]] static Result<std::shared_ptr<Pool>> Create(
      std::string_view conninfo, PoolOptions options = {});
  ~Pool();

  // Borrows a connection; opens one when none is idle and the pool is below
  // its maximum. While all are in use it waits for one to come back, up to
  // the acquire timeout: then it fails with "timed out after 5s waiting for
  // a database connection (all 4 in use)". Fails with the connect error
  // when opening fails (opening has its own connect_timeout).
  [[nodiscard]] Result<Lease> Acquire();

  // Acquire() and one statement (refused as Lease::Exec refuses it); a
  // failed acquire becomes `error`.
  QueryResult Exec(std::string_view sql, std::span<const std::string> params);

  // Connections idle in the pool, and lent out or being opened, at one
  // instant.
  struct Counts {
    int idle = 0;
    int in_use = 0;
  };
  Counts Stats() const;

 private:
  friend class Lease;
  struct Impl;
  explicit Pool(std::unique_ptr<Impl> impl);
  void Return(std::unique_ptr<Connection> conn);
  std::unique_ptr<Impl> impl_;
};

// Microseconds since 2000-01-01 of a binary timestamp value, or nullopt for
// anything that is not 8 bytes or is +/-infinity.
std::optional<std::int64_t> DecodeTimestamp(std::string_view binary);

}  // namespace tf::store

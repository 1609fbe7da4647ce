#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/rows.h"
#include "util/error.h"

namespace tf {
class Executor;
}  // namespace tf

namespace tf::db {

class Connection;
struct ConnSettings;
class Transaction;

// The results of one statement as they are read (pool.cc).
struct Answering;

// A connection lent by the pool; returns itself when destroyed. A connection
// left inside a transaction, or broken, is rolled back or closed on return.
// One thread at a time.
//
// The first statement on a lease runs on a connection known to be open: one
// the server dropped or said it would drop (a restart, a terminated backend,
// idle_session_timeout) is swapped for a fresh one before anything is sent,
// and the statement is sent once more on a fresh connection when the
// connection is lost with no answer at all to it. Later statements are never
// sent twice: a fresh connection would lack the session's state (its
// transaction above all), so they fail with the loss.
//
// A statement whose answer has not come within the pool's answer timeout
// fails with "timed out after 30s waiting for the database to answer"; it
// may have run, so it is never sent again. The server is asked to cancel it,
// and the connection is closed on return. A lease's bound (Acquire) ends
// every wait on it by then as well, with the same error; past it nothing is
// sent.
//
// A prepared statement whose plan the server refuses (a table it reads
// re-created or altered: "cached plan must not change result type") or has
// forgotten (DISCARD ALL) is prepared again: outside a transaction block it
// runs once more at once, inside one it fails and the next use prepares it.

class Lease {
 public:
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  // Runs one parameterised statement (all parameters as text). A parameter
  // holding a NUL byte is refused before anything is sent, with the error
  // `invalid byte sequence for encoding "UTF8": 0x00`.
  [[nodiscard]] DbResult<Rows> Exec(std::string_view sql,
                                    std::span<const std::string> params = {}) {
    return Run(nullptr, sql, params);
  }

  // Sends this lease's first statement, prepared under `name` on its
  // connection already, without waiting for the answer: Poll takes it once
  // the connection's socket reads. False when it cannot be sent so (not the
  // first statement, not prepared there, a connection gone).
  [[nodiscard]] bool Start(std::string_view name,
                           std::span<const std::string> params);
  // Sets the bound Acquire gave (for the waits from now on).
  void set_bound(std::chrono::steady_clock::time_point bound);
  // The connection's socket, to wait on for Poll.
  int socket() const;
  // Whether the connection can take another statement: not lost, not given
  // up. A statement that failed on a usable lease was refused by the server.
  bool usable() const;
  // When the answer to what Start sent is due (the answer timeout, or the
  // lease's bound when earlier).
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  // The answer to what Start sent once it is whole, nullopt before. Reads
  // what has come and never waits.
  [[nodiscard]] std::optional<DbResult<Rows>> Poll();
  // Gives up waiting for the answer to what Start sent (its deadline
  // passed): the statement is cancelled and the connection closed on
  // return. The error is the answer timeout's.
  DbError Abandon();

  // When a lease's first statement may go once more on a fresh connection,
  // the one it ran on being lost (outside a transaction only): only when the
  // server cannot have read it, or, for a statement that changes nothing
  // (kIfLost: a read), also when the connection was lost while it ran, as
  // when its backend is terminated. Never after the answer timeout.
  enum class Resend { kIfUnread, kIfLost };

  // As Exec, for a statement prepared under `name` on this connection the
  // first time it runs there. `name` must always stand for the same `sql`.
  [[nodiscard]] DbResult<Rows> ExecPrepared(
      std::string_view name, std::string_view sql,
      std::span<const std::string> params = {},
      Resend resend = Resend::kIfUnread) {
    return Run(&name, sql, params, resend);
  }

 private:
  friend class Pool;
  friend class Transaction;
  Lease(class Pool* pool, std::unique_ptr<Connection> conn,
        std::chrono::steady_clock::time_point bound);
  DbResult<Rows> Run(const std::string_view* name, std::string_view sql,
                     std::span<const std::string> params,
                     Resend resend = Resend::kIfUnread);
  // Sends the statement once on the current connection. Sets `lost_unread`
  // when the connection was lost and the server cannot have run it.
  DbResult<Rows> Attempt(const std::string_view* name, std::string_view sql,
                         const std::vector<const char*>& values,
                         bool& lost_unread);
  // Gives the connection back as broken and takes another from the pool.
  DbResult<void> Replace();
  // Whether the last failed result refused the plan of `name` or found no
  // such statement; if so, `name` is to be prepared again on this
  // connection. Forgets what the result said.
  bool Invalidated(std::string_view name);
  // Whether the connection holds a transaction: open or failed, or with
  // `failed` a failed one.
  bool InTransaction(bool failed) const;
  class Pool* pool_;
  std::unique_ptr<Connection> conn_;
  bool used_ = false;  // a statement has been run (or tried) here
  // The results of the statement Start sent, while they come.
  std::unique_ptr<Answering> answering_;
  std::chrono::steady_clock::time_point deadline_;
  // The caller's bound on every wait of this lease (Pool::Acquire).
  std::chrono::steady_clock::time_point bound_;
};

// A transaction on a lease: BEGIN when made, ROLLBACK when it ends without
// Commit (as when a caller returns early on an error). Statements of the
// transaction run on the lease, through it or through Exec here; the lease
// must outlive the transaction. Savepoints are plain statements on it.
class Transaction {
 public:
  // Runs BEGIN on `lease`; fails with the database's error.
  [[nodiscard]] static DbResult<Transaction> Begin(Lease& lease);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  [[nodiscard]] DbResult<Rows> Exec(std::string_view sql,
                                    std::span<const std::string> params = {}) {
    return lease_->Exec(sql, params);
  }

  // Runs COMMIT; the transaction is over either way. Fails with the
  // database's error (the server has rolled back then), or, after a
  // statement of the transaction failed, rolls back and fails with
  // "current transaction is aborted, commands ignored until end of
  // transaction block".
  [[nodiscard]] Status Commit();

 private:
  explicit Transaction(Lease& lease) : lease_(&lease) {}
  Lease* lease_;  // null once over
};

// Settings of the pool that do not come from the connection string.
struct PoolOptions {
  // How long Acquire waits for a connection while all are in use; zero or
  // less waits without limit.
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(5);
  // How long a statement waits for the server's answer; zero or less waits
  // without limit. A server that is not running (stopped, or a host gone)
  // never answers, and statement_timeout, which the server enforces, cannot
  // strike then.
  std::chrono::milliseconds answer_timeout = std::chrono::seconds(30);
  // Runs the pool's background work: its health pass, cancel requests and
  // openings a caller gave up waiting for. Null: Executor::Default(). It
  // must outlive the pool; an opening or cancel may outlive the pool on it.
  Executor* executor = nullptr;
};

// A pool of PostgreSQL connections, safe for use from any thread. Made from a
// connection string (URL or keyword/value form; pool_* keys taken out) with
// everything checked that can be checked without connecting; connections
// open on demand, a background pass closes aged and idle ones. Destroying
// the pool ends that pass and waits for it, never for a cancel request or an
// opening still waiting for the server.
class Pool {
 public:
  // Fails with a text that quotes the string with its password masked.
  // First clears the PG* variables set to the empty text from the process
  // environment (ClearEmptyConnVars): call it at start-up, single-threaded.
  [[nodiscard]] static Result<std::shared_ptr<Pool>> Create(
      std::string_view conninfo, PoolOptions options = {});
  ~Pool();

  // A pool of its own of one connection, opened with this pool's connection
  // string and options: for a session kept for long (its advisory locks),
  // which must not hold one of this pool's connections.
  [[nodiscard]] Result<std::shared_ptr<Pool>> Single() const;

  // Borrows a connection; opens one when none is idle and the pool is below
  // its maximum. An idle connection is checked first (without a round trip)
  // and closed instead when the server has dropped it. While all are in use
  // it waits for one to come back, up to the acquire timeout: then it fails
  // with "timed out after 5s waiting for a database connection (all 4 in
  // use)". Fails with the connect error when opening fails (opening has its
  // own connect_timeout), and as a statement does after the answer timeout
  // when the server has not answered the opening by then (the opening goes
  // on, and a connection it gives joins the idle ones).
  //
  // `bound`: the caller's own limit on its waits for the database, the
  // acquire's and those of the lease's statements (a request's one deadline
  // for all of them). A wait it ends fails as one after the answer timeout.
  [[nodiscard]] Result<Lease> Acquire(
      std::chrono::steady_clock::time_point bound =
          std::chrono::steady_clock::time_point::max());
  // An idle connection that the server has not dropped, if there is one:
  // never opens one, never waits. `bound` as for Acquire.
  [[nodiscard]] std::optional<Lease> TryAcquire(
      std::chrono::steady_clock::time_point bound =
          std::chrono::steady_clock::time_point::max());

  // Acquire() and one statement (refused as Lease::Exec refuses it); a
  // failed acquire is the error.
  [[nodiscard]] DbResult<Rows> Exec(std::string_view sql,
                                    std::span<const std::string> params = {});

  // Connections idle in the pool, and lent out or being opened, at one
  // instant; and the most it opens.
  struct Counts {
    int idle = 0;
    int in_use = 0;
    int max = 0;
  };
  Counts Stats() const;
  // PoolOptions::answer_timeout.
  std::chrono::milliseconds answer_timeout() const;

 private:
  friend class Lease;
  struct Impl;
  explicit Pool(std::shared_ptr<Impl> impl);
  // A pool with `settings`, its health pass started.
  static Result<std::shared_ptr<Pool>> Start(ConnSettings settings,
                                             PoolOptions options);
  void Return(std::unique_ptr<Connection> conn);
  // Reads every result of what was just sent on `c` (`sent`: what the
  // sending call gave), waiting for them at most the answer timeout and
  // not past `bound`. Sets `lost_unread` when the connection was lost and
  // the server cannot have read what was sent.
  DbResult<Rows> Answer(Connection& c, int sent, bool& lost_unread,
                        std::chrono::steady_clock::time_point bound);
  // The time an answer asked for now is due.
  std::chrono::steady_clock::time_point AnswerDeadline() const;
  // Cancels the statement `c` runs and marks it broken.
  void GiveUp(Connection& c);
  // Shared with connections still opening for a caller that gave up.
  std::shared_ptr<Impl> impl_;
};

}  // namespace tf::db

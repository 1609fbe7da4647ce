#pragma once

// What the feed pipeline needs from the world, as small interfaces: the
// cache tables and the upstream rows (FeedStore), the WHMCS API
// (TicketSource), the time (Clock), and where work that may block runs
// (Offload, AwaitReadable). store/ and upstream/ implement them
// over PostgreSQL and HTTP; tests implement them with fakes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/call_context.h"
#include "util/error.h"
#include "util/executor.h"
#include "util/time.h"
#include "whmcs/records.h"
#include "whmcs/server.h"

namespace tf::feed {

// The newest ticket-list row of an upstream.
struct ListRow {
  // Identity of the row: differs for any other row, and for this row once
  // edited.
  std::string version;
  std::optional<Time> lastupdated;  // nullopt: NULL or infinite
  // The stored document; nullopt when `version` equals the version the
  // caller said it knows (ProbeHint::list_version).
  std::optional<std::string> response;
};

// What a probe may skip or add: the caller's last known list version and the
// instant from which ticket rows are to be fingerprinted.
struct ProbeHint {
  std::string list_version;
  std::optional<std::string> tickets_since;  // a time as the store gave it
};

// The upstream row and, when asked, what the cache holds for it, all read by
// one statement.
struct Probe {
  std::optional<Server> server;  // nullopt: no usable upstream of that name
  // Without a server: why the upstream of that name cannot be used (its
  // secret cannot be opened); nullopt when there is none of that name.
  std::optional<Error> unusable;
  std::string server_version;   // identity of the upstream row
  std::optional<ListRow> list;  // the newest ticket-list row, if any
  // Of the ticket rows stored at or after ProbeHint::tickets_since: equal
  // fingerprints mean no such row was added, deleted or edited in between.
  std::string tickets_fingerprint;
};

// The newest stored details of one ticket.
struct TicketRow {
  std::optional<Time> lastupdated;      // nullopt: NULL or infinite
  std::optional<std::string> response;  // nullopt: NULL
};

struct TicketRows {
  // One entry per id asked, in the order asked; nullopt: no row.
  std::vector<std::optional<TicketRow>> rows;
  // The oldest `lastupdated` among the rows found, as the store writes a
  // time, and the fingerprint of the rows stored since then (as Probe's).
  std::optional<std::string> since;
  std::string fingerprint;
};

// A probe sent and not yet answered (FeedStore::StartProbe). Dropped before
// its answer, it gives up the connection it was sent on.
class PendingProbe {
 public:
  virtual ~PendingProbe() = default;
  // The socket that reads when (part of) the answer comes.
  virtual int socket() const = 0;
  // When the answer is due.
  virtual std::chrono::steady_clock::time_point deadline() const = 0;
  // The answer once whole, nullopt before. Never waits.
  [[nodiscard]] virtual std::optional<Result<Probe>> Take() = 0;
  // The failure of a probe whose answer did not come by the deadline.
  [[nodiscard]] virtual Error Abandon() = 0;
};

// The cache tables and the upstream table. Errors are the database's texts.
// Each operation takes the caller's context (see the private part).
class FeedStore {
 public:
  virtual ~FeedStore() = default;

  // The upstream registered as `name`; with a hint also its newest
  // ticket-list row and the ticket fingerprint. One statement. An upstream
  // row that cannot be used (an unreadable secret) is logged by the store
  // and reported without a server, with Probe::unusable saying why.
  [[nodiscard]] Result<Probe> ReadUpstream(std::string_view name,
                                           const ProbeHint* hint,
                                           const CallContext& context = {}) {
    return DoReadUpstream(name, hint, context);
  }

  // Sends ReadUpstream's statement for `hint` without waiting for its
  // answer; null when it cannot be sent so (no idle connection, a statement
  // not yet prepared on it), and ReadUpstream is to be used instead.
  [[nodiscard]] std::unique_ptr<PendingProbe> StartProbe(
      std::string_view name, const ProbeHint& hint,
      const CallContext& context = {}) {
    return DoStartProbe(name, hint, context);
  }

  // The newest stored details of each ticket of `ids`. One statement.
  [[nodiscard]] Result<TicketRows> LookupTickets(
      std::string_view server, std::span<const std::int64_t> ids,
      const CallContext& context = {}) {
    return DoLookupTickets(server, ids, context);
  }

  // Deletes every ticket-list row of `server` (after its Info log line);
  // gives the count deleted.
  [[nodiscard]] Result<std::int64_t> ClearList(
      std::string_view server, const CallContext& context = {}) {
    return DoClearList(server, context);
  }

  // Stores a fetched ticket list. Stores nothing once the upstream is gone,
  // nor once the row read as `upstream` (Probe::server_version; "" for any)
  // has given way to another of the same name: an answer of an upstream
  // removed and registered anew is not the new one's.
  [[nodiscard]] Status StoreList(std::string_view server,
                                 std::string_view upstream,
                                 const whmcs::GetTicketsResponse& list,
                                 const CallContext& context = {}) {
    return DoStoreList(server, upstream, list, context);
  }

  // Stores fetched ticket details, replacing the older rows of the same
  // tickets, all or nothing. Stores nothing when StoreList would not. Gives
  // the rows' stored time (their lastupdated; nullopt when it reads as
  // none), the one a later LookupTickets reads.
  [[nodiscard]] Result<std::optional<Time>> StoreTickets(
      std::string_view server, std::string_view upstream,
      std::span<const whmcs::GetTicketResponse* const> details,
      const CallContext& context = {}) {
    return DoStoreTickets(server, upstream, details, context);
  }

  // Takes the upstream's lock shared by every process on this database,
  // waiting at most `wait` (and at most the store's own bound). The store
  // given writes as this one does, each write committed on its own, and
  // releases the lock when destroyed. Null when the wait ran out.
  [[nodiscard]] Result<std::unique_ptr<FeedStore>> Exclusive(
      std::string_view server, std::chrono::milliseconds wait,
      const CallContext& context = {}) {
    return DoExclusive(server, wait, context);
  }

  // Exclusive without blocking the caller: `done` gets what Exclusive
  // gives, once, on a thread where nothing may block. A store that keeps no
  // thread-free form waits on the caller's thread.
  void ExclusiveAsync(
      std::string_view server, std::chrono::milliseconds wait,
      const CallContext& context,
      std::function<void(Result<std::unique_ptr<FeedStore>>)> done) {
    DoExclusiveAsync(server, wait, context, std::move(done));
  }

 private:
  // What each operation above does, with the caller's context: its
  // db_deadline ends every database wait of the operation (failing it as a
  // statement past its answer timeout does); a store that keeps no such
  // bound may ignore it.
  virtual Result<Probe> DoReadUpstream(std::string_view name,
                                       const ProbeHint* hint,
                                       const CallContext& context) = 0;
  virtual std::unique_ptr<PendingProbe> DoStartProbe(
      std::string_view name, const ProbeHint& hint,
      const CallContext& context) {
    (void)name;
    (void)hint;
    (void)context;
    return nullptr;
  }
  virtual Result<TicketRows> DoLookupTickets(std::string_view server,
                                             std::span<const std::int64_t> ids,
                                             const CallContext& context) = 0;
  virtual Result<std::int64_t> DoClearList(std::string_view server,
                                           const CallContext& context) = 0;
  virtual Status DoStoreList(std::string_view server, std::string_view upstream,
                             const whmcs::GetTicketsResponse& list,
                             const CallContext& context) = 0;
  virtual Result<std::optional<Time>> DoStoreTickets(
      std::string_view server, std::string_view upstream,
      std::span<const whmcs::GetTicketResponse* const> details,
      const CallContext& context) = 0;
  virtual Result<std::unique_ptr<FeedStore>> DoExclusive(
      std::string_view server, std::chrono::milliseconds wait,
      const CallContext& context) = 0;
  virtual void DoExclusiveAsync(
      std::string_view server, std::chrono::milliseconds wait,
      const CallContext& context,
      std::function<void(Result<std::unique_ptr<FeedStore>>)> done) {
    done(DoExclusive(server, wait, context));
  }
};

// The WHMCS API. Errors are texts fit for a reply; the source logs its own
// failures. Each call gives up by the deadline of `context`, or soon after a
// stop is requested on it.
class TicketSource {
 public:
  template <class T>
  using Done = std::function<void(Result<T>)>;

  virtual ~TicketSource() = default;
  [[nodiscard]] virtual Result<whmcs::GetTicketsResponse> GetTickets(
      const Server& srv, const CallContext& context) = 0;
  [[nodiscard]] virtual Result<whmcs::GetTicketResponse> GetTicket(
      const Server& srv, std::int64_t id, const CallContext& context) = 0;

  // The same calls without blocking the caller: `done` gets the result
  // once, on a thread where nothing may block (work that may is handed on).
  // REQUIRES: `srv` outlives the call (until `done` has run): a feed's
  // calls share it, however large. A source that keeps no thread-free form
  // runs the blocking call on a thread of Executor::Default().
  virtual void GetTicketsAsync(const Server& srv, const CallContext& context,
                               Done<whmcs::GetTicketsResponse> done) {
    OnThread([this, &srv, context, done = std::move(done)] {
      done(GetTickets(srv, context));
    });
  }
  virtual void GetTicketAsync(const Server& srv, std::int64_t id,
                              const CallContext& context,
                              Done<whmcs::GetTicketResponse> done) {
    OnThread([this, &srv, id, context, done = std::move(done)] {
      done(GetTicket(srv, id, context));
    });
  }

 private:
  // Runs `call` on a thread of its own, or here when none can be started.
  static void OnThread(std::function<void()> call) {
    auto shared = std::make_shared<std::function<void()>>(std::move(call));
    if (!Executor::Default().Spawn(
            [shared](std::stop_token) { (*shared)(); })) {
      (*shared)();
    }
  }
};

// Runs work that may block on another thread.
using Offload = std::function<void(std::function<void()> work)>;
// Calls `ready(true)` once `fd` reads, or `ready(false)` once `deadline`
// has passed first (or when it cannot wait for `fd`), on a thread where
// nothing may block.
using AwaitReadable =
    std::function<void(int fd, std::chrono::steady_clock::time_point deadline,
                       std::function<void(bool)> ready)>;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
};

}  // namespace tf::feed

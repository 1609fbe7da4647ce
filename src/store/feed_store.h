#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "feed/ports.h"

namespace tf::store {

class Pool;
class SecretBox;

// The feed pipeline's cache tables and upstream rows in PostgreSQL. Each
// operation borrows one pooled connection for its statement (statements
// that run often are prepared once per connection). Cache rows are only
// written while the upstream's row exists: each write holds a key-share lock
// on it, so a removal either waits for the write or makes it store nothing.
class PgFeedStore final : public feed::FeedStore {
 public:
  // `box` opens sealed secrets (may be null); `lock_wait` bounds the wait
  // for another process's fetch of the same upstream (Exclusive).
  PgFeedStore(Pool& pool, const SecretBox* box,
              std::chrono::milliseconds lock_wait);

  [[nodiscard]] Result<feed::Probe> ReadUpstream(
      std::string_view name, const feed::ProbeHint* hint) override;
  [[nodiscard]] Result<feed::TicketRows> LookupTickets(
      std::string_view server, std::span<const std::int64_t> ids) override;
  [[nodiscard]] Result<std::int64_t> ClearList(
      std::string_view server) override;
  [[nodiscard]] Status StoreList(
      std::string_view server, const whmcs::GetTicketsResponse& list) override;
  [[nodiscard]] Status StoreTickets(
      std::string_view server,
      std::span<const whmcs::GetTicketResponse* const> details) override;
  [[nodiscard]] Result<std::unique_ptr<feed::FeedStore>> Exclusive(
      std::string_view server, std::chrono::milliseconds wait) override;

  // A store given by Exclusive commits what it wrote here, or logs an Error
  // record when that fails.
  ~PgFeedStore() override;

 private:
  struct Held;
  // Runs `op(lease, in_transaction)` on the held lease, else on one lent by
  // the pool for this operation.
  template <class Op>
  auto OnLease(Op op);

  Pool& pool_;
  const SecretBox* box_;
  const std::chrono::milliseconds lock_wait_;
  // A store given by Exclusive: the lease and transaction holding the lock.
  std::unique_ptr<Held> held_;
  // Stores given by Exclusive and not yet gone, of this store and those it
  // gave (shared with them).
  std::shared_ptr<std::atomic<int>> exclusive_ =
      std::make_shared<std::atomic<int>>(0);
};

}  // namespace tf::store

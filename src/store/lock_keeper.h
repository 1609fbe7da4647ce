#pragma once

// The advisory locks by which the processes sharing a database fetch each
// upstream once: session-level locks, all of one process held on one
// connection of their own, so that a lock held while an upstream is asked
// costs no pooled connection, and a wait for one costs no thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "util/error.h"

namespace tf::db {
class Pool;
}  // namespace tf::db

namespace tf::store {

class LockKeeper {
 public:
  using Clock = std::chrono::steady_clock;
  struct State;

  // A lock held; released when destroyed (without waiting for the server).
  class Grant {
   public:
    Grant(std::shared_ptr<State> state, std::string name,
          std::uint64_t session);
    Grant(const Grant&) = delete;
    Grant& operator=(const Grant&) = delete;
    ~Grant();

   private:
    std::shared_ptr<State> state_;
    const std::string name_;
    const std::uint64_t session_;  // the connection it was taken on
  };

  // A granted lock, null when the wait was given up, or the error that
  // ended it (no connection could be opened, the server refused).
  using Done = std::function<void(Result<std::unique_ptr<Grant>>)>;

  // The locks' connection comes from pool.Single() on first use, and is made
  // anew when lost (its locks lost with it: an Error log record, once).
  explicit LockKeeper(const db::Pool& pool);
  // Gives up every wait; granted locks stay held until their Grant goes.
  ~LockKeeper();
  LockKeeper(const LockKeeper&) = delete;
  LockKeeper& operator=(const LockKeeper&) = delete;

  // Takes the lock of `name` (class 29798, then hashtext(name)), which
  // excludes other processes and other takers of this one, retrying every
  // kRetry until it is granted, `until` passes or `stop` is requested.
  // `done` runs once, on the keeper's thread (it must hand blocking work
  // on), or here when no thread could be started.
  void Take(std::string name, Clock::time_point until, std::stop_token stop,
            Done done);

  // How often a lock held elsewhere is asked for again.
  static constexpr std::chrono::milliseconds kRetry{15};

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tf::store

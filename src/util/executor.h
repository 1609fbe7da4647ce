#pragma once

// The one way work leaves its caller's thread. Every thread the service
// starts for a task (a detail call of a cold feed, a readiness check, a
// cancel request to the database, a bounded connect, the signal watcher) is
// started by an Executor, which owns it until it ends and joins it then (on a
// thread of its own that does nothing else): nothing is detached.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tf {

class Executor {
 public:
  using Task = std::function<void(std::stop_token)>;

  Executor() = default;
  // Requests a stop of every task still running and waits for each to end.
  // A task that blocks in a call it cannot leave holds this up as long.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs `task` on a new thread owned by this executor. `task` is given a
  // token on which the executor requests a stop when it is destroyed; it
  // must not throw. False, with `task` not run, when no thread could be
  // started (the caller decides: run it inline, or fail).
  [[nodiscard]] bool Spawn(Task task);

  // Tasks started and not yet ended.
  std::size_t Running() const;

  // The process's executor: made on first use and never destroyed, so a
  // task that hangs (a connect to a database that never answers) cannot
  // hold up the process's end. At exit it joins the threads whose tasks
  // have ended; those of tasks still running end with the process.
  static Executor& Default();

 private:
  struct Worker {
    std::jthread thread;
    bool done = false;
  };
  // Joins the workers whose tasks have ended, as they end, until `stop`.
  void Reap(const std::stop_token& stop);
  // Joins the workers that have ended. REQUIRES: mu_ held.
  void ReapLocked();

  mutable std::mutex mu_;
  std::condition_variable_any ended_;  // a worker's task has ended
  std::list<Worker> workers_;
  std::jthread reaper_;  // started with the first task
};

}  // namespace tf

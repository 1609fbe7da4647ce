#include "util/executor.h"

#include <cstdlib>
#include <system_error>
#include <utility>

namespace tf {

Executor::~Executor() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (Worker& w : workers) w.thread.request_stop();
  // The reaper goes first: it must not join what this list joins. Then each
  // jthread joins as the list goes.
  reaper_.request_stop();
  if (reaper_.joinable()) reaper_.join();
}

bool Executor::Spawn(Task task) {
  std::lock_guard lock(mu_);
  if (!reaper_.joinable()) {
    try {
      reaper_ = std::jthread([this](std::stop_token stop) { Reap(stop); });
    } catch (const std::system_error&) {
      // Without it, ended workers are joined by the next Spawn instead.
    }
  }
  ReapLocked();
  auto it = workers_.emplace(workers_.end());
  try {
    // The thread marks its own entry once its task is done, and the reaper
    // joins it then: a thread cannot join itself.
    it->thread = std::jthread(
        [this, it, task = std::move(task)](std::stop_token stop) mutable {
          task(std::move(stop));
          task = nullptr;  // what the task holds goes before it counts as done
          std::lock_guard done(mu_);
          it->done = true;
          ended_.notify_one();
        });
  } catch (const std::system_error&) {
    workers_.erase(it);
    return false;
  }
  return true;
}

std::size_t Executor::Running() const {
  std::lock_guard lock(mu_);
  std::size_t running = 0;
  for (const Worker& w : workers_) running += w.done ? 0 : 1;
  return running;
}

void Executor::Reap(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    ended_.wait(lock, stop, [&] {
      for (const Worker& w : workers_) {
        if (w.done) return true;
      }
      return false;
    });
    ReapLocked();
  }
}

void Executor::ReapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      it->thread.join();  // has returned, or is about to
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

Executor& Executor::Default() {
  static Executor* const executor = [] {
    auto* made = new Executor;
    // At exit the threads whose tasks have ended are joined (those still
    // running are left to end with the process): every thread the process
    // started and saw end has been joined by someone.
    std::atexit([] {
      Executor& e = Default();
      std::lock_guard lock(e.mu_);
      e.ReapLocked();
    });
    return made;
  }();
  return *executor;
}

}  // namespace tf

#include "store/lock_keeper.h"

#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "log/log.h"
#include "store/statements.h"
#include "store/upstreams.h"
#include "util/executor.h"

namespace tf::store {

namespace {

// `names` as a PostgreSQL array literal of text.
std::string TextArray(const std::vector<std::string>& names) {
  std::string out = "{";
  for (const std::string& name : names) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (const char c : name) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

}  // namespace

struct LockKeeper::State {
  explicit State(const db::Pool& parent) : single(parent.Single()) {}

  struct Waiter {
    std::string name;
    Clock::time_point until;
    std::stop_token stop;
    Done done;
    bool asked = false;  // it has been through a round
  };
  using Finished = std::vector<std::pair<Done, Result<std::unique_ptr<Grant>>>>;

  // The keeper's loop: rounds while anyone waits, until closing.
  void Run(const std::shared_ptr<State>& self);
  // One round on the connection: `unlocks` released, then `tries` asked
  // for; gives which of `tries` were granted.
  Result<std::vector<bool>> Round(const std::vector<std::string>& unlocks,
                                  const std::vector<std::string>& tries);
  // Forgets the connection after its loss, logging it when it held locks.
  // `releasing_some`: the round was releasing locks of that connection.
  void Lost(const db::DbError& error, bool releasing_some);

  // The locks' own pool of one, and its connection while open; the lease
  // is the keeper thread's alone.
  const Result<std::shared_ptr<db::Pool>> single;
  std::optional<db::Lease> lease;

  std::mutex mu;
  std::condition_variable wake;
  std::list<Waiter> waiting;
  // The names this process holds, by the session they were taken on.
  std::map<std::string, std::uint64_t, std::less<>> held;
  std::vector<std::string> releasing;  // held on the current session
  std::uint64_t session = 1;           // counts connections made
  bool running = false;                // the thread has been started
  bool closing = false;
};

LockKeeper::Grant::Grant(std::shared_ptr<State> state, std::string name,
                         std::uint64_t session)
    : state_(std::move(state)), name_(std::move(name)), session_(session) {}

LockKeeper::Grant::~Grant() {
  {
    std::lock_guard lock(state_->mu);
    state_->held.erase(name_);
    // A lock of a lost session went with it; one without a name in the
    // database was never asked for.
    if (session_ == state_->session && CanNameUpstream(name_)) {
      try {
        state_->releasing.push_back(name_);
      } catch (const std::bad_alloc&) {
        // Kept until the connection goes: two fetches at worst.
      }
    }
  }
  state_->wake.notify_all();
}

void LockKeeper::State::Lost(const db::DbError& error, bool releasing_some) {
  lease.reset();
  std::lock_guard lock(mu);
  // Locks being released count: the server may not have freed them yet.
  bool had_locks = releasing_some || !releasing.empty();
  for (const auto& [name, taken_on] : held) {
    if (taken_on == session && CanNameUpstream(name)) had_locks = true;
  }
  releasing.clear();
  ++session;
  if (had_locks) {
    log::Error("Lost the connection holding the upstreams' locks",
               {{"error", error.message}});
  }
}

Result<std::vector<bool>> LockKeeper::State::Round(
    const std::vector<std::string>& unlocks,
    const std::vector<std::string>& tries) {
  if (!single) return std::unexpected(single.error());
  if (!lease) {
    Result<db::Lease> opened = (*single)->Acquire();
    if (!opened) return std::unexpected(opened.error());
    lease.emplace(std::move(*opened));
  }
  if (!unlocks.empty()) {
    const std::array<std::string, 1> params = {TextArray(unlocks)};
    db::DbResult<db::Rows> res =
        lease->ExecPrepared("tf_unlocks", kUnlocks, params);
    if (!res) {
      if (!lease->usable()) Lost(res.error(), !unlocks.empty());
      return std::unexpected(res.error());
    }
  }
  std::vector<bool> granted(tries.size(), false);
  if (tries.empty()) return granted;
  const std::array<std::string, 1> params = {TextArray(tries)};
  db::DbResult<db::Rows> res =
      lease->ExecPrepared("tf_try_locks", kTryLocks, params);
  if (!res) {
    if (!lease->usable()) Lost(res.error(), !unlocks.empty());
    return std::unexpected(res.error());
  }
  for (const db::Row row : *res) {
    const std::int64_t at = row[0].Int64().value_or(0);
    if (at >= 1 && static_cast<std::size_t>(at) <= granted.size()) {
      granted[static_cast<std::size_t>(at - 1)] =
          row[1].Int64().value_or(0) == 1;
    }
  }
  return granted;
}

void LockKeeper::State::Run(const std::shared_ptr<State>& self) {
  std::unique_lock lock(mu);
  while (true) {
    Finished finished;
    if (closing) {
      for (Waiter& w : waiting)
        finished.emplace_back(std::move(w.done), nullptr);
      waiting.clear();
      lock.unlock();
      for (auto& [done, out] : finished) done(std::move(out));
      return;
    }
    if (waiting.empty() && releasing.empty()) {
      wake.wait(lock);
      continue;
    }
    const Clock::time_point now = Clock::now();
    std::vector<std::string> tries;
    std::set<std::string, std::less<>> named;
    for (auto it = waiting.begin(); it != waiting.end();) {
      // A wait that runs out is asked for once all the same, as a lock
      // free at once is no wait.
      const bool given_up =
          it->stop.stop_requested() || (it->asked && now >= it->until);
      it->asked = true;
      if (given_up) {
        finished.emplace_back(std::move(it->done), nullptr);
        it = waiting.erase(it);
        continue;
      }
      if (!held.contains(it->name) && named.insert(it->name).second) {
        if (CanNameUpstream(it->name)) {
          tries.push_back(it->name);
        } else {
          // No upstream has such a name: this process's takers exclude
          // each other, and no statement could carry it.
          held.emplace(it->name, session);
          finished.emplace_back(
              std::move(it->done),
              std::make_unique<Grant>(self, it->name, session));
          it = waiting.erase(it);
          continue;
        }
      }
      ++it;
    }
    std::vector<std::string> unlocks = std::move(releasing);
    releasing.clear();
    const std::uint64_t on = session;
    lock.unlock();
    for (auto& [done, out] : finished) done(std::move(out));
    finished.clear();

    Result<std::vector<bool>> granted = Round(unlocks, tries);
    lock.lock();
    // Each name's place in `tries`, and whether it is answered already.
    std::map<std::string_view, std::pair<std::size_t, bool>> tried;
    for (std::size_t i = 0; i < tries.size(); ++i) tried[tries[i]] = {i, false};
    for (auto it = waiting.begin(); it != waiting.end();) {
      auto place = tried.find(it->name);
      if (place == tried.end() || place->second.second) {
        ++it;
        continue;
      }
      if (!granted) {
        // A connection lost mid-round is made anew at the next one.
        if (session != on) {
          ++it;
          continue;
        }
        finished.emplace_back(std::move(it->done),
                              std::unexpected(granted.error()));
        it = waiting.erase(it);
        continue;
      }
      if (!(*granted)[place->second.first]) {
        ++it;
        continue;
      }
      place->second.second = true;
      held.emplace(it->name, session);
      finished.emplace_back(std::move(it->done),
                            std::make_unique<Grant>(self, it->name, session));
      it = waiting.erase(it);
    }
    if (!finished.empty()) {
      lock.unlock();
      for (auto& [done, out] : finished) done(std::move(out));
      lock.lock();
    }
    if (!waiting.empty() && releasing.empty() && !closing) {
      wake.wait_for(lock, kRetry);
    }
  }
}

LockKeeper::LockKeeper(const db::Pool& pool)
    : state_(std::make_shared<State>(pool)) {}

LockKeeper::~LockKeeper() {
  {
    std::lock_guard lock(state_->mu);
    state_->closing = true;
  }
  state_->wake.notify_all();
}

void LockKeeper::Take(std::string name, Clock::time_point until,
                      std::stop_token stop, Done done) {
  std::unique_lock lock(state_->mu);
  state_->waiting.push_back(
      {std::move(name), until, std::move(stop), std::move(done)});
  if (!state_->running) {
    state_->running = Executor::Default().Spawn(
        [state = state_](std::stop_token) { state->Run(state); });
    if (!state_->running) {
      Done failed = std::move(state_->waiting.back().done);
      state_->waiting.pop_back();
      lock.unlock();
      failed(Fail(fmt::format(
          "cannot start the lock keeper: {}",
          std::make_error_code(std::errc::resource_unavailable_try_again)
              .message())));
      return;
    }
  }
  lock.unlock();
  state_->wake.notify_all();
}

}  // namespace tf::store

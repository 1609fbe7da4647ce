#include "feed/probe_rounds.h"

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "log/log.h"

namespace tf::feed {
namespace {

// Asynchronous rounds are the asking thread's own: their probe is awaited
// and answered there, so a socket thread's replies are never handed to
// another one, and each such thread has a probe of its own in flight.
std::string KeyOf(std::string_view name, const ProbeHint& hint, bool async) {
  if (!async) {
    return fmt::format("{}\n{}\n{}\ns", name, hint.list_version,
                       hint.tickets_since.value_or("\n"));
  }
  return fmt::format("{}\n{}\n{}\na{}", name, hint.list_version,
                     hint.tickets_since.value_or("\n"),
                     std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

Result<Probe> Probed(FeedStore& store, std::string_view name,
                     const ProbeHint& hint, const CallContext& context) {
  try {
    return store.ReadUpstream(name, &hint, context);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace

Result<Probe> ProbeRounds::Read(FeedStore& store, std::string_view name,
                                const ProbeHint& hint,
                                const CallContext& context) {
  const std::string key = KeyOf(name, hint, false);
  const auto late = [&] {
    return Result<Probe>(Fail(DatabaseTimedOut(db_wait_)));
  };
  std::unique_lock lock(mu_);
  Line& line = lines_[key];
  const std::shared_ptr<Round> before = line.running;
  const std::shared_ptr<Round> round = Join(line, context);
  if (round == line.next) {
    ++round->blocked;
    lock.unlock();
    // Completing `before` makes `round` the running one (Complete). The
    // wait for another request's statement is one of this one's waits.
    const bool came = before->result.WaitUntil(context.db_deadline) != nullptr;
    lock.lock();
    --round->blocked;
    const bool run = !round->probing && !round->result.landed();
    if (!came) {
      // Nobody else is left to run a round that is running already: it
      // lands empty-handed, so that the next one can start.
      auto now = lines_.find(key);
      const bool orphaned = run && now != lines_.end() &&
                            now->second.running == round && round->blocked == 0;
      if (orphaned) round->probing = true;
      lock.unlock();
      if (orphaned)
        Complete(store, std::string(name), hint, key, round, late());
      return late();
    }
    if (run) round->probing = true;
    lock.unlock();
    if (!run) {
      const Result<Probe>* shared =
          round->result.WaitUntil(context.db_deadline);
      return shared != nullptr ? *shared : late();
    }
  } else {
    lock.unlock();
  }
  Complete(store, std::string(name), hint, key, round,
           Probed(store, name, hint, round->context));
  return round->result.Wait();
}

void ProbeRounds::ReadAsync(FeedStore& store, std::string_view name,
                            const ProbeHint& hint, const Offload& offload,
                            const AwaitReadable& await, Answer answer,
                            const CallContext& context) {
  const std::string key = KeyOf(name, hint, true);
  std::unique_lock lock(mu_);
  Line& line = lines_[key];
  const std::shared_ptr<Round> round = Join(line, context);
  // Not landed yet: a round lands only once it has left its line.
  round->result.OnLanded(std::move(answer));
  if (round == line.next) {
    if (!round->offload) {
      round->offload = offload;
      round->await = await;
    }
    return;
  }
  lock.unlock();
  Begin(store, std::string(name), hint, key, round, offload, await);
}

// The round a new reader takes: a new running one, which the reader is to
// run, when none runs; else the next one.
std::shared_ptr<ProbeRounds::Round> ProbeRounds::Join(
    Line& line, const CallContext& context) {
  std::shared_ptr<Round> round;
  if (!line.running) {
    line.running = round = std::make_shared<Round>();
    round->probing = true;
  } else {
    if (!line.next) line.next = std::make_shared<Round>();
    round = line.next;
  }
  round->context.db_deadline =
      std::min(round->context.db_deadline, context.db_deadline);
  return round;
}

// Starts `round`'s probe of an asynchronous line.
void ProbeRounds::Begin(FeedStore& store, const std::string& name,
                        const ProbeHint& hint, const std::string& key,
                        const std::shared_ptr<Round>& round,
                        const Offload& offload, const AwaitReadable& await) {
  std::shared_ptr<PendingProbe> pending;
  try {
    if (await) pending = store.StartProbe(name, hint, round->context);
  } catch (const std::exception&) {
    pending = nullptr;  // the blocking read then tells what is wrong
  }
  if (!pending) {
    offload([this, &store, name, hint, key, round] {
      Complete(store, name, hint, key, round,
               Probed(store, name, hint, round->context));
    });
    return;
  }
  Await(store, name, hint, key, round, offload, await, std::move(pending));
}

// Waits for the answer to `pending`, then completes `round` with it. A probe
// the database failed is run once more the blocking way, which knows how to
// resend a read whose connection was lost.
void ProbeRounds::Await(FeedStore& store, const std::string& name,
                        const ProbeHint& hint, const std::string& key,
                        const std::shared_ptr<Round>& round,
                        const Offload& offload, const AwaitReadable& await,
                        std::shared_ptr<PendingProbe> pending) {
  const int fd = pending->socket();
  const auto deadline = pending->deadline();
  await(fd, deadline,
        [this, &store, name, hint, key, round, offload, await,
         pending = std::move(pending)](bool ready) mutable {
          if (!ready) {
            Error given_up = pending->Abandon();
            pending.reset();
            return Complete(store, name, hint, key, round,
                            std::unexpected(std::move(given_up)));
          }
          std::optional<Result<Probe>> probed;
          try {
            probed = pending->Take();
          } catch (const std::exception& e) {
            probed = Fail(e.what());
          }
          if (!probed) {
            return Await(store, name, hint, key, round, offload, await,
                         std::move(pending));
          }
          pending.reset();
          if (!*probed) {
            return offload([this, &store, name, hint, key, round] {
              Complete(store, name, hint, key, round,
                       Probed(store, name, hint, round->context));
            });
          }
          Complete(store, name, hint, key, round, std::move(*probed));
        });
}

// Gives `round` its result, starts the next round of the key, and answers
// the asynchronous readers of `round`.
void ProbeRounds::Complete(FeedStore& store, const std::string& name,
                           const ProbeHint& hint, const std::string& key,
                           const std::shared_ptr<Round>& round,
                           Result<Probe> probed) {
  std::shared_ptr<Round> start;
  {
    std::lock_guard lock(mu_);
    Line& line = lines_[key];
    line.running = std::exchange(line.next, nullptr);
    if (!line.running) {
      lines_.erase(key);
    } else if (line.running->blocked == 0 && !line.running->offload) {
      // Its readers have all given up waiting: nobody is left to run it.
      lines_.erase(key);
    } else if (line.running->blocked == 0) {
      // Only asynchronous readers wait for it: nobody would run it.
      start = line.running;
      start->probing = true;
    }
  }
  // The next round's probe is on its way while this one's are answered.
  if (start) {
    Offload offload = std::move(start->offload);
    AwaitReadable await = std::move(start->await);
    Begin(store, name, hint, key, start, offload, await);
  }
  // The replies answered here go out together: their log lines too.
  log::Group answered;
  round->result.Land(std::move(probed));
}

}  // namespace tf::feed

#pragma once

// Probes of one upstream shared by the requests that ask for the same one at
// once. A request only takes the answer of a probe that began after it
// asked, so it sees every write committed before it came; the requests that
// come while a probe runs share the next one. Under load an upstream thus
// costs one statement at a time for the blocking readers, and one for each
// thread whose readers ask without blocking, whatever the number of
// requests.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "feed/ports.h"
#include "util/call_context.h"
#include "util/error.h"
#include "util/single_flight.h"

namespace tf::feed {

// Thread-safe. REQUIRES: outlives every round it runs (asynchronous ones
// included), and the store given outlives them too.
class ProbeRounds {
 public:
  using Answer = std::function<void(const Result<Probe>&)>;

  // `db_wait`: the callers' bound on their database waits, named in the
  // error of a wait it ends (DatabaseTimedOut).
  explicit ProbeRounds(std::chrono::milliseconds db_wait = {})
      : db_wait_(db_wait) {}

  // FeedStore::ReadUpstream(name, &hint) of a probe begun after the call,
  // blocking until it has answered; the caller runs it when no other request
  // does. A probe that throws gives the exception's text as its error.
  // The wait for the probe running before, and the probe, end by the
  // context's db_deadline (a round's probe by the earliest of its readers').
  [[nodiscard]] Result<Probe> Read(FeedStore& store, std::string_view name,
                                   const ProbeHint& hint,
                                   const CallContext& context = {});

  // Gives `answer` the result of a probe begun after the call, on the thread
  // that ran it. Never blocks: a probe it starts is sent from this thread
  // and awaited through `await`, or, when the store cannot send it so (or
  // there is no `await`), run through `offload`. Its rounds are not shared
  // with Read's, whose callers block on them, nor with those of calls from
  // other threads: a socket thread's readers are answered where the probe
  // is awaited, on that thread, and each such thread has one probe of the
  // upstream in flight at most. A probe sent that the database failed is
  // run once more through `offload`, the blocking way.
  // A round's probe ends by the earliest db_deadline of its readers.
  void ReadAsync(FeedStore& store, std::string_view name, const ProbeHint& hint,
                 const Offload& offload, const AwaitReadable& await,
                 Answer answer, const CallContext& context = {});

 private:
  struct Round {
    Flight<Result<Probe>> result;
    bool probing = false;  // a caller runs its probe
    int blocked = 0;       // Read calls waiting for this round
    Offload offload;       // starts the round when no Read call does
    AwaitReadable await;   // and awaits its answer, if set
    // The earliest db_deadline of its readers, which its probe keeps to.
    CallContext context;
  };
  // The probe running for one key, and the one to run after it.
  struct Line {
    std::shared_ptr<Round> running;
    std::shared_ptr<Round> next;
  };

  // REQUIRES: mu_ held. `context`: the new reader's.
  static std::shared_ptr<Round> Join(Line& line, const CallContext& context);
  void Begin(FeedStore& store, const std::string& name, const ProbeHint& hint,
             const std::string& key, const std::shared_ptr<Round>& round,
             const Offload& offload, const AwaitReadable& await);
  void Await(FeedStore& store, const std::string& name, const ProbeHint& hint,
             const std::string& key, const std::shared_ptr<Round>& round,
             const Offload& offload, const AwaitReadable& await,
             std::shared_ptr<PendingProbe> pending);
  void Complete(FeedStore& store, const std::string& name,
                const ProbeHint& hint, const std::string& key,
                const std::shared_ptr<Round>& round, Result<Probe> probed);

  const std::chrono::milliseconds db_wait_;
  std::mutex mu_;
  std::map<std::string, Line, std::less<>> lines_;
};

}  // namespace tf::feed

#include "feed/pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "feed/compose.h"
#include "log/log.h"
#include "util/metrics.h"

namespace tf::feed {
namespace {

constexpr std::int64_t kNanosPerMinute = 60'000'000'000;
constexpr double kFreshMinutes = 5.0;
// 0001-01-01T00:00:00Z, the time of a row whose lastupdated is missing. It
// lies before the range of 64-bit Unix nanoseconds.
constexpr Wide kZeroInstantNanos = Wide{-62'135'596'800} * 1'000'000'000;
// A request that found another one fetching its upstream looks again at
// most this often before it fetches itself.
constexpr int kMaxFollows = 3;
// How often a wait looks whether its request was stopped.
constexpr std::chrono::milliseconds kStopCheck{100};

using Tickets = std::vector<whmcs::GetTicketsTicket>;

const Tickets& TicketList(const whmcs::GetTicketsResponse& response) {
  static const Tickets kNone;
  return response.Tickets.Ticket ? *response.Tickets.Ticket : kNone;
}

// A rendered document with what it was built from. It may be served again
// while the upstream row, the list row and the ticket rows are the same
// and every one of them is still fresh.
struct Document {
  std::string server_version;
  std::string list_version;
  std::optional<std::string> tickets_since;
  std::string tickets_fingerprint;
  Time oldest;  // the oldest and newest lastupdated of the rows used
  Time newest;
  std::shared_ptr<const Tickets> tickets;
  std::shared_ptr<const FeedDocument> bytes;

  bool ServesFor(const Probe& probe, const Time& now) const {
    return probe.server_version == server_version && probe.list &&
           probe.list->version == list_version &&
           probe.tickets_fingerprint == tickets_fingerprint &&
           IsFresh(now, oldest) && IsFresh(now, newest);
  }
};

// What a probe for `kept` may skip.
ProbeHint HintOf(const Document& kept) {
  return ProbeHint{kept.list_version, kept.tickets_since};
}

// The date each upstream's last document went out with (Last-Modified). A
// document is dated by its list, the channel's pubDate; but one remade under
// the same list (an item that failed before, fetched now) differs from the
// one before, and is dated after it, so that a reader asking by date is not
// told it has not changed. HTTP dates count whole seconds.
class Dates {
 public:
  Time Of(std::string_view name, std::string_view bytes, const Time& dated,
          const Time& now) {
    const std::size_t hash = std::hash<std::string_view>{}(bytes);
    std::lock_guard lock(mu_);
    auto [it, first] =
        last_.try_emplace(std::string(name), Last{hash, dated, dated});
    Last& last = it->second;
    if (first) return dated;
    if (last.hash == hash) return last.date;
    Time date = dated;
    if (Second(dated) == Second(last.dated) &&
        Second(dated) <= Second(last.date)) {
      date = Second(now) > Second(last.date)
                 ? now
                 : Time{Clamp(Wide{last.date.unix_nanos} + kSecond),
                        last.date.offset_seconds};
    }
    last = {hash, dated, date};
    return date;
  }

 private:
  static constexpr std::int64_t kSecond = 1'000'000'000;
  // The whole second `t` falls in (earlier ones for instants before 1970).
  static std::int64_t Second(const Time& t) {
    return std::chrono::floor<std::chrono::seconds>(
               std::chrono::nanoseconds(t.unix_nanos))
        .count();
  }
  struct Last {
    std::size_t hash;  // of the bytes
    Time dated;        // the list's time
    Time date;         // what it went out with
  };
  std::mutex mu_;
  std::map<std::string, Last, std::less<>> last_;
};

// The last document of each upstream, least recently used dropped first
// once their bytes pass the cap.
class DocumentCache {
 public:
  explicit DocumentCache(std::size_t cap) : cap_(cap) {}

  std::shared_ptr<const Document> Get(std::string_view name) {
    if (cap_ == 0) return nullptr;
    std::lock_guard lock(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second.place);
    return it->second.doc;
  }

  void Put(const std::string& name, std::shared_ptr<const Document> doc) {
    const std::size_t size = doc->bytes->bytes.size();
    std::lock_guard lock(mu_);
    Drop(name);
    if (size > cap_) return;
    order_.push_front(name);
    entries_.emplace(name, Entry{std::move(doc), order_.begin(), size});
    bytes_ += size;
    while (bytes_ > cap_ && !order_.empty()) Drop(order_.back());
  }

 private:
  struct Entry {
    std::shared_ptr<const Document> doc;
    std::list<std::string>::iterator place;
    std::size_t size;
  };

  // REQUIRES: mu_ held.
  void Drop(const std::string& name) {
    auto it = entries_.find(name);
    if (it == entries_.end()) return;
    bytes_ -= it->second.size;
    order_.erase(it->second.place);
    entries_.erase(it);
  }

  const std::size_t cap_;
  std::mutex mu_;
  std::size_t bytes_ = 0;
  std::list<std::string> order_;  // front: most recently used
  std::map<std::string, Entry, std::less<>> entries_;
};

// The upstreams whose list a request of this process is fetching now.
class Flights {
 public:
  // Waits, at most `limit` and until `stop`, while a request fetches
  // `name`.
  void Await(std::string_view name, std::chrono::milliseconds limit,
             const std::stop_token& stop) {
    std::shared_future<void> landed;
    {
      std::lock_guard lock(mu_);
      auto it = flights_.find(name);
      if (it == flights_.end()) return;
      landed = it->second.landed;
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!stop.stop_requested()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until ||
          landed.wait_until(std::min(until, now + kStopCheck)) ==
              std::future_status::ready) {
        return;
      }
    }
  }

  bool Flying(std::string_view name) {
    std::lock_guard lock(mu_);
    return flights_.contains(name);
  }

  // Whether the caller now fetches `name` (false: another request does).
  bool Lead(std::string_view name) {
    std::lock_guard lock(mu_);
    if (flights_.contains(name)) return false;
    Flight& f = flights_[std::string(name)];
    f.landed = f.done.get_future().share();
    return true;
  }

  void Land(std::string_view name) {
    std::lock_guard lock(mu_);
    auto it = flights_.find(name);
    if (it == flights_.end()) return;
    it->second.done.set_value();
    flights_.erase(it);
  }

 private:
  struct Flight {
    std::promise<void> done;
    std::shared_future<void> landed;
  };
  std::mutex mu_;
  std::map<std::string, Flight, std::less<>> flights_;
};

// Lands the flight it leads when it goes.
class Leader {
 public:
  Leader() = default;
  Leader(const Leader&) = delete;
  Leader& operator=(const Leader&) = delete;
  ~Leader() { Release(); }

  bool Take(Flights& flights, std::string_view name) {
    if (!flights.Lead(name)) return false;
    flights_ = &flights;
    name_ = name;
    return true;
  }
  void Release() {
    if (flights_ != nullptr) flights_->Land(name_);
    flights_ = nullptr;
  }

 private:
  Flights* flights_ = nullptr;
  std::string name_;
};

// Probes of one upstream shared by the requests that ask for the same one at
// once. A request only takes the answer of a probe that began after it
// asked, so it sees every write committed before it came; the requests that
// come while a probe runs share the next one. Under load an upstream thus
// costs one statement at a time, whatever the number of requests.
class SharedProbes {
 public:
  using Answer = std::function<void(const Result<Probe>&)>;

  // Blocks until a probe begun after the call has answered; the caller runs
  // it when no other request does.
  Result<Probe> Read(FeedStore& store, std::string_view name,
                     const ProbeHint& hint) {
    const std::string key = KeyOf(name, hint, false);
    std::unique_lock lock(mu_);
    Line& line = lines_[key];
    const std::shared_ptr<Round> round = Join(line);
    if (round == line.next) {
      ++round->blocked;
      // `line` lives while one of its rounds is not done.
      changed_.wait(lock, [&] { return round->done || line.running == round; });
      if (round->probing) changed_.wait(lock, [&] { return round->done; });
      --round->blocked;
      if (round->done) return round->result;
      round->probing = true;
    }
    lock.unlock();
    Complete(store, std::string(name), hint, key, round,
             Probed(store, name, hint));
    return round->result;
  }

  // Gives `answer` the result of a probe begun after the call, on the thread
  // that ran it. Never blocks: a probe it starts is sent from this thread
  // and awaited through `await`, or, when the store cannot send it so (or
  // there is no `await`), run through `offload`. Its rounds are not shared
  // with Read's, whose callers block on them.
  void ReadAsync(FeedStore& store, std::string_view name, const ProbeHint& hint,
                 const Offload& offload, const AwaitReadable& await,
                 Answer answer) {
    const std::string key = KeyOf(name, hint, true);
    std::unique_lock lock(mu_);
    Line& line = lines_[key];
    const std::shared_ptr<Round> round = Join(line);
    round->answers.push_back(std::move(answer));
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

 private:
  struct Round {
    bool probing = false;
    bool done = false;
    int blocked = 0;              // Read calls waiting for this round
    std::vector<Answer> answers;  // of ReadAsync calls
    Offload offload;              // starts the round when no Read call does
    AwaitReadable await;          // and awaits its answer, if set
    Result<Probe> result;
  };
  // The probe running for one key, and the one to run after it.
  struct Line {
    std::shared_ptr<Round> running;
    std::shared_ptr<Round> next;
  };

  // REQUIRES: mu_ held. The round a new reader takes: a new running one,
  // which the reader is to run, when none runs; else the next one.
  static std::shared_ptr<Round> Join(Line& line) {
    if (!line.running) {
      line.running = std::make_shared<Round>();
      line.running->probing = true;
      return line.running;
    }
    if (!line.next) line.next = std::make_shared<Round>();
    return line.next;
  }

  static std::string KeyOf(std::string_view name, const ProbeHint& hint,
                           bool async) {
    return fmt::format("{}\n{}\n{}\n{}", name, hint.list_version,
                       hint.tickets_since.value_or("\n"), async ? 'a' : 's');
  }

  static Result<Probe> Probed(FeedStore& store, std::string_view name,
                              const ProbeHint& hint) {
    try {
      return store.ReadUpstream(name, &hint);
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  }

  // Starts `round`'s probe of an asynchronous line.
  void Begin(FeedStore& store, const std::string& name, const ProbeHint& hint,
             const std::string& key, const std::shared_ptr<Round>& round,
             const Offload& offload, const AwaitReadable& await) {
    std::shared_ptr<PendingProbe> pending;
    try {
      if (await) pending = store.StartProbe(name, hint);
    } catch (const std::exception&) {
      pending = nullptr;  // the blocking read then tells what is wrong
    }
    if (!pending) {
      offload([this, &store, name, hint, key, round] {
        Complete(store, name, hint, key, round, Probed(store, name, hint));
      });
      return;
    }
    Await(store, name, hint, key, round, offload, await, std::move(pending));
  }

  // Waits for the answer to `pending`, then completes `round` with it. A
  // probe the database failed is run once more the blocking way, which
  // knows how to resend a read whose connection was lost.
  void Await(FeedStore& store, const std::string& name, const ProbeHint& hint,
             const std::string& key, const std::shared_ptr<Round>& round,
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
                         Probed(store, name, hint));
              });
            }
            Complete(store, name, hint, key, round, std::move(*probed));
          });
  }

  // Gives `round` its result, starts the next round of the key, and answers
  // the asynchronous readers of `round`.
  void Complete(FeedStore& store, const std::string& name,
                const ProbeHint& hint, const std::string& key,
                const std::shared_ptr<Round>& round, Result<Probe> probed) {
    std::shared_ptr<Round> start;
    std::vector<Answer> answers;
    {
      std::lock_guard lock(mu_);
      round->result = std::move(probed);
      round->done = true;
      answers = std::move(round->answers);
      Line& line = lines_[key];
      line.running = std::exchange(line.next, nullptr);
      if (!line.running) {
        lines_.erase(key);
      } else if (line.running->blocked == 0) {
        // Only asynchronous readers wait for it: nobody would run it.
        start = line.running;
        start->probing = true;
      }
    }
    changed_.notify_all();
    // The next round's probe is on its way while this one's are answered.
    if (start) {
      Offload offload = std::move(start->offload);
      AwaitReadable await = std::move(start->await);
      Begin(store, name, hint, key, start, offload, await);
    }
    // The replies answered here go out together: their log lines too.
    log::Group answered;
    for (const Answer& answer : answers) answer(round->result);
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Line, std::less<>> lines_;
};

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kFreshSeconds = 300;
// How long readers may keep a stale feed served for a failing upstream.
constexpr std::int64_t kStaleMaxAgeSeconds = 30;

// Whole seconds from `now` until a list stored at `lastupdated` turns stale.
std::int64_t SecondsLeft(const Time& now,
                         const std::optional<Time>& lastupdated) {
  if (!lastupdated) return 0;
  const Wide left = Wide{lastupdated->unix_nanos} +
                    Wide{kFreshSeconds} * kNanosPerSecond -
                    Wide{now.unix_nanos};
  if (left <= 0) return 0;
  return std::min<std::int64_t>(Clamp(left / kNanosPerSecond),
                                2 * kFreshSeconds);
}

// The first kMaxFeedItems tickets of a list.
Tickets Capped(Tickets tickets) {
  if (tickets.size() > kMaxFeedItems) tickets.resize(kMaxFeedItems);
  return tickets;
}

using Steady = std::chrono::steady_clock;

// How many requests of each upstream wait for it.
class Waiters {
 public:
  explicit Waiters(std::size_t total_cap) : total_cap_(total_cap) {}

  // Whether one more request of `name` may wait: at most `cap` of it, and
  // at most the total cap of all upstreams together (`all` tells which
  // refused).
  bool Enter(std::string_view name, std::size_t cap, bool& all) {
    std::lock_guard lock(mu_);
    all = total_ >= total_cap_;
    if (all) return false;
    auto it = counts_.find(name);
    if (it == counts_.end()) it = counts_.emplace(std::string(name), 0).first;
    if (it->second >= cap) return false;
    ++it->second;
    ++total_;
    return true;
  }
  void Leave(std::string_view name) {
    std::lock_guard lock(mu_);
    auto it = counts_.find(name);
    if (it == counts_.end()) return;
    --total_;
    if (--it->second == 0) counts_.erase(it);
  }

 private:
  const std::size_t total_cap_;
  std::mutex mu_;
  std::size_t total_ = 0;
  std::map<std::string, std::size_t, std::less<>> counts_;
};

// One request's place among its upstream's waiters, taken at the first wait.
class WaiterSlot {
 public:
  WaiterSlot(Waiters& waiters, std::string_view name, std::size_t cap)
      : waiters_(waiters), name_(name), cap_(cap) {}
  WaiterSlot(const WaiterSlot&) = delete;
  WaiterSlot& operator=(const WaiterSlot&) = delete;
  ~WaiterSlot() {
    if (held_) waiters_.Leave(name_);
  }
  bool Take() {
    if (!held_) held_ = waiters_.Enter(name_, cap_, all_);
    return held_;
  }
  // The refusal came from the cap of all upstreams.
  bool all() const { return all_; }

 private:
  Waiters& waiters_;
  std::string name_;
  std::size_t cap_;
  bool held_ = false;
  bool all_ = false;
};

// `all`: the cap of all upstreams together was reached.
FeedOutcome Busy(std::string_view name, bool all) {
  FeedOutcome out;
  out.kind = FeedOutcome::Kind::kBusy;
  out.error = Error{
      all ? std::string("Too many requests are waiting for upstreams; try "
                        "again later")
          : fmt::format("Too many requests are waiting for the upstream {}; "
                        "try again later",
                        name)};
  return out;
}

// A ticket's cached row as a lookup result: `read` when ReadCachedTicket
// gave its details. Stale only when the row holds an answer.
metrics::CacheResult TicketLookup(const std::optional<TicketRow>& row,
                                  bool read, const Time& now) {
  if (read) return metrics::CacheResult::kFresh;
  if (row && row->response && !IsFresh(now, row->lastupdated)) {
    return metrics::CacheResult::kStale;
  }
  return metrics::CacheResult::kMiss;
}

FeedOutcome Failed(Error error) {
  FeedOutcome out;
  out.kind = FeedOutcome::Kind::kFailed;
  out.error = std::move(error);
  return out;
}

// Gives `done` the outcome of `run`, or the failure it threw: no thread of
// the caller's (Offload) is left to catch it.
template <class Run>
void Settle(const std::function<void(FeedOutcome)>& done, Run run) {
  FeedOutcome out;
  try {
    out = run();
  } catch (const std::exception& e) {
    out = Failed(Error{e.what()});
  }
  done(std::move(out));
}

}  // namespace

bool IsFresh(const Time& now, const std::optional<Time>& lastupdated) {
  const Wide then =
      lastupdated ? Wide{lastupdated->unix_nanos} : kZeroInstantNanos;
  std::int64_t diff = Clamp(Wide{now.unix_nanos} - then);
  if (diff < 0) {
    diff = diff == std::numeric_limits<std::int64_t>::min()
               ? std::numeric_limits<std::int64_t>::max()
               : -diff;
  }
  const double minutes =
      static_cast<double>(diff / kNanosPerMinute) +
      static_cast<double>(diff % kNanosPerMinute) / 60000000000.0;
  return minutes < kFreshMinutes;
}

Result<whmcs::GetTicketResponse> ReadCachedTicket(
    const std::optional<TicketRow>& row, const Time& now) {
  if (!row) return Fail("no rows in result set");
  if (!row->response) return Fail("stored response is NULL");
  if (!IsFresh(now, row->lastupdated)) {
    return Fail("No cached response available");
  }
  whmcs::GetTicketResponse record;
  if (Status st = whmcs::DecodeJson(*row->response, record); !st) {
    return std::unexpected(st.error());
  }
  return record;
}

struct Pipeline::Impl {
  Impl(FeedStore& s, TicketSource& src, Clock& c, PipelineOptions o)
      : store(s),
        source(src),
        clock(c),
        options(o),
        documents(o.document_cache_bytes),
        waiters(o.waiters_in_all) {}

  // A probe already run for a kept document.
  struct FirstProbe {
    std::shared_ptr<const Document> kept;
    Result<Probe> probed;
  };

  // `first`, when given, stands for the request's first probe.
  FeedOutcome Run(std::string_view name, bool nocache,
                  const std::stop_token& stop, FirstProbe* first = nullptr);
  void RunAsync(std::string_view name, bool nocache, std::stop_token stop,
                const Offload& offload, std::function<void(FeedOutcome)> done,
                const AwaitReadable& await);

  static Error Stopped() {
    return Error{"The feed request was stopped: its client has gone"};
  }

  Error BudgetSpent() const {
    return Error{
        fmt::format("The feed request ran out of its {} ms for the upstream",
                    options.budget.count())};
  }

  // The last good feed while the upstream fails: the stale list `row` and
  // the stored details of its tickets whatever their age, when the list is
  // younger than options.serve_stale. nullopt when it is not.
  std::optional<FeedOutcome> ServeStale(FeedStore& session, const Server& srv,
                                        const ListRow& row,
                                        const Document* kept,
                                        const Error& failure, const Time& now);

  // A rendered document of upstream `name` as the request's outcome, tagged
  // and dated (`dated`: its list's time, see Dates).
  FeedOutcome Served(std::string_view name, std::string bytes,
                     const Time& dated, std::int64_t max_age) {
    auto document = std::make_shared<FeedDocument>();
    document->bytes = std::move(bytes);
    if (options.tag) document->etag = options.tag(document->bytes);
    document->modified = dates.Of(name, document->bytes, dated, clock.Now());
    FeedOutcome out;
    out.kind = FeedOutcome::Kind::kDocument;
    out.document = std::move(document);
    out.max_age_seconds = max_age;
    return out;
  }

  // What is left of a request's budget (never negative).
  static std::chrono::milliseconds Left(Steady::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Steady::now());
    return std::max(left, std::chrono::milliseconds(0));
  }

  // The details of every ticket and the document. `probe`, when given, read
  // the fresh list row the tickets came from: the document may then be kept
  // for reuse. Details fetched are stored for the upstream row `upstream`
  // (Probe::server_version). `max_age` is FeedOutcome::max_age_seconds.
  FeedOutcome Compose(FeedStore& session, const Server& srv,
                      std::string_view upstream,
                      std::shared_ptr<const Tickets> tickets,
                      const Time& timestamp, std::int64_t max_age,
                      const Probe* probe, Steady::time_point deadline,
                      const std::stop_token& stop, WaiterSlot& slot);

  // Fetches the details of tickets[i] for each i of `misses` into
  // details[i], at most options.concurrency calls at a time.
  void FetchDetails(const Server& srv, const Tickets& tickets,
                    const std::vector<std::size_t>& misses,
                    std::vector<Result<whmcs::GetTicketResponse>>& details,
                    Steady::time_point deadline, const std::stop_token& stop);

  FeedStore& store;
  TicketSource& source;
  Clock& clock;
  const PipelineOptions options;
  DocumentCache documents;
  Dates dates;
  Flights flights;
  Waiters waiters;
  SharedProbes probes;
};

void Pipeline::Impl::RunAsync(std::string_view name, bool nocache,
                              std::stop_token stop, const Offload& offload,
                              std::function<void(FeedOutcome)> done,
                              const AwaitReadable& await) {
  std::shared_ptr<const Document> kept;
  if (!nocache && !flights.Flying(name)) kept = documents.Get(name);
  if (!kept) {
    offload([this, name = std::string(name), nocache, stop,
             done = std::move(done)] {
      Settle(done, [&] { return Run(name, nocache, stop); });
    });
    return;
  }
  probes.ReadAsync(
      store, name, HintOf(*kept), offload, await,
      [this, name = std::string(name), kept, stop, offload,
       done = std::move(done)](const Result<Probe>& probed) {
        auto first = std::make_shared<FirstProbe>(FirstProbe{kept, probed});
        // Serving the kept document blocks nowhere; anything else may.
        const bool reuse =
            probed && probed->server && kept->ServesFor(*probed, clock.Now());
        auto rest = [this, name, first, stop, done] {
          Settle(done, [&] { return Run(name, false, stop, first.get()); });
        };
        if (reuse) return rest();
        offload(std::move(rest));
      });
}

FeedOutcome Pipeline::Impl::Run(std::string_view name, bool nocache,
                                const std::stop_token& stop,
                                FirstProbe* first) {
  const Steady::time_point deadline = Steady::now() + options.budget;
  WaiterSlot slot(waiters, name, options.waiters_per_upstream);
  std::shared_ptr<const Document> kept;
  Probe probe;
  Time now;
  Leader leader;
  std::unique_ptr<FeedStore> exclusive;

  // First find out what to do; nothing is logged until that is settled, so
  // a request that waited for another one logs as if it came after it.
  for (int follows = 0;; ++follows) {
    if (first != nullptr) {
      kept = first->kept;
    } else if (!nocache) {
      if (flights.Flying(name)) {
        if (!slot.Take()) return Busy(name, slot.all());
        flights.Await(name, std::min(options.flight_wait, Left(deadline)),
                      stop);
        if (stop.stop_requested()) return Failed(Stopped());
      }
      kept = documents.Get(name);
    }
    const ProbeHint hint = kept ? HintOf(*kept) : ProbeHint{};
    Result<Probe> probed = first != nullptr ? std::move(first->probed)
                           : nocache        ? store.ReadUpstream(name, nullptr)
                                            : probes.Read(store, name, hint);
    first = nullptr;
    if (!probed) {
      log::Error("Unable to read upstream from database",
                 {{"whmcs", name}, {"error", probed.error().message}});
      return Failed(probed.error());
    }
    if (!probed->server) {
      FeedOutcome out;
      out.kind = FeedOutcome::Kind::kNotFound;
      return out;
    }
    probe = std::move(*probed);
    now = clock.Now();
    if (nocache) break;
    if (probe.list && IsFresh(now, probe.list->lastupdated)) break;
    // The list is missing or stale: one request of this process fetches it
    // while the others wait and then read what it stored...
    if (!leader.Take(flights, name) && follows < kMaxFollows) continue;
    // ...and one process of all that share the database.
    if (!slot.Take()) return Busy(name, slot.all());
    Result<std::unique_ptr<FeedStore>> locked =
        store.Exclusive(name, Left(deadline));
    if (!locked || *locked == nullptr) break;  // go on without the lock
    exclusive = std::move(*locked);
    // Another process may have fetched the list while this one waited.
    Result<Probe> again = exclusive->ReadUpstream(name, &hint);
    if (again && again->server) {
      probe = std::move(*again);
      now = clock.Now();
      if (probe.list && IsFresh(now, probe.list->lastupdated)) {
        exclusive.reset();
        leader.Release();
      }
    }
    break;
  }
  if (!nocache) {
    metrics::CountCacheLookup(metrics::CacheTable::kRequestLog,
                              !probe.list ? metrics::CacheResult::kMiss
                              : IsFresh(now, probe.list->lastupdated)
                                  ? metrics::CacheResult::kFresh
                                  : metrics::CacheResult::kStale);
  }

  const Server& srv = *probe.server;
  FeedStore& session = exclusive ? *exclusive : store;
  const ListRow* stale = nullptr;  // a stale list kept for a failing upstream
  // A request served from the kept document logs only these lines: they
  // go out in one write. The group is flushed before anything that waits.
  log::Group opening;
  log::Debug("GetTickets handler", {{"whmcs", srv.Name}, {"nocache", nocache}});
  log::Info("Running callback GetTickets", {{"whmcs", name}});

  if (!nocache && probe.list) {
    const ListRow& row = *probe.list;
    if (IsFresh(now, row.lastupdated)) {
      // A fresh row always has a time: a missing one reads as stale.
      log::Info("DB has cached response.", {{"lastupdated", *row.lastupdated}});
      const std::int64_t max_age = SecondsLeft(now, row.lastupdated);
      if (kept && kept->ServesFor(probe, now)) {
        FeedOutcome out;
        out.kind = FeedOutcome::Kind::kDocument;
        out.document = kept->bytes;
        out.reused = true;
        out.max_age_seconds = max_age;
        return out;
      }
      opening.Flush();
      if (!row.response && kept && kept->list_version == row.version) {
        return Compose(session, srv, probe.server_version, kept->tickets,
                       *row.lastupdated, max_age, &probe, deadline, stop, slot);
      }
      whmcs::GetTicketsResponse stored;
      Status decoded = row.response
                           ? whmcs::DecodeJson(*row.response, stored)
                           : Status(Fail("stored response is missing"));
      if (decoded) {
        return Compose(
            session, srv, probe.server_version,
            std::make_shared<const Tickets>(
                Capped(std::move(stored.Tickets.Ticket).value_or(Tickets{}))),
            *row.lastupdated, max_age, &probe, deadline, stop, slot);
      }
      log::Error("unable to unmarshal db response",
                 {{"error", decoded.error().message}});
    } else if (options.serve_stale.count() > 0) {
      // Kept until the fetch that replaces it succeeds.
      stale = &row;
    } else {
      opening.Flush();
      Result<std::int64_t> cleared = session.ClearList(name);
      if (!cleared) {
        log::Error("Failed to clear cache db responses",
                   {{"error", cleared.error().message}});
      } else {
        log::Info("Cleared cached responses", {{"rowsAffected", *cleared}});
      }
    }
  }

  log::Debug("DB does not have cached response. Requesting server.");
  opening.Flush();
  if (!slot.Take()) return Busy(name, slot.all());
  const std::chrono::milliseconds left = Left(deadline);
  if (left.count() == 0) return Failed(BudgetSpent());
  Result<whmcs::GetTicketsResponse> fresh = source.GetTickets(srv, left, stop);
  if (!fresh) {
    if (stale != nullptr) {
      std::optional<FeedOutcome> served =
          ServeStale(session, srv, *stale, kept.get(), fresh.error(), now);
      if (served) return std::move(*served);
    }
    return Failed(fresh.error());
  }
  if (Status stored = session.StoreList(name, probe.server_version, *fresh);
      !stored) {
    log::Error("Error while updating API response in database",
               {{"error", stored.error().message}});
  } else {
    log::Info("Cached response in db");
  }
  auto tickets = std::make_shared<const Tickets>(Capped(TicketList(*fresh)));
  return Compose(session, srv, probe.server_version, std::move(tickets),
                 clock.Now(), kFreshSeconds, nullptr, deadline, stop, slot);
}

FeedOutcome Pipeline::Impl::Compose(
    FeedStore& session, const Server& srv, std::string_view upstream,
    std::shared_ptr<const Tickets> tickets, const Time& timestamp,
    std::int64_t max_age, const Probe* probe, Steady::time_point deadline,
    const std::stop_token& stop, WaiterSlot& slot) {
  const Tickets& list = *tickets;
  std::vector<Result<whmcs::GetTicketResponse>> details;
  details.reserve(list.size());
  std::optional<TicketRows> rows;
  if (!list.empty()) {
    std::vector<std::int64_t> ids;
    ids.reserve(list.size());
    for (const whmcs::GetTicketsTicket& t : list) ids.push_back(t.Id);
    Result<TicketRows> found = session.LookupTickets(srv.Name, ids);
    if (found && found->rows.size() == ids.size()) {
      rows = std::move(*found);
    } else {
      const Error error =
          found ? Error{"unexpected number of ticket rows"} : found.error();
      details.assign(list.size(), std::unexpected(error));
    }
  }

  // Every row used must stay fresh for the document to be served again.
  const Time now = clock.Now();
  std::optional<Time> oldest, newest;
  auto widen = [&](const Time& t) {
    if (!oldest || t.unix_nanos < oldest->unix_nanos) oldest = t;
    if (!newest || t.unix_nanos > newest->unix_nanos) newest = t;
  };
  if (probe != nullptr && probe->list && probe->list->lastupdated) {
    widen(*probe->list->lastupdated);
  }
  std::vector<std::size_t> misses;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (rows) details.push_back(ReadCachedTicket(rows->rows[i], now));
    if (rows) {
      metrics::CountCacheLookup(
          metrics::CacheTable::kTicketLog,
          TicketLookup(rows->rows[i], details[i].has_value(), now));
    }
    if (!details[i]) {
      log::Info("Unable to read form ticket cache. Requesting upstream server",
                {{"error", details[i].error().message}});
      misses.push_back(i);
    } else if (rows->rows[i]->lastupdated) {
      widen(*rows->rows[i]->lastupdated);
    }
  }

  if (!misses.empty() && !slot.Take()) return Busy(srv.Name, slot.all());
  FetchDetails(srv, list, misses, details, deadline, stop);
  std::vector<const whmcs::GetTicketResponse*> fetched;
  for (std::size_t i : misses) {
    if (details[i]) fetched.push_back(&*details[i]);
  }
  if (!fetched.empty()) {
    if (Status stored = session.StoreTickets(srv.Name, upstream, fetched);
        !stored) {
      for (std::size_t n = 0; n < fetched.size(); ++n) {
        log::Error("Failed to cache server response",
                   {{"error", stored.error().message}});
      }
    }
  }

  Result<std::string> rendered = TicketsToRSS(list, details, srv, timestamp);
  if (!rendered) {
    FeedOutcome out;
    out.kind = FeedOutcome::Kind::kRenderFailed;
    out.error = rendered.error();
    return out;
  }
  FeedOutcome out = Served(srv.Name, std::move(*rendered), timestamp, max_age);

  // Only a document made wholly of fresh rows can be judged by its rows.
  if (probe != nullptr && misses.empty() && oldest && newest && probe->list) {
    auto doc = std::make_shared<Document>();
    doc->server_version = probe->server_version;
    doc->list_version = probe->list->version;
    if (rows) {
      doc->tickets_since = rows->since;
      doc->tickets_fingerprint = rows->fingerprint;
    }
    doc->oldest = *oldest;
    doc->newest = *newest;
    doc->tickets = std::move(tickets);
    doc->bytes = out.document;
    documents.Put(srv.Name, std::move(doc));
  }
  return out;
}

std::optional<FeedOutcome> Pipeline::Impl::ServeStale(
    FeedStore& session, const Server& srv, const ListRow& row,
    const Document* kept, const Error& failure, const Time& now) {
  if (!row.lastupdated ||
      Wide{now.unix_nanos} - Wide{row.lastupdated->unix_nanos} >=
          Wide{std::chrono::nanoseconds(options.serve_stale).count()}) {
    return std::nullopt;
  }
  Tickets list;
  if (row.response) {
    whmcs::GetTicketsResponse stored;
    if (!whmcs::DecodeJson(*row.response, stored)) return std::nullopt;
    list = Capped(std::move(stored.Tickets.Ticket).value_or(Tickets{}));
  } else if (kept != nullptr && kept->list_version == row.version) {
    list = *kept->tickets;
  } else {
    return std::nullopt;
  }
  std::vector<Result<whmcs::GetTicketResponse>> details(
      list.size(), std::unexpected(Error{"no rows in result set"}));
  if (!list.empty()) {
    std::vector<std::int64_t> ids;
    for (const whmcs::GetTicketsTicket& t : list) ids.push_back(t.Id);
    Result<TicketRows> rows = session.LookupTickets(srv.Name, ids);
    for (std::size_t i = 0; rows && i < list.size(); ++i) {
      const std::optional<TicketRow>& found = rows->rows[i];
      if (!found || !found->response) continue;
      whmcs::GetTicketResponse record;
      if (Status st = whmcs::DecodeJson(*found->response, record); !st) {
        details[i] = std::unexpected(st.error());
      } else {
        details[i] = std::move(record);
      }
    }
  }
  Result<std::string> rendered =
      TicketsToRSS(list, details, srv, *row.lastupdated);
  if (!rendered) return std::nullopt;
  log::Warn("Serving a stale feed: the upstream failed",
            {{"whmcs", srv.Name},
             {"lastupdated", *row.lastupdated},
             {"error", failure.message}});
  return Served(srv.Name, std::move(*rendered), *row.lastupdated,
                kStaleMaxAgeSeconds);
}

void Pipeline::Impl::FetchDetails(
    const Server& srv, const Tickets& tickets,
    const std::vector<std::size_t>& misses,
    std::vector<Result<whmcs::GetTicketResponse>>& details,
    Steady::time_point deadline, const std::stop_token& stop) {
  if (misses.empty()) return;
  std::atomic<std::size_t> next{0};
  auto work = [&]() noexcept {
    for (std::size_t k; (k = next.fetch_add(1)) < misses.size();) {
      const std::size_t i = misses[k];
      const std::chrono::milliseconds left = Left(deadline);
      if (stop.stop_requested()) {
        details[i] = std::unexpected(Stopped());
        continue;
      }
      if (left.count() == 0) {
        details[i] = std::unexpected(BudgetSpent());
        continue;
      }
      try {
        details[i] = source.GetTicket(srv, tickets[i].Id, left, stop);
      } catch (const std::exception& e) {
        details[i] = Fail(e.what());
      }
    }
  };
  const std::size_t width =
      std::min(std::max<std::size_t>(options.concurrency, 1), misses.size());
  std::vector<std::jthread> helpers;
  for (std::size_t t = 1; t < width; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: the ones there take more calls each
    }
  }
  work();
}

Pipeline::Pipeline(FeedStore& store, TicketSource& source, Clock& clock,
                   PipelineOptions options)
    : impl_(std::make_unique<Impl>(store, source, clock, options)) {}

Pipeline::~Pipeline() = default;

namespace {

FeedOutcome Counted(FeedOutcome out) {
  if (out.kind == FeedOutcome::Kind::kDocument) {
    metrics::CountFeedDocument(out.reused ? metrics::FeedSource::kReused
                                          : metrics::FeedSource::kRendered);
  }
  return out;
}

}  // namespace

FeedOutcome Pipeline::Run(std::string_view name, bool nocache,
                          std::stop_token stop) {
  return Counted(impl_->Run(name, nocache, stop));
}

void Pipeline::RunAsync(std::string_view name, bool nocache,
                        std::stop_token stop, const Offload& offload,
                        std::function<void(FeedOutcome)> done,
                        const AwaitReadable& await) {
  impl_->RunAsync(
      name, nocache, std::move(stop), offload,
      [done = std::move(done)](FeedOutcome out) {
        done(Counted(std::move(out)));
      },
      await);
}

}  // namespace tf::feed

#include "feed/pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "feed/call_gate.h"
#include "feed/compose.h"
#include "feed/document_cache.h"
#include "feed/failure_memory.h"
#include "feed/probe_rounds.h"
#include "log/log.h"
#include "util/gzip.h"
#include "util/metrics.h"
#include "util/single_flight.h"
#include "util/task.h"
#include "util/timers.h"

namespace tf::feed {
namespace {

// A request that found another one fetching its upstream looks again at
// most this often before it fetches itself.
constexpr int kMaxFollows = 3;
// How long readers may keep a stale feed served for a failing upstream.
constexpr std::int64_t kStaleMaxAgeSeconds = 30;

using Tickets = std::vector<whmcs::GetTicketsTicket>;
using Steady = std::chrono::steady_clock;

const Tickets& TicketList(const whmcs::GetTicketsResponse& response) {
  static const Tickets kNone;
  return response.Tickets.Ticket ? *response.Tickets.Ticket : kNone;
}

// The first kMaxFeedItems tickets of a list.
Tickets Capped(Tickets tickets) {
  if (tickets.size() > kMaxFeedItems) tickets.resize(kMaxFeedItems);
  return tickets;
}

// The upstreams whose list a request of this process is fetching now.
using Flights = SingleFlight<bool>;

// Lands the flight it leads when it goes.
class Leader {
 public:
  Leader() = default;
  Leader(const Leader&) = delete;
  Leader& operator=(const Leader&) = delete;
  ~Leader() { Release(); }

  // Whether the caller now fetches `name` (false: another request does).
  bool Take(Flights& flights, std::string_view name) {
    if (!flights.Join(name).leads) return false;
    flights_ = &flights;
    name_ = name;
    return true;
  }
  void Release() {
    if (flights_ != nullptr) flights_->Land(name_, true);
    flights_ = nullptr;
  }

 private:
  Flights* flights_ = nullptr;
  std::string name_;
};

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

FeedOutcome NotFound() {
  FeedOutcome out;
  out.kind = FeedOutcome::Kind::kNotFound;
  return out;
}

// Resumes with true once `flight` lands, or with false once `until` has
// passed or a stop is requested on `stop`, whichever comes first: the wait
// holds no thread.
template <class T>
Suspended<bool> Landed(std::shared_ptr<Flight<T>> flight,
                       Steady::time_point until, std::stop_token stop,
                       Resume resume) {
  return Suspended<bool>(
      [flight = std::move(flight), until,
       stop = std::move(stop)](Suspended<bool>::Deliver deliver) {
        struct Once {
          std::atomic<bool> fired{false};
          Suspended<bool>::Deliver deliver;
          std::atomic<Timers::Id> timer{0};
          std::optional<std::stop_callback<std::function<void()>>> on_stop;
          void Fire(bool landed) {
            if (fired.exchange(true)) return;
            if (Timers::Id id = timer.load(); id != 0) {
              (void)Timers::Default().Cancel(id);
            }
            deliver(landed);
          }
        };
        auto once = std::make_shared<Once>();
        once->deliver = std::move(deliver);
        std::weak_ptr<Once> weak = once;
        once->on_stop.emplace(stop, std::function<void()>([weak] {
                                if (auto o = weak.lock()) o->Fire(false);
                              }));
        if (until != Steady::time_point::max()) {
          once->timer = Timers::Default().At(until, [weak] {
            if (auto o = weak.lock()) o->Fire(false);
          });
        }
        flight->OnLanded([once](const T&) { once->Fire(true); });
      },
      std::move(resume));
}

// The documents being rendered now from a stored list, by upstream, variant
// and list version; each lands with its document when it may be shared.
using Renders = SingleFlight<std::shared_ptr<const FeedDocument>>;

// One request's part in the render of its list: it leads it, or follows
// the one that does. A leader that goes without landing lands nothing.
class RenderShare {
 public:
  RenderShare(Renders& renders, std::string key)
      : renders_(renders), key_(std::move(key)) {
    Renders::Joined joined = renders_.Join(key_);
    flight_ = std::move(joined.flight);
    leads_ = joined.leads;
  }
  RenderShare(const RenderShare&) = delete;
  RenderShare& operator=(const RenderShare&) = delete;
  ~RenderShare() { Land(nullptr); }

  bool leads() const { return leads_; }
  const std::shared_ptr<Flight<std::shared_ptr<const FeedDocument>>>& flight()
      const {
    return flight_;
  }
  // The leader's document once landed; null when it may not be shared.
  std::shared_ptr<const FeedDocument> Document() const {
    const auto* landed = flight_->WaitUntil(Steady::time_point::min());
    return landed != nullptr ? *landed : nullptr;
  }
  // For a leader: lands `document` (null: the followers render themselves).
  void Land(std::shared_ptr<const FeedDocument> document) {
    if (!leads_) return;
    leads_ = false;
    renders_.Land(key_, std::move(document));
  }

 private:
  Renders& renders_;
  const std::string key_;
  std::shared_ptr<Flight<std::shared_ptr<const FeedDocument>>> flight_;
  bool leads_ = false;
};

}  // namespace

struct Pipeline::Impl {
  Impl(FeedStore& s, TicketSource& src, Clock& c, PipelineOptions o)
      : store(s),
        source(src),
        clock(c),
        options(std::move(o)),
        logger(*options.log),
        instruments(*options.metrics),
        documents(options.document_cache_bytes),
        probes(options.db_wait),
        failures(options.failure_memory) {}

  // `context` with its db_deadline set for a request starting now, unless
  // it has an earlier one.
  CallContext WithDbDeadline(const CallContext& context) const {
    CallContext out = context;
    if (options.db_wait.count() > 0) {
      out.db_deadline = std::min(
          out.db_deadline, CallContext{}.Within(options.db_wait).deadline);
    }
    return out;
  }

  // A probe already run for a kept document.
  struct FirstProbe {
    std::shared_ptr<const KeptDocument> kept;
    Result<Probe> probed;
  };

  // One request under way: what it has found so far and what it holds.
  // Members go in reverse order: the database lock before the flight.
  struct Ongoing {
    Ongoing(const FeedRequest& r, const CallContext& c,
            const PipelineOptions& options, Resume on)
        : request(r),
          name(r.name),
          context(c.Within(options.budget)),
          resume(std::move(on)) {}

    // The time since `since` was spent on the upstream, not on the
    // database: the database deadline moves by as much.
    void SpentOnUpstream(Steady::time_point since) {
      if (context.db_deadline == Steady::time_point::max()) return;
      const Steady::duration spent = Steady::now() - since;
      context.db_deadline =
          spent >= Steady::time_point::max() - context.db_deadline
              ? Steady::time_point::max()
              : context.db_deadline + spent;
    }

    const FeedRequest& request;
    const std::string_view name;
    // The request's own, within the budget of its upstream calls, and with
    // its one deadline for the database.
    CallContext context;
    // Where the request goes on after each of its waits.
    Resume resume;
    std::shared_ptr<const KeptDocument> kept;
    Probe probe;
    Time now;
    Leader leader;
    std::unique_ptr<FeedStore> exclusive;  // the upstream's lock, when held
  };

  // `out`, counted among the documents served when it is one.
  FeedOutcome Counted(FeedOutcome out);

  // The request, going on through `resume` after each wait. `first`, when
  // given, stands for the request's first probe.
  struct FlowState {
    FeedRequest request;
    Resume resume;
    std::shared_ptr<FirstProbe> first;
  };
  Task<FeedOutcome> Flow(FlowState& state);
  // Runs Flow to its end on this thread: its waits end on other threads,
  // and it goes on here.
  FeedOutcome Run(const FeedRequest& request);
  // Starts Flow, counted among the flows under way, with `done` given its
  // outcome (or the failure it threw).
  void Launch(FeedRequest request, Resume resume,
              std::shared_ptr<FirstProbe> first,
              std::function<void(FeedOutcome)> done);
  void RunAsync(FeedRequest request, const Offload& offload,
                std::function<void(FeedOutcome)> done,
                const AwaitReadable& await);

  // Settles what the request is to do, logging nothing, so that a request
  // that waited for another one logs as if it came after it: the probe of a
  // usable upstream, and the locks of a request that fetches the list.
  // An outcome when the request ends there.
  Task<std::optional<FeedOutcome>> Prepare(Ongoing& run, FirstProbe* first);

  // The document made from the fresh stored list, when there is one that
  // decodes; else nullopt, with a stale list that is to serve while the
  // upstream fails in `stale`, or the stale lists cleared.
  // `opening` is closed before anything that waits.
  Task<std::optional<FeedOutcome>> FromStoredList(
      Ongoing& run, FeedStore& session, std::optional<log::Group>& opening,
      const ListRow*& stale);

  // The document made from the list fetched now (stored), or the failure,
  // or the stale feed in its place (`stale`, see ServeStale).
  Task<FeedOutcome> FromUpstream(Ongoing& run, FeedStore& session,
                                 const ListRow* stale);

  static Error Stopped() {
    return Error{"The feed request was stopped: its client has gone"};
  }

  Error BudgetSpent() const {
    return Error{
        fmt::format("The feed request ran out of its {} ms for the upstream",
                    options.budget.count())};
  }

  // The document of `out` when it is the one kept for `name` and `variant`
  // now; else null.
  std::shared_ptr<const FeedDocument> KeptAs(std::string_view name,
                                             std::string_view variant,
                                             const FeedOutcome& out) {
    if (out.kind != FeedOutcome::Kind::kDocument) return nullptr;
    std::shared_ptr<const KeptDocument> kept = documents.Get(name, variant);
    return kept && kept->bytes == out.document ? out.document : nullptr;
  }

  // Why a call of `context` is not to be made any more, if it is not.
  std::optional<Error> TooLate(const CallContext& context) const {
    if (context.Stopped()) return Stopped();
    if (context.Left().count() == 0) return BudgetSpent();
    return std::nullopt;
  }

  // The renderer of `variant`; null when there is none.
  const Renderer* RendererOf(std::string_view variant) const {
    static const Renderer kRss = TicketsToRSS;
    if (variant.empty()) return &kRss;
    auto it = options.variants.find(variant);
    return it == options.variants.end() ? nullptr : &it->second;
  }

  // The last good feed while the upstream fails: the stale list `row` and
  // the stored details of its tickets whatever their age, when the list is
  // younger than options.serve_stale. nullopt when it is not.
  std::optional<FeedOutcome> ServeStale(Ongoing& run, FeedStore& session,
                                        const Server& srv, const ListRow& row,
                                        const Error& failure);

  // A rendered document as the request's outcome, tagged and dated by its
  // channel's `pub_date` and the newest stored row it was made from
  // (DocumentDate).
  FeedOutcome Served(std::string bytes, const Time& pub_date,
                     const std::optional<Time>& newest_row,
                     std::int64_t max_age) {
    auto document = std::make_shared<FeedDocument>();
    document->bytes = std::move(bytes);
    if (options.tag) document->etag = options.tag(document->bytes);
    if (Result<std::string> gzip = Gzip(document->bytes)) {
      document->gzip = *std::move(gzip);
      if (options.tag) document->gzip_etag = options.tag(document->gzip);
    }
    document->modified = DocumentDate(pub_date, newest_row, clock.Now());
    FeedOutcome out;
    out.kind = FeedOutcome::Kind::kDocument;
    out.document = std::move(document);
    out.max_age_seconds = max_age;
    return out;
  }

  // The details of every ticket and the document. `probe`, when given, read
  // the fresh list row the tickets came from: the document may then be kept
  // for reuse. Details fetched are stored for the upstream row `upstream`
  // (Probe::server_version). `max_age` is FeedOutcome::max_age_seconds.
  Task<FeedOutcome> Compose(Ongoing& run, FeedStore& session, const Server& srv,
                            std::string_view upstream,
                            const std::shared_ptr<const Tickets>& tickets,
                            const Time& timestamp, std::int64_t max_age,
                            const Probe* probe);

  // Fetches the details of tickets[i] for each i of `misses` into
  // details[i], at most options.concurrency calls in flight at a time, and
  // resumes once all ended. A call's failure is remembered under
  // `remembered_as`, its success forgets it. REQUIRES: srv, tickets and
  // details outlive the wait.
  Suspended<bool> FetchDetails(
      const Server& srv, const Tickets& tickets,
      std::vector<std::size_t> misses,
      std::vector<Result<whmcs::GetTicketResponse>>& details,
      const CallContext& context, std::string remembered_as,
      const Resume& resume);

  // The flows started and not yet ended: the pipeline waits for them when
  // it goes, as their calls refer to it.
  std::mutex flows_mu;
  std::condition_variable flows_ended;
  std::size_t flows = 0;

  FeedStore& store;
  TicketSource& source;
  Clock& clock;
  const PipelineOptions options;
  log::Logger& logger;
  metrics::Instruments& instruments;
  DocumentCache documents;
  Flights flights;
  ProbeRounds probes;
  FailureMemory failures;
  Renders renders;
  CallGate gate{options.concurrency};
};

void Pipeline::Impl::Launch(FeedRequest request, Resume resume,
                            std::shared_ptr<FirstProbe> first,
                            std::function<void(FeedOutcome)> done) {
  {
    std::lock_guard lock(flows_mu);
    ++flows;
  }
  // Counted out once the flow's frame is gone too (it refers to this).
  std::shared_ptr<void> counted(nullptr, [this](void*) {
    // Notified under the lock: the pipeline may go once it is.
    std::lock_guard lock(flows_mu);
    if (--flows == 0) flows_ended.notify_all();
  });

  auto state = std::make_shared<FlowState>(
      FlowState{std::move(request), std::move(resume), std::move(first)});
  Flow(*state).Start(
      [state, counted = std::move(counted), done = std::move(done)](
          std::optional<FeedOutcome> out, std::exception_ptr error) {
        // No thread of the caller's (Offload) is left to catch a failure.
        if (error) {
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            out = Failed(Error{e.what()});
          } catch (...) {
            out = Failed(Error{"unknown failure"});
          }
        }
        done(std::move(*out));
      });
}

FeedOutcome Pipeline::Impl::Run(const FeedRequest& request) {
  struct Here {
    std::mutex mu;
    std::condition_variable changed;
    std::deque<std::function<void()>> work;
    std::optional<FeedOutcome> out;
  };
  // Shared: a wait that ends late (a timer) may still hand work here.
  auto here = std::make_shared<Here>();
  Resume resume = [here](std::function<void()> work) {
    std::lock_guard lock(here->mu);
    here->work.push_back(std::move(work));
    here->changed.notify_all();
  };
  Launch(request, resume, nullptr, [here](FeedOutcome out) {
    std::lock_guard lock(here->mu);
    here->out = std::move(out);
    here->changed.notify_all();
  });
  std::unique_lock lock(here->mu);
  for (;;) {
    here->changed.wait(lock, [&] { return here->out || !here->work.empty(); });
    if (here->out) return std::move(*here->out);
    std::function<void()> work = std::move(here->work.front());
    here->work.pop_front();
    lock.unlock();
    work();
    lock.lock();
  }
}

void Pipeline::Impl::RunAsync(FeedRequest request, const Offload& offload,
                              std::function<void(FeedOutcome)> done,
                              const AwaitReadable& await) {
  // The first probe's waits count among the request's.
  request.context = WithDbDeadline(request.context);
  std::shared_ptr<const KeptDocument> kept;
  if (!request.nocache && !flights.Find(request.name)) {
    kept = documents.Get(request.name, request.variant);
  }
  const Resume resume = offload;
  if (!kept) {
    offload([this, request = std::move(request), resume,
             done = std::move(done)]() mutable {
      Launch(std::move(request), resume, nullptr, std::move(done));
    });
    return;
  }
  const std::string name = request.name;
  const CallContext context = request.context;
  probes.ReadAsync(
      store, name, kept->Hint(), offload, await,
      [this, request = std::move(request), kept, resume,
       done = std::move(done)](const Result<Probe>& probed) {
        auto first = std::make_shared<FirstProbe>(FirstProbe{kept, probed});
        // Serving the kept document blocks nowhere; anything else may.
        const bool reuse =
            probed && probed->server && kept->ServesFor(*probed, clock.Now());
        // A document is kept only for requests that read the cache.
        if (reuse) return Launch(request, resume, first, done);
        resume([this, request, resume, first, done] {
          Launch(request, resume, first, done);
        });
      },
      context);
}

Task<FeedOutcome> Pipeline::Impl::Flow(FlowState& state) {
  const FeedRequest& request = state.request;
  if (RendererOf(request.variant) == nullptr) co_return NotFound();
  Ongoing run(request, WithDbDeadline(request.context), options, state.resume);
  Task<std::optional<FeedOutcome>> preparing = Prepare(run, state.first.get());
  std::optional<FeedOutcome> ended = co_await preparing;
  if (ended) co_return std::move(*ended);
  const bool nocache = request.nocache;
  const Probe& probe = run.probe;
  if (!nocache) {
    instruments.CountCacheLookup(metrics::CacheTable::kRequestLog,
                                 !probe.list ? metrics::CacheResult::kMiss
                                 : IsFresh(run.now, probe.list->lastupdated)
                                     ? metrics::CacheResult::kFresh
                                     : metrics::CacheResult::kStale);
  }

  const Server& srv = *probe.server;
  FeedStore& session = run.exclusive ? *run.exclusive : store;
  const ListRow* stale = nullptr;  // a stale list kept for a failing upstream
  // A request served from the kept document logs only these lines: they
  // go out in one write. The group is closed before anything that waits
  // (it gathers on its thread, and the request may go on on another).
  std::optional<log::Group> opening(std::in_place);
  logger.Debug("GetTickets handler",
               {{"whmcs", srv.Name}, {"nocache", nocache}});
  logger.Info("Running callback GetTickets", {{"whmcs", run.name}});
  if (!nocache && probe.list) {
    Task<std::optional<FeedOutcome>> reading =
        FromStoredList(run, session, opening, stale);
    std::optional<FeedOutcome> served = co_await reading;
    if (served) co_return std::move(*served);
  }
  logger.Debug("DB does not have cached response. Requesting server.");
  opening.reset();
  Task<FeedOutcome> fetching = FromUpstream(run, session, stale);
  co_return co_await fetching;
}

Task<std::optional<FeedOutcome>> Pipeline::Impl::Prepare(Ongoing& run,
                                                         FirstProbe* first) {
  const std::string_view name = run.name;
  const bool nocache = run.request.nocache;
  for (int follows = 0;; ++follows) {
    if (first != nullptr) {
      run.kept = first->kept;
    } else if (!nocache) {
      if (std::shared_ptr<Flight<bool>> flight = flights.Find(name)) {
        const Steady::time_point since = Steady::now();
        Suspended<bool> landing =
            Landed(std::move(flight),
                   std::min(run.context.deadline, since + options.flight_wait),
                   run.context.stop, run.resume);
        (void)co_await landing;
        run.SpentOnUpstream(since);
        if (run.context.Stopped()) co_return Failed(Stopped());
      }
      run.kept = documents.Get(name, run.request.variant);
    }
    const ProbeHint hint = run.kept ? run.kept->Hint() : ProbeHint{};
    Result<Probe> probed = first != nullptr ? std::move(first->probed)
                           : nocache
                               ? store.ReadUpstream(name, nullptr, run.context)
                               : probes.Read(store, name, hint, run.context);
    first = nullptr;
    if (!probed) {
      logger.Error("Unable to read upstream from database",
                   {{"whmcs", name}, {"error", probed.error().message}});
      co_return Failed(probed.error());
    }
    if (!probed->server) {
      co_return probed->unusable ? Failed(*probed->unusable) : NotFound();
    }
    run.probe = std::move(*probed);
    run.now = clock.Now();
    if (nocache) break;
    if (run.probe.list && IsFresh(run.now, run.probe.list->lastupdated)) break;
    // The list is missing or stale: one request of this process fetches it
    // while the others wait and then read what it stored...
    if (!run.leader.Take(flights, name) && follows < kMaxFollows) continue;
    // ...and one process of all that share the database.
    const std::chrono::milliseconds wait = run.context.Left();
    const CallContext context = run.context;
    Suspended<Result<std::unique_ptr<FeedStore>>> locking(
        [this, name, wait, context](auto deliver) {
          store.ExclusiveAsync(name, wait, context, std::move(deliver));
        },
        run.resume);
    Result<std::unique_ptr<FeedStore>> locked = co_await locking;
    if (!locked || *locked == nullptr) break;  // go on without the lock
    run.exclusive = std::move(*locked);
    // Another process may have fetched the list while this one waited.
    Result<Probe> again = run.exclusive->ReadUpstream(name, &hint, run.context);
    if (again && again->server) {
      run.probe = std::move(*again);
      run.now = clock.Now();
      if (run.probe.list && IsFresh(run.now, run.probe.list->lastupdated)) {
        run.exclusive.reset();
        run.leader.Release();
      }
    }
    break;
  }
  co_return std::nullopt;
}

Task<std::optional<FeedOutcome>> Pipeline::Impl::FromStoredList(
    Ongoing& run, FeedStore& session, std::optional<log::Group>& opening,
    const ListRow*& stale) {
  const Probe& probe = run.probe;
  const Server& srv = *probe.server;
  const ListRow& row = *probe.list;
  const std::shared_ptr<const KeptDocument>& kept = run.kept;
  if (IsFresh(run.now, row.lastupdated)) {
    // A fresh row always has a time: a missing one reads as stale.
    logger.Info("DB has cached response.", {{"lastupdated", *row.lastupdated}});
    const std::int64_t max_age = SecondsLeft(run.now, row.lastupdated);
    if (kept && kept->ServesFor(probe, run.now)) {
      FeedOutcome out;
      out.kind = FeedOutcome::Kind::kDocument;
      out.document = kept->bytes;
      out.reused = true;
      out.max_age_seconds = max_age;
      co_return out;
    }
    opening.reset();
    // Requests that read the same list at once render it once: the others
    // take the document when it is kept (made wholly of fresh rows, as they
    // would reuse it). When it is not (its details had to be fetched), they
    // try once more among themselves, the rows being fresh by then.
    const std::string render_key =
        fmt::format("{}\n{}\n{}", run.name, run.request.variant, row.version);
    std::optional<RenderShare> share;
    for (int turn = 0; turn < 2; ++turn) {
      share.emplace(renders, render_key);
      if (share->leads()) break;
      Suspended<bool> landing = Landed(share->flight(), run.context.deadline,
                                       run.context.stop, run.resume);
      const bool landed = co_await landing;
      if (std::shared_ptr<const FeedDocument> shared =
              landed ? share->Document() : nullptr) {
        FeedOutcome out;
        out.kind = FeedOutcome::Kind::kDocument;
        out.document = std::move(shared);
        out.reused = true;
        out.max_age_seconds = max_age;
        co_return out;
      }
      if (run.context.Stopped()) co_return Failed(Stopped());
      if (!landed) break;  // the wait ran out: render without waiting more
    }
    if (!row.response && kept && kept->list_version == row.version) {
      Task<FeedOutcome> composing =
          Compose(run, session, srv, probe.server_version, kept->tickets,
                  *row.lastupdated, max_age, &probe);
      FeedOutcome out = co_await composing;
      share->Land(KeptAs(run.name, run.request.variant, out));
      co_return out;
    }
    whmcs::GetTicketsResponse stored;
    Status decoded = row.response ? whmcs::DecodeJson(*row.response, stored)
                                  : Status(Fail("stored response is missing"));
    if (decoded) {
      auto tickets = std::make_shared<const Tickets>(
          Capped(std::move(stored.Tickets.Ticket).value_or(Tickets{})));
      Task<FeedOutcome> composing =
          Compose(run, session, srv, probe.server_version, tickets,
                  *row.lastupdated, max_age, &probe);
      FeedOutcome out = co_await composing;
      share->Land(KeptAs(run.name, run.request.variant, out));
      co_return out;
    }
    logger.Error("unable to unmarshal db response",

                 {{"error", decoded.error().message}});
  } else if (options.serve_stale.count() > 0) {
    // Kept until the fetch that replaces it succeeds.
    stale = &row;
  } else {
    opening.reset();
    Result<std::int64_t> cleared = session.ClearList(run.name, run.context);
    if (!cleared) {
      logger.Error("Failed to clear cache db responses",
                   {{"error", cleared.error().message}});
    } else {
      logger.Info("Cleared cached responses", {{"rowsAffected", *cleared}});
    }
  }
  co_return std::nullopt;
}

Task<FeedOutcome> Pipeline::Impl::FromUpstream(Ongoing& run, FeedStore& session,
                                               const ListRow* stale) {
  const Server& srv = *run.probe.server;
  if (run.context.Left().count() == 0) co_return Failed(BudgetSpent());
  const Steady::time_point since = Steady::now();
  const CallContext context = run.context;
  Suspended<Result<whmcs::GetTicketsResponse>> calling(
      [this, &srv,
       context](Suspended<Result<whmcs::GetTicketsResponse>>::Deliver deliver) {
        // The list call waits for its turn among the upstream's calls too.
        gate.Enter(srv.Name, [this, &srv, context, deliver] {
          // A stop is the call's to tell, as a call that was not queued.
          if (context.Left().count() == 0) {
            gate.Leave(srv.Name);
            return deliver(std::unexpected(BudgetSpent()));
          }
          source.GetTicketsAsync(
              srv, context,
              [this, &srv, deliver](Result<whmcs::GetTicketsResponse> got) {
                gate.Leave(srv.Name);
                deliver(std::move(got));
              });
        });
      },
      run.resume);
  Result<whmcs::GetTicketsResponse> fresh = co_await calling;
  run.SpentOnUpstream(since);
  if (!fresh) {
    if (stale != nullptr) {
      std::optional<FeedOutcome> served =
          ServeStale(run, session, srv, *stale, fresh.error());
      if (served) co_return std::move(*served);
    }
    co_return Failed(fresh.error());
  }
  if (Status stored = session.StoreList(run.name, run.probe.server_version,
                                        *fresh, run.context);
      !stored) {
    logger.Error("Error while updating API response in database",
                 {{"error", stored.error().message}});
  } else {
    logger.Info("Cached response in db");
  }
  auto tickets = std::make_shared<const Tickets>(Capped(TicketList(*fresh)));
  const Time fetched_at = clock.Now();
  Task<FeedOutcome> composing =
      Compose(run, session, srv, run.probe.server_version, tickets, fetched_at,
              kFreshSeconds, nullptr);
  co_return co_await composing;
}

Task<FeedOutcome> Pipeline::Impl::Compose(
    Ongoing& run, FeedStore& session, const Server& srv,
    std::string_view upstream, const std::shared_ptr<const Tickets>& tickets,
    const Time& timestamp, std::int64_t max_age, const Probe* probe) {
  const Tickets& list = *tickets;
  std::vector<std::int64_t> ids;
  ids.reserve(list.size());
  for (const whmcs::GetTicketsTicket& t : list) ids.push_back(t.Id);
  // Failures of the upstream row, not of the name: one registered anew is
  // asked at once.
  const std::string remembered_as = fmt::format("{}\n{}", srv.Name, upstream);
  const Time now = clock.Now();

  // The stored details of every listed ticket (or why there are none), and
  // for each one that is not, the failure remembered for it, if any.
  std::vector<Result<whmcs::GetTicketResponse>> details;
  std::optional<TicketRows> rows;
  std::vector<std::optional<Error>> recalled_as;
  bool missing = false;  // some ticket is to be asked for
  auto read = [&] {
    details.clear();
    rows.reset();
    if (!list.empty()) {
      Result<TicketRows> found =
          session.LookupTickets(srv.Name, ids, run.context);
      if (found && found->rows.size() == ids.size()) {
        rows = std::move(*found);
      } else {
        const Error error =
            found ? Error{"unexpected number of ticket rows"} : found.error();
        details.assign(list.size(), std::unexpected(error));
      }
    }
    recalled_as.assign(list.size(), std::nullopt);
    missing = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (rows) details.push_back(ReadCachedTicket(rows->rows[i], now));
      if (details[i]) continue;
      recalled_as[i] = failures.Find(remembered_as, list[i].Id, now);
      if (!recalled_as[i]) missing = true;
    }
  };
  read();
  // Details another process may be asking for now, having stored the list
  // already: its lock is held until it has stored them, and they are read
  // again once it goes, so that the upstream is asked once.
  if (missing && !run.exclusive && rows) {
    const std::chrono::milliseconds wait = run.context.Left();
    const CallContext context = run.context;
    const std::string_view name = run.name;
    Suspended<Result<std::unique_ptr<FeedStore>>> locking(
        [this, name, wait, context](auto deliver) {
          store.ExclusiveAsync(name, wait, context, std::move(deliver));
        },
        run.resume);
    Result<std::unique_ptr<FeedStore>> locked = co_await locking;
    if (locked && *locked != nullptr) {
      run.exclusive = std::move(*locked);
      read();
    }
  }

  // Every row used must stay fresh for the document to be served again.
  std::optional<Time> oldest, newest;
  auto widen = [&](const Time& t) {
    if (!oldest || t.unix_nanos < oldest->unix_nanos) oldest = t;
    if (!newest || t.unix_nanos > newest->unix_nanos) newest = t;
  };
  if (probe != nullptr && probe->list && probe->list->lastupdated) {
    widen(*probe->list->lastupdated);
  }
  std::vector<std::size_t> misses;
  std::size_t recalled = 0;  // failures repeated without a call
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (rows) {
      instruments.CountCacheLookup(
          metrics::CacheTable::kTicketLog,
          TicketLookup(rows->rows[i], details[i].has_value(), now));
    }
    if (!details[i]) {
      if (std::optional<Error>& failed = recalled_as[i]) {
        logger.Debug(
            "The ticket's details failed a moment ago: not asking the "
            "upstream again yet",
            {{"ticket", list[i].Id}, {"error", failed->message}});
        details[i] = std::unexpected(std::move(*failed));
        ++recalled;
        continue;
      }
      logger.Info(
          "Unable to read form ticket cache. Requesting upstream server",
          {{"error", details[i].error().message}});
      misses.push_back(i);
    } else if (rows->rows[i]->lastupdated) {
      widen(*rows->rows[i]->lastupdated);
    }
  }

  if (!misses.empty()) {
    const Steady::time_point since = Steady::now();
    Suspended<bool> fetching = FetchDetails(
        srv, list, misses, details, run.context, remembered_as, run.resume);
    (void)co_await fetching;

    run.SpentOnUpstream(since);
  }
  std::vector<const whmcs::GetTicketResponse*> fetched;
  for (std::size_t i : misses) {
    if (details[i]) fetched.push_back(&*details[i]);
  }
  // The document's date: the newest row it was made from, the rows stored
  // just now included. Details that no row holds (their write failed) date
  // it by the clock, as nothing stored can tell when they changed.
  std::optional<Time> dated = newest;
  auto date_by = [&](const Time& t) {
    if (!dated || t.unix_nanos > dated->unix_nanos) dated = t;
  };
  if (!fetched.empty()) {
    Result<std::optional<Time>> stored =
        session.StoreTickets(srv.Name, upstream, fetched, run.context);
    if (!stored) {
      for (std::size_t n = 0; n < fetched.size(); ++n) {
        logger.Error("Failed to cache server response",
                     {{"error", stored.error().message}});
      }
    }
    date_by(stored && *stored ? **stored : clock.Now());
  }

  const std::string_view variant = run.request.variant;
  Result<std::string> rendered =
      (*RendererOf(variant))(list, details, srv, timestamp);
  if (!rendered) {
    FeedOutcome out;
    out.kind = FeedOutcome::Kind::kRenderFailed;
    out.error = rendered.error();
    co_return out;
  }
  FeedOutcome out = Served(std::move(*rendered), timestamp, dated, max_age);

  // Only a document made wholly of fresh rows can be judged by its rows.
  if (probe != nullptr && misses.empty() && recalled == 0 && oldest && newest &&
      probe->list) {
    auto doc = std::make_shared<KeptDocument>();
    doc->server_version = probe->server_version;
    doc->list_version = probe->list->version;
    if (rows) {
      doc->tickets_since = rows->since;
      doc->tickets_fingerprint = rows->fingerprint;
    }
    doc->oldest = *oldest;
    doc->newest = *newest;
    doc->tickets = tickets;
    doc->bytes = out.document;
    documents.Put(srv.Name, variant, std::move(doc));
  }
  co_return out;
}

std::optional<FeedOutcome> Pipeline::Impl::ServeStale(Ongoing& run,
                                                      FeedStore& session,
                                                      const Server& srv,
                                                      const ListRow& row,
                                                      const Error& failure) {
  const KeptDocument* kept = run.kept.get();
  if (!row.lastupdated ||
      Wide{run.now.unix_nanos} - Wide{row.lastupdated->unix_nanos} >=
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
  // The newest row the document is made from, whatever its age.
  std::optional<Time> newest = row.lastupdated;
  if (!list.empty()) {
    std::vector<std::int64_t> ids;
    for (const whmcs::GetTicketsTicket& t : list) ids.push_back(t.Id);
    Result<TicketRows> rows = session.LookupTickets(srv.Name, ids, run.context);
    for (std::size_t i = 0; rows && i < list.size(); ++i) {
      const std::optional<TicketRow>& found = rows->rows[i];
      if (!found || !found->response) continue;
      if (found->lastupdated &&
          (!newest || found->lastupdated->unix_nanos > newest->unix_nanos)) {
        newest = found->lastupdated;
      }
      whmcs::GetTicketResponse record;
      if (Status st = whmcs::DecodeJson(*found->response, record); !st) {
        details[i] = std::unexpected(st.error());
      } else {
        details[i] = std::move(record);
      }
    }
  }
  const std::string_view variant = run.request.variant;
  Result<std::string> rendered =
      (*RendererOf(variant))(list, details, srv, *row.lastupdated);
  if (!rendered) return std::nullopt;
  logger.Warn("Serving a stale feed: the upstream failed",
              {{"whmcs", srv.Name},
               {"lastupdated", *row.lastupdated},
               {"error", failure.message}});
  return Served(std::move(*rendered), *row.lastupdated, newest,
                kStaleMaxAgeSeconds);
}

Suspended<bool> Pipeline::Impl::FetchDetails(
    const Server& srv, const Tickets& tickets, std::vector<std::size_t> misses,
    std::vector<Result<whmcs::GetTicketResponse>>& details,
    const CallContext& context, std::string remembered_as,
    const Resume& resume) {
  // The calls under way: each that ends starts the next, so that at most
  // `width` are in flight, and the last to end resumes the request.
  struct Batch {
    Impl& impl;
    const Server& srv;
    const Tickets& tickets;
    std::vector<Result<whmcs::GetTicketResponse>>& details;
    const std::vector<std::size_t> misses;
    const CallContext context;
    const std::string remembered_as;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> left{0};
    Suspended<bool>::Deliver deliver = nullptr;

    // Counts one ticket's details as ended; true for the last.
    bool End() {
      if (left.fetch_sub(1) != 1) return false;
      deliver(true);
      return true;
    }
    // Starts the next call that is to be made, ending those that are not.
    // Starts the next call that is to be made once it has its turn, ending
    // those that are not to be made; one call at a time.
    static void Next(const std::shared_ptr<Batch>& b) {
      for (std::size_t k; (k = b->next.fetch_add(1)) < b->misses.size();) {
        const std::size_t i = b->misses[k];
        if (std::optional<Error> late = b->impl.TooLate(b->context)) {
          b->details[i] = std::unexpected(std::move(*late));
          if (b->End()) return;
          continue;
        }
        b->impl.gate.Enter(b->srv.Name, [b, i] { Call(b, i); });
        return;
      }
    }
    // The call of misses' ticket i, which has its turn.
    static void Call(const std::shared_ptr<Batch>& b, std::size_t i) {
      CallGate& gate = b->impl.gate;
      if (std::optional<Error> late = b->impl.TooLate(b->context)) {
        // The turn goes back before the last end: the request may go then.
        gate.Leave(b->srv.Name);
        b->details[i] = std::unexpected(std::move(*late));
        if (!b->End()) Next(b);
        return;
      }
      b->impl.source.GetTicketAsync(
          b->srv, b->tickets[i].Id, b->context,
          [b, i, &gate](Result<whmcs::GetTicketResponse> got) {
            gate.Leave(b->srv.Name);
            b->Ended(i, std::move(got));
            if (!b->End()) Next(b);
          });
    }
    void Ended(std::size_t i, Result<whmcs::GetTicketResponse> got) {
      const std::int64_t id = tickets[i].Id;
      // A call cut short by its client's leaving says nothing of the
      // upstream; one that ran out of the budget does (it is too slow).
      if (got) {
        impl.failures.Forget(remembered_as, id);
      } else if (!context.Stopped()) {
        impl.failures.Remember(remembered_as, id, got.error(),
                               impl.clock.Now());
      }
      details[i] = std::move(got);
    }
  };
  const std::size_t width =
      std::min(std::max<std::size_t>(options.concurrency, 1), misses.size());
  return Suspended<bool>(
      [this, &srv, &tickets, &details, misses = std::move(misses), context,
       remembered_as = std::move(remembered_as),
       width](Suspended<bool>::Deliver deliver) mutable {
        std::shared_ptr<Batch> b(new Batch{*this, srv, tickets, details,
                                           std::move(misses), context,
                                           std::move(remembered_as)});
        b->left = b->misses.size();
        b->deliver = std::move(deliver);
        for (std::size_t t = 0; t < width; ++t) Batch::Next(b);
      },
      resume);
}

Pipeline::Pipeline(FeedStore& store, TicketSource& source, Clock& clock,
                   PipelineOptions options)
    : impl_(std::make_unique<Impl>(store, source, clock, std::move(options))) {}

Pipeline::~Pipeline() {
  std::unique_lock lock(impl_->flows_mu);
  impl_->flows_ended.wait(lock, [&] { return impl_->flows == 0; });
}

FeedOutcome Pipeline::Impl::Counted(FeedOutcome out) {
  if (out.kind == FeedOutcome::Kind::kDocument) {
    instruments.CountFeedDocument(out.reused ? metrics::FeedSource::kReused
                                             : metrics::FeedSource::kRendered);
  }
  return out;
}

FeedOutcome Pipeline::Run(const FeedRequest& request) {
  return impl_->Counted(impl_->Run(request));
}

void Pipeline::RunAsync(FeedRequest request, const Offload& offload,
                        std::function<void(FeedOutcome)> done,
                        const AwaitReadable& await) {
  impl_->RunAsync(
      std::move(request), offload,
      [impl = impl_.get(), done = std::move(done)](FeedOutcome out) {
        done(impl->Counted(std::move(out)));
      },
      await);
}

}  // namespace tf::feed

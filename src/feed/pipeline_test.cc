#include "feed/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "feed/compose.h"
#include "feed/test_records.h"
#include "log/capture.h"
#include "log/log.h"
#include "util/executor.h"
#include "util/gzip.h"
#include "util/metrics.h"

namespace tf::feed {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::int64_t kMinute = 60'000'000'000;
constexpr std::int64_t kStart = 1'700'000'000'000'000'000;

whmcs::GetTicketsTicket ListTicket(std::int64_t id) {
  whmcs::GetTicketsTicket t;
  t.Id = id;
  t.Subject = "Ticket " + std::to_string(id);
  t.Status = "Awaiting Reply";
  t.Priority = "Low";
  t.Date = "2024-03-05 07:08:09";
  return t;
}

using test::Details;
using test::Encoded;

// A variant's renderer: "NAME:COUNT" of the upstream and its listed tickets.
Result<std::string> CountOfTickets(
    std::span<const whmcs::GetTicketsTicket> tickets,
    std::span<const Result<whmcs::GetTicketResponse>>, const Server& srv,
    const Time&) {
  return srv.Name + ":" + std::to_string(tickets.size());
}

class FakeClock final : public Clock {
 public:
  Time Now() override { return InUtc(now.load()); }
  std::atomic<std::int64_t> now{kStart};
};

// The cache tables in memory. Every write changes the ticket fingerprint;
// `fail_*` make the named operation fail with that text.
class FakeStore final : public FeedStore {
 public:
  explicit FakeStore(FakeClock& clock) : clock_(clock) {}

  Result<Probe> DoReadUpstream(std::string_view name, const ProbeHint* hint,
                               const CallContext&) override {
    std::unique_lock lock(mu);
    ++statements;
    if (fail_read) return Fail(*fail_read);
    Probe probe;
    if (name != "acme") return probe;
    if (unusable) {
      probe.unusable = Error{*unusable};
      return probe;
    }
    probe.server = Server{"acme", "https://b.example/admin", "e", "i", "s", ""};
    probe.server_version = "u1";
    if (hint == nullptr) return probe;
    if (list) {
      probe.list =
          ListRow{std::to_string(list_version), list->first, std::nullopt};
      if (probe.list->version != hint->list_version) {
        probe.list->response = list->second;
      }
    }
    if (hint->tickets_since) probe.tickets_fingerprint = Fingerprint();
    ++probes;
    if (on_probe) {
      lock.unlock();
      on_probe();
    }
    return probe;
  }

  // With `send_probes`, a probe is sent without waiting: its answer is read
  // from the tables when it is taken, once `answers` holds an 'r' for it
  // ('e': the database failed it).
  std::unique_ptr<PendingProbe> DoStartProbe(std::string_view name,
                                             const ProbeHint& hint,
                                             const CallContext&) override {
    std::lock_guard lock(mu);
    if (!send_probes) return nullptr;
    ++sent;
    return std::make_unique<SentProbe>(*this, std::string(name), hint);
  }

  Result<TicketRows> DoLookupTickets(std::string_view,
                                     std::span<const std::int64_t> ids,
                                     const CallContext&) override {
    std::lock_guard lock(mu);
    ++statements;
    if (fail_lookup) return Fail(*fail_lookup);
    TicketRows out;
    for (std::int64_t id : ids) {
      auto it = tickets.find(id);
      if (it == tickets.end()) {
        out.rows.emplace_back();
      } else {
        out.rows.push_back(TicketRow{it->second.first, it->second.second});
      }
    }
    out.since = "since";
    out.fingerprint = Fingerprint();
    return out;
  }

  Result<std::int64_t> DoClearList(std::string_view,
                                   const CallContext&) override {
    std::lock_guard lock(mu);
    ++statements;
    if (fail_clear) return Fail(*fail_clear);
    const std::int64_t n = list ? 1 : 0;
    list.reset();
    ++list_version;
    return n;
  }

  Status DoStoreList(std::string_view, std::string_view upstream,
                     const whmcs::GetTicketsResponse& stored,
                     const CallContext&) override {
    std::lock_guard lock(mu);
    ++statements;
    written_for.emplace_back(upstream);
    if (fail_store_list) return Fail(*fail_store_list);
    list.emplace(clock_.Now(), Encoded(stored));
    ++list_version;
    return {};
  }

  Result<std::optional<Time>> DoStoreTickets(
      std::string_view, std::string_view upstream,
      std::span<const whmcs::GetTicketResponse* const> details,
      const CallContext&) override {
    std::lock_guard lock(mu);
    ++statements;
    written_for.emplace_back(upstream);
    if (fail_store_tickets) return Fail(*fail_store_tickets);
    const Time now = clock_.Now();
    for (const whmcs::GetTicketResponse* d : details) {
      tickets[d->Ticketid] = {now, Encoded(*d)};
      stored_ids.push_back(d->Ticketid);
    }
    ++epoch;
    return now;
  }

  Result<std::unique_ptr<FeedStore>> DoExclusive(std::string_view,
                                                 std::chrono::milliseconds,
                                                 const CallContext&) override {
    ++exclusive;
    return std::unique_ptr<FeedStore>(new Session(*this));
  }

  void SeedTicket(std::int64_t id, std::string message) {
    std::lock_guard lock(mu);
    tickets[id] = {clock_.Now(), Encoded(Details(id, std::move(message)))};
    ++epoch;
  }
  void SeedList(std::vector<std::int64_t> ids) {
    whmcs::GetTicketsResponse l;
    l.Result = "success";
    l.Tickets.Ticket.emplace();
    for (std::int64_t id : ids) l.Tickets.Ticket->push_back(ListTicket(id));
    std::lock_guard lock(mu);
    list.emplace(clock_.Now(), Encoded(l));
    ++list_version;
  }

  std::mutex mu;
  // The upstream row each write named (Probe::server_version).
  std::vector<std::string> written_for;
  std::optional<std::string> fail_read, fail_lookup, fail_clear,
      fail_store_list, fail_store_tickets;
  // Set: the row of "acme" cannot be used, for this reason.
  std::optional<std::string> unusable;
  std::optional<std::pair<Time, std::string>> list;
  int list_version = 0;
  std::map<std::int64_t, std::pair<Time, std::string>> tickets;
  std::vector<std::int64_t> stored_ids;
  int epoch = 0;
  int statements = 0;
  int probes = 0;  // ReadUpstream calls that found the upstream
  // Called after a probe with a hint has read the tables, outside the lock.
  std::function<void()> on_probe;
  std::atomic<int> exclusive{0};
  bool send_probes = false;
  int sent = 0;       // probes sent without waiting
  int abandoned = 0;  // of those, given up
  std::string answers;
  static constexpr int kSocket = 7;

 private:
  class SentProbe final : public PendingProbe {
   public:
    SentProbe(FakeStore& s, std::string name, const ProbeHint& hint)
        : s_(s), name_(std::move(name)), hint_(hint) {}
    int socket() const override { return kSocket; }
    std::chrono::steady_clock::time_point deadline() const override {
      return std::chrono::steady_clock::now() + std::chrono::minutes(1);
    }
    std::optional<Result<Probe>> Take() override {
      char answer;
      {
        std::lock_guard lock(s_.mu);
        if (s_.answers.empty()) return std::nullopt;
        answer = s_.answers.front();
        s_.answers.erase(0, 1);
      }
      if (answer == 'e') return Fail("the probe failed");
      return s_.ReadUpstream(name_, &hint_);
    }
    Error Abandon() override {
      std::lock_guard lock(s_.mu);
      ++s_.abandoned;
      return Error{"given up"};
    }

   private:
    FakeStore& s_;
    const std::string name_;
    const ProbeHint hint_;
  };

  // Forwards to the store it came from (the lock is the test's concern).
  class Session final : public FeedStore {
   public:
    explicit Session(FakeStore& s) : s_(s) {}
    Result<Probe> DoReadUpstream(std::string_view n, const ProbeHint* h,
                                 const CallContext&) override {
      return s_.ReadUpstream(n, h);
    }
    Result<TicketRows> DoLookupTickets(std::string_view n,
                                       std::span<const std::int64_t> ids,
                                       const CallContext&) override {
      return s_.LookupTickets(n, ids);
    }
    Result<std::int64_t> DoClearList(std::string_view n,
                                     const CallContext&) override {
      return s_.ClearList(n);
    }
    Status DoStoreList(std::string_view n, std::string_view u,
                       const whmcs::GetTicketsResponse& l,
                       const CallContext&) override {
      return s_.StoreList(n, u, l);
    }
    Result<std::optional<Time>> DoStoreTickets(
        std::string_view n, std::string_view u,
        std::span<const whmcs::GetTicketResponse* const> d,
        const CallContext&) override {
      return s_.StoreTickets(n, u, d);
    }
    Result<std::unique_ptr<FeedStore>> DoExclusive(
        std::string_view, std::chrono::milliseconds,
        const CallContext&) override {
      return Fail("held");
    }

   private:
    FakeStore& s_;
  };

  std::string Fingerprint() const { return std::to_string(epoch); }
  FakeClock& clock_;
};

// The WHMCS API: a list of `ids`, details for each; calls counted, the peak
// of calls in flight measured, answers delayed by `delay(id)`.
class FakeSource final : public TicketSource {
 public:
  Result<whmcs::GetTicketsResponse> GetTickets(
      const Server&, const CallContext& context) override {
    ++list_calls;
    last_limit = context.Left();
    if (on_list) on_list();
    std::this_thread::sleep_for(list_delay);
    if (fail_list) return Fail(*fail_list);
    whmcs::GetTicketsResponse l;
    l.Result = "success";
    l.Tickets.Ticket.emplace();
    for (std::int64_t id : ids) l.Tickets.Ticket->push_back(ListTicket(id));
    return l;
  }

  Result<whmcs::GetTicketResponse> GetTicket(
      const Server&, std::int64_t id, const CallContext& context) override {
    const std::chrono::milliseconds limit = context.Left();
    const std::stop_token& stop = context.stop;
    const int now = ++in_flight;
    for (int peak = max_in_flight.load();
         now > peak && !max_in_flight.compare_exchange_weak(peak, now);) {
    }
    if (on_call) on_call(id);
    const std::chrono::milliseconds wait =
        delay ? delay(id) : std::chrono::milliseconds(0);
    {
      // Waits as a call does: until its answer, its limit or its stop.
      std::mutex m;
      std::condition_variable_any never;
      std::unique_lock lock(m);
      never.wait_for(lock, stop, std::min(wait, limit), [] { return false; });
    }
    --in_flight;
    if (stop.stop_requested()) return Fail("stopped");
    if (wait > limit) return Fail("timed out");
    {
      std::lock_guard lock(mu);
      detail_calls.push_back(id);
    }
    if (fail_details.contains(id)) return Fail("Upstream server failed boom");
    return Details(id, "fresh " + std::to_string(id));
  }

  // On threads of the source's own, joined when it goes; with `hold`, the
  // calls wait in `held` until the test answers them.
  void GetTicketsAsync(const Server& srv, const CallContext& context,
                       Done<whmcs::GetTicketsResponse> done) override {
    OnThread([this, &srv, context, done = std::move(done)] {
      done(GetTickets(srv, context));
    });
  }
  void GetTicketAsync(const Server& srv, std::int64_t id,
                      const CallContext& context,
                      Done<whmcs::GetTicketResponse> done) override {
    {
      std::lock_guard lock(mu);
      if (hold) {
        held.emplace_back(id, std::move(done));
        held_changed.notify_all();
        return;
      }
    }
    OnThread([this, &srv, id, context, done = std::move(done)] {
      done(GetTicket(srv, id, context));
    });
  }
  void Hold() {
    std::lock_guard lock(mu);
    hold = true;
  }
  // Answers `total` held detail calls one at a time, oldest first, each
  // once `at_once` are held (or all that are left); appends their ids to
  // `answered` and gives the most held at once.
  std::size_t AnswerHeld(std::size_t total, std::size_t at_once,
                         std::vector<std::int64_t>& answered) {
    std::size_t most = 0;
    std::unique_lock lock(mu);
    for (std::size_t n = 0; n < total; ++n) {
      const bool arrived = held_changed.wait_for(
          lock, std::chrono::seconds(10),
          [&] { return held.size() >= std::min(at_once, total - n); });
      EXPECT_TRUE(arrived) << n << " of " << total << " answered";
      if (!arrived) break;
      most = std::max(most, held.size());
      auto [id, done] = std::move(held.front());
      held.erase(held.begin());
      answered.push_back(id);
      lock.unlock();
      done(Details(id, "fresh " + std::to_string(id)));
      lock.lock();
    }
    return most;
  }
  void OnThread(std::function<void()> call) {
    auto shared = std::make_shared<std::function<void()>>(std::move(call));
    ASSERT_TRUE(threads.Spawn([shared](std::stop_token) { (*shared)(); }));
  }

  std::vector<std::int64_t> ids = {1, 2, 3};
  std::optional<std::string> fail_list;
  std::set<std::int64_t> fail_details;
  std::chrono::milliseconds list_delay{0};
  std::function<std::chrono::milliseconds(std::int64_t)> delay;
  // Runs in each detail call while it counts as in flight.
  std::function<void(std::int64_t)> on_call;
  std::function<void()> on_list;  // runs in each list call
  std::atomic<int> list_calls{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  std::mutex mu;
  std::vector<std::int64_t> detail_calls;
  std::atomic<std::chrono::milliseconds> last_limit{};
  bool hold = false;  // guarded by mu
  std::vector<std::pair<std::int64_t, Done<whmcs::GetTicketResponse>>> held;
  std::condition_variable held_changed;
  Executor threads;  // last: its calls end before the rest goes
};

class PipelineTest : public ::testing::Test {
 protected:
  std::vector<std::string> TakeLog() {
    std::vector<std::string> lines;
    for (const std::string& line : log_.Take()) {
      // Drop the date and time: "YYYY/MM/DD HH:MM:SS ".
      lines.emplace_back(line.substr(20, line.size() - 21));
    }
    return lines;
  }

  Pipeline& Make(PipelineOptions options = {}) {
    pipeline_ = std::make_unique<Pipeline>(store_, source_, clock_, options);
    return *pipeline_;
  }

  // The document built from the list `ids` with these details.
  std::string Expected(const std::vector<std::int64_t>& ids,
                       std::vector<Result<whmcs::GetTicketResponse>> details,
                       std::int64_t at) {
    std::vector<whmcs::GetTicketsTicket> list;
    for (std::int64_t id : ids) list.push_back(ListTicket(id));
    const Server srv{"acme", "https://b.example/admin", "e", "i", "s", ""};
    return TicketsToRSS(list, details, srv, InUtc(at)).value_or("");
  }

  FakeClock clock_;
  FakeStore store_{clock_};
  FakeSource source_;
  std::unique_ptr<Pipeline> pipeline_;
  log::ScopedCapture log_;
};

// An upstream whose row cannot be used is not an unknown one: the request
// fails with the store's reason (the store logs it), nothing is fetched.
TEST_F(PipelineTest, UnusableUpstreamFailsWithItsReason) {
  store_.unusable = "its secret cannot be opened";
  Make();
  for (const bool nocache : {false, true}) {
    SCOPED_TRACE(nocache);
    FeedOutcome out = pipeline_->Run({"acme", nocache});
    EXPECT_EQ(out.kind, FeedOutcome::Kind::kFailed);
    EXPECT_EQ(out.error.message, "its secret cannot be opened");
    EXPECT_EQ(TakeLog(), std::vector<std::string>{});
  }
  EXPECT_EQ(source_.list_calls, 0);
}

TEST_F(PipelineTest, UnknownUpstreamIsNotFoundAndLogsNothing) {
  FeedOutcome out = Make().Run({"nope", false});
  EXPECT_EQ(out.kind, FeedOutcome::Kind::kNotFound);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{});
  EXPECT_EQ(source_.list_calls, 0);
}

// Mended: a failing lookup is the service's failure (500), logged, and not
// an unknown name.
TEST_F(PipelineTest, FailingUpstreamLookupFailsAndIsLogged) {
  store_.fail_read = "connection refused";
  FeedOutcome out = Make().Run({"acme", false});
  EXPECT_EQ(out.kind, FeedOutcome::Kind::kFailed);
  EXPECT_EQ(out.error.message, "connection refused");
  EXPECT_THAT(TakeLog(),
              ElementsAre("ERROR Unable to read upstream from database "
                          "whmcs=acme error=\"connection refused\""));
  EXPECT_EQ(source_.list_calls, 0);
}

TEST_F(PipelineTest, ColdFeedFetchesStoresAndLogsInOrder) {
  FeedOutcome out = Make().Run({"acme", false});
  ASSERT_EQ(out.kind, FeedOutcome::Kind::kDocument);
  EXPECT_EQ(out.document->bytes,
            Expected({1, 2, 3},
                     {Details(1, "fresh 1"), Details(2, "fresh 2"),
                      Details(3, "fresh 3")},
                     kStart));
  EXPECT_THAT(
      TakeLog(),
      ElementsAre(
          "DEBUG GetTickets handler whmcs=acme nocache=false",
          "INFO Running callback GetTickets whmcs=acme",
          "DEBUG DB does not have cached response. Requesting server.",
          "INFO Cached response in db",
          "INFO Unable to read form ticket cache. Requesting upstream server "
          "error=\"no rows in result set\"",
          "INFO Unable to read form ticket cache. Requesting upstream server "
          "error=\"no rows in result set\"",
          "INFO Unable to read form ticket cache. Requesting upstream server "
          "error=\"no rows in result set\""));
  EXPECT_EQ(source_.list_calls, 1);
  std::vector<std::int64_t> stored = store_.stored_ids;
  EXPECT_THAT(stored, ElementsAre(1, 2, 3));
  EXPECT_TRUE(store_.list.has_value());
}

// The failure table of the feed request: each case fails one step and
// checks the outcome, the log and what was stored.
TEST_F(PipelineTest, FailureTable) {
  struct Case {
    const char* name;
    std::function<void(FakeStore&, FakeSource&)> arrange;
    FeedOutcome::Kind kind;
    std::vector<std::string> log_has;  // lines that must appear
    std::vector<std::int64_t> stored;  // ticket ids stored
    std::vector<const char*> doc_has;
  };
  const Case cases[] = {
      {"list call fails",
       [](FakeStore&, FakeSource& src) { src.fail_list = "Upstream down"; },
       FeedOutcome::Kind::kFailed,
       {},
       {},
       {}},
      {"a detail call fails",
       [](FakeStore&, FakeSource& src) { src.fail_details = {2}; },
       FeedOutcome::Kind::kDocument,
       {},
       {1, 3},
       {"Failed to fetch ticket details.&#xA;Error: Upstream server failed "
        "boom",
        "fresh 1", "fresh 3"}},
      {"storing the list fails",
       [](FakeStore& s, FakeSource&) { s.fail_store_list = "disk full"; },
       FeedOutcome::Kind::kDocument,
       {"ERROR Error while updating API response in database "
        "error=\"disk full\""},
       {1, 2, 3},
       {"fresh 2"}},
      {"storing the details fails",
       [](FakeStore& s, FakeSource&) { s.fail_store_tickets = "disk full"; },
       FeedOutcome::Kind::kDocument,
       {"ERROR Failed to cache server response error=\"disk full\""},
       {},
       {"fresh 3"}},
      {"the details lookup fails",
       [](FakeStore& s, FakeSource&) { s.fail_lookup = "timeout"; },
       FeedOutcome::Kind::kDocument,
       {"INFO Unable to read form ticket cache. Requesting upstream server "
        "error=timeout"},
       {1, 2, 3},
       {"fresh 1"}},
      {"a fresh stored list does not decode",
       [](FakeStore& s, FakeSource&) {
         s.SeedList({1});
         s.list->second = "{not json";
       },
       FeedOutcome::Kind::kDocument,
       {"INFO DB has cached response. lastupdated=2023-11-14T22:13:20.000Z"},
       {1, 2, 3},
       {"fresh 1"}},
      {"clearing a stale list fails",
       [](FakeStore& s, FakeSource&) {
         s.SeedList({1});
         s.list->first = InUtc(kStart - 5 * kMinute);
         s.fail_clear = "locked";
       },
       FeedOutcome::Kind::kDocument,
       {"ERROR Failed to clear cache db responses error=locked"},
       {1, 2, 3},
       {"fresh 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FakeStore store(clock);
    FakeSource source;
    c.arrange(store, source);
    PipelineOptions options;
    Pipeline pipeline(store, source, clock, options);
    FeedOutcome out = pipeline.Run({"acme", false});
    EXPECT_EQ(out.kind, c.kind);
    std::vector<std::string> log = TakeLog();
    for (const std::string& want : c.log_has) {
      EXPECT_THAT(log, ::testing::Contains(want));
    }
    EXPECT_EQ(store.stored_ids, c.stored);
    for (const char* want : c.doc_has) {
      ASSERT_TRUE(out.document);
      EXPECT_THAT(out.document->bytes, HasSubstr(want));
    }
  }
}

TEST_F(PipelineTest, ListCallFailureStoresNothingAndNamesTheError) {
  source_.fail_list = "Upstream server failed connection refused";
  FeedOutcome out = Make().Run({"acme", false});
  EXPECT_EQ(out.kind, FeedOutcome::Kind::kFailed);
  EXPECT_EQ(out.error.message, "Upstream server failed connection refused");
  EXPECT_FALSE(store_.list.has_value());
  EXPECT_EQ(source_.detail_calls.size(), 0u);
}

TEST_F(PipelineTest, UndecodableFreshListLogsAndRefetches) {
  store_.SeedList({1});
  store_.list->second = "{not json";
  FeedOutcome out = Make().Run({"acme", false});
  ASSERT_EQ(out.kind, FeedOutcome::Kind::kDocument);
  std::vector<std::string> log = TakeLog();
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(
      log[2],
      "INFO DB has cached response. lastupdated=2023-11-14T22:13:20.000Z");
  EXPECT_THAT(log[3], HasSubstr("ERROR unable to unmarshal db response"));
  EXPECT_EQ(log[4],
            "DEBUG DB does not have cached response. Requesting server.");
  EXPECT_EQ(source_.list_calls, 1);
}

TEST_F(PipelineTest, StaleListIsClearedThenFetched) {
  store_.SeedList({1});
  clock_.now += 5 * kMinute;
  FeedOutcome out = Make().Run({"acme", false});
  ASSERT_EQ(out.kind, FeedOutcome::Kind::kDocument);
  EXPECT_THAT(TakeLog(), ::testing::IsSupersetOf(
                             {"INFO Cleared cached responses rowsAffected=1",
                              "INFO Cached response in db"}));
  EXPECT_EQ(source_.list_calls, 1);
  EXPECT_EQ(store_.exclusive, 1);
}

TEST_F(PipelineTest, NoCacheSkipsTheListButStoresIt) {
  store_.SeedList({1});
  FeedOutcome out = Make().Run({"acme", true});
  ASSERT_EQ(out.kind, FeedOutcome::Kind::kDocument);
  std::vector<std::string> log = TakeLog();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "DEBUG GetTickets handler whmcs=acme nocache=true");
  EXPECT_EQ(log[2],
            "DEBUG DB does not have cached response. Requesting server.");
  EXPECT_EQ(source_.list_calls, 1);
}

// A warm feed reads two statements; the same rows then give the same
// document without rendering, in one statement; any changed row gives new
// bytes at once; and a row turning stale ends the reuse.
TEST_F(PipelineTest, WarmFeedIsReusedWhileItsRowsStayTheSame) {
  store_.SeedList({1, 2});
  store_.SeedTicket(1, "one");
  store_.SeedTicket(2, "two");
  Pipeline& p = Make();

  FeedOutcome first = p.Run({"acme", false});
  ASSERT_EQ(first.kind, FeedOutcome::Kind::kDocument);
  EXPECT_FALSE(first.reused);
  EXPECT_EQ(first.document->bytes,
            Expected({1, 2}, {Details(1, "one"), Details(2, "two")}, kStart));
  EXPECT_EQ(store_.statements, 2);
  EXPECT_EQ(source_.list_calls + source_.detail_calls.size(), 0u);
  const std::vector<std::string> warm_log = TakeLog();

  FeedOutcome second = p.Run({"acme", false});
  EXPECT_TRUE(second.reused);
  EXPECT_EQ(second.document, first.document);
  EXPECT_EQ(store_.statements, 3);
  EXPECT_EQ(TakeLog(), warm_log);

  store_.SeedTicket(2, "two, edited");
  FeedOutcome third = p.Run({"acme", false});
  EXPECT_FALSE(third.reused);
  EXPECT_THAT(third.document->bytes, HasSubstr("two, edited"));
  EXPECT_EQ(store_.statements, 5);

  clock_.now += 5 * kMinute;
  FeedOutcome fourth = p.Run({"acme", false});
  EXPECT_FALSE(fourth.reused);
  EXPECT_EQ(source_.list_calls, 1);
}

// Requests that come while a probe runs share the next one, and a request
// never takes the answer of a probe that began before it came: it would miss
// a write committed in between.
TEST_F(PipelineTest, ConcurrentWarmRequestsShareProbesBegunAfterThem) {
  store_.SeedList({1, 2});
  store_.SeedTicket(1, "one");
  store_.SeedTicket(2, "two");
  Pipeline& p = Make();
  ASSERT_EQ(p.Run({"acme", false}).kind, FeedOutcome::Kind::kDocument);
  const int probes_before = store_.probes;

  std::mutex mu;
  std::condition_variable changed;
  bool first_read = false, release = false;
  store_.on_probe = [&] {
    std::unique_lock lock(mu);
    if (first_read) return;
    first_read = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  FeedOutcome early;
  std::jthread first([&] { early = p.Run({"acme", false}); });
  {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return first_read; });
  }
  // Written after the first probe read the tables, before the others came.
  store_.SeedTicket(2, "two, edited");
  constexpr int kLate = 5;
  std::atomic<int> started{0};
  std::vector<FeedOutcome> late(kLate);
  std::vector<std::jthread> readers;
  for (int i = 0; i < kLate; ++i) {
    readers.emplace_back([&, i] {
      ++started;
      late[i] = p.Run({"acme", false});
    });
  }
  while (started < kLate) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  changed.notify_all();
  first.join();
  readers.clear();

  EXPECT_TRUE(early.reused);
  EXPECT_THAT(early.document->bytes, Not(HasSubstr("two, edited")));
  for (const FeedOutcome& out : late) {
    ASSERT_EQ(out.kind, FeedOutcome::Kind::kDocument);
    EXPECT_THAT(out.document->bytes, HasSubstr("two, edited"));
  }
  EXPECT_EQ(store_.probes - probes_before, 2);
}

// Run without blocking: the kept document is served on the thread that ran
// the shared probe, with the lines and outcome of Run; anything else runs
// through the offload, reusing that probe, so a changed feed still costs
// two statements.
TEST_F(PipelineTest, AsyncRunsServeKeptDocumentsWhereTheProbeRan) {
  store_.SeedList({1, 2});
  store_.SeedTicket(1, "one");
  store_.SeedTicket(2, "two");
  Pipeline& p = Make();
  std::atomic<int> offloaded{0};
  std::vector<std::jthread> workers;
  std::mutex workers_mu;
  const Offload offload = [&](std::function<void()> work) {
    ++offloaded;
    std::lock_guard lock(workers_mu);
    workers.emplace_back(std::move(work));
  };
  auto run_async = [&] {
    std::promise<FeedOutcome> outcome;
    p.RunAsync({"acme", false}, offload,
               [&](FeedOutcome out) { outcome.set_value(std::move(out)); });
    FeedOutcome out = outcome.get_future().get();
    std::lock_guard lock(workers_mu);
    workers.clear();
    return out;
  };

  FeedOutcome first = run_async();  // nothing kept: Run, offloaded
  ASSERT_EQ(first.kind, FeedOutcome::Kind::kDocument);
  EXPECT_FALSE(first.reused);
  EXPECT_EQ(offloaded, 1);
  const std::vector<std::string> rendered_log = TakeLog();

  const int statements = store_.statements;
  FeedOutcome again = run_async();  // the probe, offloaded; served there
  EXPECT_TRUE(again.reused);
  EXPECT_EQ(again.document, first.document);
  EXPECT_EQ(offloaded, 2);
  EXPECT_EQ(store_.statements, statements + 1);
  const std::vector<std::string> reused_log = TakeLog();
  EXPECT_EQ(p.Run({"acme", false}).document, first.document);
  EXPECT_EQ(TakeLog(), reused_log);

  store_.SeedTicket(2, "two, edited");
  const int before_change = store_.statements;
  FeedOutcome changed = run_async();  // the probe, then the rest
  EXPECT_FALSE(changed.reused);
  EXPECT_THAT(changed.document->bytes, HasSubstr("two, edited"));
  EXPECT_EQ(offloaded, 4);
  EXPECT_EQ(store_.statements, before_change + 2);
  EXPECT_EQ(TakeLog().size(), rendered_log.size());
}

// A probe the store can send without waiting goes out from the thread that
// asks, and its answer is taken where the wait for it ends: a kept document
// is served there, and the next round goes out at once. A probe given up
// (its deadline passed) fails its requests with the store's error; one the
// database failed is run once more the blocking way.
TEST_F(PipelineTest, SentProbesAreAwaitedWhereTheyWereSent) {
  store_.SeedList({1, 2});
  store_.SeedTicket(1, "one");
  store_.SeedTicket(2, "two");
  Pipeline& p = Make();
  const FeedOutcome warm = p.Run({"acme", false});
  ASSERT_EQ(warm.kind, FeedOutcome::Kind::kDocument);
  store_.send_probes = true;

  std::atomic<int> offloaded{0};
  std::vector<std::jthread> workers;
  const Offload offload = [&](std::function<void()> work) {
    ++offloaded;
    workers.emplace_back(std::move(work));
  };
  std::vector<std::function<void(bool)>> waits;
  const AwaitReadable await = [&](int fd,
                                  std::chrono::steady_clock::time_point due,
                                  std::function<void(bool)> ready) {
    EXPECT_EQ(fd, FakeStore::kSocket);
    EXPECT_GT(due, std::chrono::steady_clock::now());
    waits.push_back(std::move(ready));
  };
  std::vector<std::promise<FeedOutcome>> promised(5);
  std::vector<std::future<FeedOutcome>> outcomes;
  for (auto& pr : promised) outcomes.push_back(pr.get_future());
  auto run = [&](int i) {
    p.RunAsync(
        {"acme", false}, offload,
        [&, i](FeedOutcome out) { promised[i].set_value(std::move(out)); },
        await);
  };
  auto answered = [&](int i) {
    return outcomes[i].wait_for(std::chrono::seconds(0)) ==
           std::future_status::ready;
  };

  run(0);  // sends the probe
  run(1);  // these two share the next one
  run(2);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(store_.sent, 1);
  waits[0](true);  // nothing came yet: waits again
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_FALSE(answered(0));
  const int statements = store_.statements;
  auto answer = [&](const char* with) {
    std::lock_guard lock(store_.mu);
    store_.answers = with;
  };
  answer("r");
  waits[1](true);
  ASSERT_TRUE(answered(0));
  FeedOutcome first = outcomes[0].get();
  EXPECT_TRUE(first.reused);
  EXPECT_EQ(first.document, warm.document);
  EXPECT_EQ(store_.statements, statements + 1);
  EXPECT_EQ(store_.sent, 2);  // the next round, at once
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_FALSE(answered(1));
  EXPECT_EQ(offloaded, 0);

  waits[2](false);  // its deadline passed
  for (int i : {1, 2}) {
    FeedOutcome out = outcomes[i].get();
    EXPECT_EQ(out.kind, FeedOutcome::Kind::kFailed);
    EXPECT_EQ(out.error.message, "given up");
  }
  EXPECT_EQ(store_.abandoned, 1);

  run(3);
  ASSERT_EQ(waits.size(), 4u);
  answer("e");
  const int before_failed = store_.statements;
  waits[3](true);
  FeedOutcome retried = outcomes[3].get();
  EXPECT_TRUE(retried.reused);
  EXPECT_EQ(store_.statements, before_failed + 1);  // the blocking read
  EXPECT_GE(offloaded, 1);
  workers.clear();

  // A store that cannot send one runs it through the offload as before.
  store_.send_probes = false;
  run(4);
  EXPECT_TRUE(outcomes[4].get().reused);
  EXPECT_EQ(waits.size(), 4u);
  workers.clear();
}

// A request whose client has gone stops waiting for its upstream: the
// details not fetched yet fail at once instead of at the end of the budget.
TEST_F(PipelineTest, StoppedRequestsEndTheirUpstreamCalls) {
  source_.delay = [](std::int64_t) { return std::chrono::seconds(60); };
  Pipeline& p = Make();
  std::stop_source client;
  std::jthread leave([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    client.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  FeedOutcome out =
      p.Run({.name = "acme", .context = {.stop = client.get_token()}});
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::seconds(30));
  ASSERT_EQ(out.kind, FeedOutcome::Kind::kDocument);
  EXPECT_THAT(out.document->bytes,
              HasSubstr("Failed to fetch ticket details.&#xA;Error: stopped"));
  EXPECT_TRUE(source_.detail_calls.empty());
}

// A failing upstream is asked for a ticket's details at most once per
// interval however often the feed is read; the item repeats the failure
// meanwhile, and a success ends it.
TEST_F(PipelineTest, FailedDetailsAreRememberedForAnInterval) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  std::mutex mu;
  std::map<std::int64_t, int> asked;
  source_.on_call = [&](std::int64_t id) {
    std::lock_guard lock(mu);
    ++asked[id];
  };
  auto asked_for = [&](std::int64_t id) {
    std::lock_guard lock(mu);
    return asked[id];
  };
  source_.fail_details = {2};
  Pipeline& p = Make();  // remembered for 60 s by default
  const std::string failed =
      "Failed to fetch ticket details.&#xA;Error: Upstream server failed boom";

  FeedOutcome first = p.Run({"acme", false});
  ASSERT_EQ(first.kind, FeedOutcome::Kind::kDocument);
  EXPECT_THAT(first.document->bytes, HasSubstr(failed));
  EXPECT_EQ(asked_for(2), 1);
  (void)TakeLog();

  struct Step {
    std::int64_t at;  // seconds after the first request
    bool upstream_fails;
    int want_asked;  // calls for ticket 2 in all, after the request
    bool want_failure_item;
  } steps[] = {
      {1, true, 1, true},     {30, true, 1, true},   {59, true, 1, true},
      {60, true, 2, true},    {61, true, 2, true},   {119, true, 2, true},
      {120, false, 3, false}, {121, true, 3, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    clock_.now = kStart + step.at * kSecond;
    source_.fail_details = step.upstream_fails ? std::set<std::int64_t>{2}
                                               : std::set<std::int64_t>{};
    FeedOutcome out = p.Run({"acme", false});
    ASSERT_EQ(out.kind, FeedOutcome::Kind::kDocument);
    EXPECT_EQ(asked_for(2), step.want_asked);
    EXPECT_EQ(out.document->bytes.find(failed) != std::string::npos,
              step.want_failure_item);
    if (step.at == 1) {
      // The same failure text, and the stored details of the others.
      EXPECT_EQ(out.document->bytes, first.document->bytes);
      EXPECT_THAT(
          TakeLog(),
          ::testing::Contains(
              "DEBUG The ticket's details failed a moment ago: not asking "
              "the upstream again yet ticket=2 error=\"Upstream server "
              "failed boom\""));
    }
  }
  EXPECT_EQ(asked_for(1), 1);  // fresh in the cache all along
  EXPECT_EQ(asked_for(3), 1);
}

// Only the upstream's failures are remembered: a call its client's leaving
// ended is made again by the next request.
TEST_F(PipelineTest, StoppedDetailCallsAreNotRemembered) {
  store_.SeedList({1, 2});
  Pipeline& p = Make();
  std::atomic<int> calls{0};
  std::stop_source leaving;
  source_.on_call = [&](std::int64_t) {
    ++calls;
    leaving.request_stop();
  };
  FeedOutcome cut =
      p.Run({.name = "acme", .context = {.stop = leaving.get_token()}});
  ASSERT_EQ(cut.kind, FeedOutcome::Kind::kDocument);
  EXPECT_THAT(cut.document->bytes, HasSubstr("Error: stopped"));
  const int before = calls.load();
  EXPECT_GE(before, 1);
  source_.on_call = [&](std::int64_t) { ++calls; };
  FeedOutcome again = p.Run({"acme", false});
  ASSERT_EQ(again.kind, FeedOutcome::Kind::kDocument);
  EXPECT_EQ(calls.load(), before + 2);
  EXPECT_THAT(again.document->bytes, Not(HasSubstr("Error:")));
}

TEST_F(PipelineTest, DocumentCacheOffRendersEveryTime) {
  store_.SeedList({1});
  store_.SeedTicket(1, "one");
  PipelineOptions options;
  options.document_cache_bytes = 0;
  Pipeline& p = Make(options);
  EXPECT_FALSE(p.Run({"acme", false}).reused);
  EXPECT_FALSE(p.Run({"acme", false}).reused);
}

TEST_F(PipelineTest, DetailsAreFetchedConcurrentlyAndKeepListOrder) {
  source_.ids = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The first four calls meet (so four are in flight at once), and ticket 1
  // answers only after ticket 12 has: the answers come out of order.
  std::mutex mu;
  std::condition_variable changed;
  int arrived = 0;
  bool last_answered = false;
  source_.on_call = [&](std::int64_t id) {
    std::unique_lock lock(mu);
    if (++arrived <= 4) {
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(10),
                       [&] { return arrived >= 4; });
    }
    if (id == 1) {
      changed.wait_for(lock, std::chrono::seconds(10),
                       [&] { return last_answered; });
    }
    if (id == 12) {
      last_answered = true;
      changed.notify_all();
    }
  };
  PipelineOptions options;
  options.concurrency = 4;
  FeedOutcome out = Make(options).Run({"acme", false});
  ASSERT_EQ(out.kind, FeedOutcome::Kind::kDocument);
  EXPECT_EQ(source_.max_in_flight, 4);
  std::vector<std::size_t> at;
  for (std::int64_t id : source_.ids) {
    at.push_back(
        out.document->bytes.find("fresh " + std::to_string(id) + "&lt;"));
    ASSERT_NE(at.back(), std::string::npos) << id;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  EXPECT_NE(source_.detail_calls.front(), 1);  // answered out of order
}

// The detail calls of a cold feed wait without a thread of the pipeline's:
// with calls that only the test answers, all `concurrency` of them are in
// flight at once while the request's thread waits, and the rest follow as
// they end.
TEST_F(PipelineTest, DetailCallsWaitWithoutThreads) {
  source_.ids = {1, 2, 3, 4, 5, 6};
  source_.Hold();
  PipelineOptions options;
  options.concurrency = 4;
  Pipeline& p = Make(options);
  std::promise<FeedOutcome> outcome;
  std::jthread reader([&] { outcome.set_value(p.Run({"acme", false})); });
  std::vector<std::int64_t> answered;
  EXPECT_EQ(source_.AnswerHeld(6, 4, answered), 4u);
  FeedOutcome out = outcome.get_future().get();
  ASSERT_EQ(out.kind, FeedOutcome::Kind::kDocument);
  EXPECT_THAT(answered, ElementsAre(1, 2, 3, 4, 5, 6));
  for (std::int64_t id : source_.ids) {
    EXPECT_THAT(out.document->bytes,
                HasSubstr("fresh " + std::to_string(id) + "&lt;"));
  }
}

// The concurrency is the upstream's, not each request's: requests that
// fetch the same upstream at once (here two that skip the cache) share its
// calls in flight, and each gets every detail.
TEST_F(PipelineTest, UpstreamCallsInFlightAreBoundedAcrossRequests) {
  source_.ids = {1, 2, 3, 4};
  source_.Hold();
  PipelineOptions options;
  options.concurrency = 2;
  Pipeline& p = Make(options);
  std::promise<FeedOutcome> first, second;
  std::jthread a([&] { first.set_value(p.Run({"acme", true})); });
  std::jthread b([&] { second.set_value(p.Run({"acme", true})); });
  std::vector<std::int64_t> answered;
  EXPECT_EQ(source_.AnswerHeld(8, 2, answered), 2u);
  for (std::promise<FeedOutcome>* outcome : {&first, &second}) {
    FeedOutcome out = outcome->get_future().get();
    ASSERT_EQ(out.kind, FeedOutcome::Kind::kDocument);
    for (std::int64_t id : source_.ids) {
      EXPECT_THAT(out.document->bytes,
                  HasSubstr("fresh " + std::to_string(id) + "&lt;"));
    }
  }
}

// Requests that read the same stored list at once render it once between
// them: the others take the document it made, byte for byte.
TEST_F(PipelineTest, SimultaneousRequestsOfOneListShareItsRender) {
  store_.SeedList({1, 2});
  store_.SeedTicket(1, "one");
  store_.SeedTicket(2, "two");
  constexpr int kReaders = 8;
  std::atomic<int> renders{0};
  PipelineOptions options;
  options.variants["slow"] =
      [&](std::span<const whmcs::GetTicketsTicket> tickets,
          std::span<const Result<whmcs::GetTicketResponse>> details,
          const Server& srv, const Time& at) -> Result<std::string> {
    // The first render lasts long enough for the other readers to come.
    if (renders.fetch_add(1) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return TicketsToRSS(tickets, details, srv, at);
  };
  Pipeline& p = Make(options);
  std::vector<FeedOutcome> outs(kReaders);
  {
    std::vector<std::jthread> readers;
    for (FeedOutcome& out : outs) {
      readers.emplace_back([&] { out = p.Run({"acme", false, "slow"}); });
    }
  }
  EXPECT_LT(renders, kReaders);
  for (const FeedOutcome& out : outs) {
    ASSERT_EQ(out.kind, FeedOutcome::Kind::kDocument);
    EXPECT_EQ(out.document->bytes, outs[0].document->bytes);
  }
}

// A variant is a key and a renderer: it is rendered from the same rows, and
// kept and reused apart from the told document.
TEST_F(PipelineTest, VariantsRenderFromTheSameRowsAndAreKeptApart) {
  store_.SeedList({1});
  store_.SeedTicket(1, "one");
  PipelineOptions options;
  options.variants["count"] = CountOfTickets;
  Pipeline& p = Make(options);
  const FeedOutcome told = p.Run({"acme", false});
  ASSERT_EQ(told.kind, FeedOutcome::Kind::kDocument);
  const FeedOutcome counted = p.Run({"acme", false, "count"});
  ASSERT_EQ(counted.kind, FeedOutcome::Kind::kDocument);
  EXPECT_EQ(counted.document->bytes, "acme:1");
  EXPECT_FALSE(counted.reused);
  EXPECT_TRUE(p.Run({"acme", false}).reused);
  const FeedOutcome again = p.Run({"acme", false, "count"});
  EXPECT_TRUE(again.reused);
  EXPECT_EQ(again.document, counted.document);
  EXPECT_EQ(p.Run({"acme", false, "other"}).kind, FeedOutcome::Kind::kNotFound);
}

TEST_F(PipelineTest, SimultaneousColdRequestsShareOneFetch) {
  source_.list_delay = std::chrono::milliseconds(100);
  Pipeline& p = Make();
  std::vector<std::jthread> readers;
  std::atomic<int> documents{0};
  for (int i = 0; i < 20; ++i) {
    readers.emplace_back([&] {
      if (p.Run({"acme", false}).kind == FeedOutcome::Kind::kDocument) {
        ++documents;
      }
    });
  }
  readers.clear();
  EXPECT_EQ(documents, 20);
  EXPECT_EQ(source_.list_calls, 1);
  EXPECT_EQ(source_.detail_calls.size(), 3u);
  // Each request logs its lines once.
  std::vector<std::string> log = TakeLog();
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "INFO Running callback GetTickets whmcs=acme"),
            20);
}

// Mended: a document remade under the same stored list, with an item that
// failed before fetched now, was dated as the one before, and a reader
// asking by date was told it had not changed. The date is the newest row's:
// the item fetched now is stored now, a row edited later dates it later,
// and made again from the same rows it keeps its date.
TEST_F(PipelineTest, DocumentRemadeUnderTheSameListIsDatedAnew) {
  source_.fail_details = {2};
  PipelineOptions options;
  options.document_cache_bytes = 0;  // every document made anew
  Pipeline& p = Make(options);
  FeedOutcome failed = p.Run({"acme", false});
  ASSERT_EQ(failed.kind, FeedOutcome::Kind::kDocument);
  EXPECT_EQ(failed.document->modified, InUtc(kStart));
  EXPECT_THAT(failed.document->bytes, HasSubstr("boom"));

  source_.fail_details.clear();
  clock_.now += kMinute;
  FeedOutcome mended = p.Run({"acme", false});
  ASSERT_EQ(mended.kind, FeedOutcome::Kind::kDocument);
  EXPECT_THAT(mended.document->bytes, Not(HasSubstr("boom")));
  EXPECT_EQ(mended.document->modified, InUtc(kStart + kMinute));
  // A row edited a second later dates the document it changes by then.
  clock_.now += 1'000'000'000;
  store_.SeedTicket(1, "edited");
  FeedOutcome edited = p.Run({"acme", false});
  EXPECT_THAT(edited.document->bytes, HasSubstr("edited"));
  const Time edited_at = InUtc(kStart + kMinute + 1'000'000'000);
  EXPECT_EQ(edited.document->modified, edited_at);
  clock_.now += kMinute;
  FeedOutcome again = p.Run({"acme", false});
  EXPECT_EQ(again.document->bytes, edited.document->bytes);
  EXPECT_NE(again.document, edited.document);
  EXPECT_EQ(again.document->modified, edited_at);
}

// The date comes from the stored rows alone: another pipeline on the same
// rows (another process, or this one restarted) dates the same document
// alike, at any later time, and that date is the newest row's even when it
// is later than the channel's pubDate (the list's time).
TEST_F(PipelineTest, DocumentsOfTheSameRowsAreDatedAlikeEverywhere) {
  store_.SeedList({1, 2});
  clock_.now += 20'000'000'000;
  store_.SeedTicket(1, "one");
  clock_.now += 10'500'000'000;
  store_.SeedTicket(2, "two");
  const Time newest = InUtc(kStart + 30'000'000'000);
  clock_.now += kMinute;
  FeedOutcome first = Make().Run({"acme", false});
  ASSERT_EQ(first.kind, FeedOutcome::Kind::kDocument);
  EXPECT_EQ(first.document->modified, newest);
  EXPECT_EQ(first.document->bytes,
            Expected({1, 2}, {Details(1, "one"), Details(2, "two")}, kStart));
  for (int instance = 0; instance < 2; ++instance) {
    SCOPED_TRACE(instance);
    clock_.now += kMinute;
    PipelineOptions options;
    Pipeline other(store_, source_, clock_, options);
    FeedOutcome out = other.Run({"acme", false});
    ASSERT_EQ(out.kind, FeedOutcome::Kind::kDocument);
    EXPECT_EQ(out.document->bytes, first.document->bytes);
    EXPECT_EQ(out.document->modified, newest);
  }
  EXPECT_TRUE(source_.detail_calls.empty());
}

// Details whose write failed are held by no row, so no stored time can tell
// when they changed: the document is dated when it was made.
TEST_F(PipelineTest, DetailsThatCouldNotBeStoredDateTheDocumentNow) {
  store_.SeedList({1});
  clock_.now += kMinute + 250'000'000;
  store_.fail_store_tickets = "permission denied for table ticketlog";
  FeedOutcome out = Make().Run({"acme", false});
  ASSERT_EQ(out.kind, FeedOutcome::Kind::kDocument);
  EXPECT_EQ(out.document->modified, InUtc(kStart + kMinute));
}

// Cache writes name the upstream row that the request read, so that a row
// registered anew under the same name meanwhile gets none of them.
TEST_F(PipelineTest, WritesNameTheUpstreamRowTheyWereFetchedFor) {
  Pipeline& p = Make();
  ASSERT_EQ(p.Run({"acme", false}).kind, FeedOutcome::Kind::kDocument);
  ASSERT_EQ(p.Run({"acme", true}).kind, FeedOutcome::Kind::kDocument);
  std::lock_guard lock(store_.mu);
  // The list and the tickets, then the list again (the tickets are fresh).
  EXPECT_EQ(store_.written_for.size(), 3u);
  EXPECT_THAT(store_.written_for, ::testing::Each("u1"));
}

// Readers are told how long the list behind a document stays fresh.
TEST_F(PipelineTest, MaxAgeCountsDownWithTheList) {
  Pipeline& p = Make();
  FeedOutcome fetched = p.Run({"acme", false});
  EXPECT_EQ(fetched.max_age_seconds, 300);
  EXPECT_EQ(fetched.document->modified, InUtc(kStart));
  clock_.now += 2 * kMinute + 500'000'000;
  FeedOutcome cached = p.Run({"acme", false});
  EXPECT_EQ(cached.max_age_seconds, 179);
  EXPECT_EQ(cached.document->modified, InUtc(kStart));
  FeedOutcome reused = p.Run({"acme", false});
  EXPECT_TRUE(reused.reused);
  EXPECT_EQ(reused.max_age_seconds, 179);
}

TEST_F(PipelineTest, DocumentsCarryTheTagOfTheirBytes) {
  PipelineOptions options;
  options.tag = [](std::string_view bytes) {
    return "\"" + std::to_string(bytes.size()) + "\"";
  };
  FeedOutcome out = Make(options).Run({"acme", false});
  ASSERT_EQ(out.kind, FeedOutcome::Kind::kDocument);
  EXPECT_EQ(out.document->etag,
            "\"" + std::to_string(out.document->bytes.size()) + "\"");
}

// Every variant's document carries its gzip form, made once and kept with it,
// under a tag of its own.
TEST_F(PipelineTest, DocumentsCarryTheirGzipFormAndItsTag) {
  store_.SeedList({1, 2});
  store_.SeedTicket(1, "one");
  store_.SeedTicket(2, "two");
  PipelineOptions options;
  options.tag = [](std::string_view bytes) {
    return "\"" + std::string(bytes.substr(0, 4)) + "-" +
           std::to_string(bytes.size()) + "\"";
  };
  options.variants["count"] = CountOfTickets;
  Pipeline& p = Make(options);
  for (const std::string variant : {"", "count"}) {
    SCOPED_TRACE(variant);
    const FeedOutcome out = p.Run({"acme", false, variant});
    ASSERT_EQ(out.kind, FeedOutcome::Kind::kDocument);
    const FeedDocument& doc = *out.document;
    Result<std::string> plain = Gunzip(doc.gzip);
    ASSERT_TRUE(plain.has_value()) << plain.error().message;
    EXPECT_EQ(*plain, doc.bytes);
    EXPECT_EQ(doc.gzip_etag, options.tag(doc.gzip));
    EXPECT_NE(doc.gzip_etag, doc.etag);
    const FeedOutcome again = p.Run({"acme", false, variant});
    EXPECT_TRUE(again.reused);
    EXPECT_EQ(again.document, out.document);
  }
}

// Mended: an upstream that ignores the limit asked for gets its first 100
// tickets served and no more calls.
TEST_F(PipelineTest, AtMostOneHundredItems) {
  source_.ids.clear();
  for (std::int64_t id = 1; id <= 150; ++id) source_.ids.push_back(id);
  FeedOutcome out = Make().Run({"acme", false});
  ASSERT_EQ(out.kind, FeedOutcome::Kind::kDocument);
  EXPECT_EQ(source_.detail_calls.size(), 100u);
  EXPECT_NE(out.document->bytes.find("Ticket 100<"), std::string::npos);
  EXPECT_EQ(out.document->bytes.find("Ticket 101<"), std::string::npos);
}

// Mended: replies past the feed's bound on text cost their own item its
// description, not every ticket its feed.
TEST_F(PipelineTest, OversizedRepliesAreLeftOutOfTheirItem) {
  store_.SeedList({1, 2});
  const std::string replies(5 * 1024 * 1024, 'x');
  store_.SeedTicket(1, replies);
  store_.SeedTicket(2, replies);
  FeedOutcome out = Make().Run({"acme", false});
  ASSERT_EQ(out.kind, FeedOutcome::Kind::kDocument);
  const std::string& doc = out.document->bytes;
  const std::string note =
      "Replies left out: the items of this feed would hold more than 8388608 "
      "bytes of text.";
  ASSERT_NE(doc.find(note), std::string::npos);
  EXPECT_EQ(doc.find(note), doc.rfind(note));
  EXPECT_LT(doc.find("Ticket 2<"), doc.find(note));
  EXPECT_LT(doc.find(replies), doc.find("Ticket 2<"));
}

// A hanging upstream costs a feed its budget and no more: the details not
// fetched by then become failed items.
TEST_F(PipelineTest, DetailsNotFetchedWithinTheBudgetFail) {
  source_.delay = [](std::int64_t) { return std::chrono::milliseconds(400); };
  PipelineOptions options;
  options.concurrency = 1;
  options.budget = std::chrono::milliseconds(150);
  const auto start = std::chrono::steady_clock::now();
  FeedOutcome out = Make(options).Run({"acme", false});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(out.kind, FeedOutcome::Kind::kDocument);
  EXPECT_LT(took, std::chrono::seconds(5));  // not 3 x 400 ms
  EXPECT_THAT(out.document->bytes, HasSubstr("Error: timed out"));
  EXPECT_THAT(out.document->bytes,
              HasSubstr("Error: The feed request ran out of its 150 ms for "
                        "the upstream"));
  EXPECT_LE(source_.last_limit.load(), std::chrono::milliseconds(150));
}

// Requests waiting for another one's fetch hold no thread: 200 of them,
// offloaded to two worker threads, all start while the fetch's list call is
// held, and all are served by its one fetch once it ends.
TEST_F(PipelineTest, WaitersOfOneFetchHoldNoThread) {
  std::mutex mu;
  std::condition_variable_any changed;
  std::deque<std::function<void()>> queue;
  bool list_called = false, release = false;
  std::size_t taken = 0;
  Pipeline& p = Make();
  const Offload offload = [&](std::function<void()> work) {
    std::lock_guard lock(mu);
    queue.push_back(std::move(work));
    changed.notify_all();
  };
  std::vector<std::jthread> workers;
  for (int w = 0; w < 2; ++w) {
    workers.emplace_back([&](std::stop_token stop) {
      std::unique_lock lock(mu);
      while (changed.wait(lock, stop, [&] { return !queue.empty(); })) {
        std::function<void()> work = std::move(queue.front());
        queue.pop_front();
        ++taken;
        lock.unlock();
        work();
        lock.lock();
        changed.notify_all();
      }
    });
  }
  // The leader's list call waits here until every request has started.
  source_.on_list = [&] {
    std::unique_lock lock(mu);
    list_called = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  constexpr int kReaders = 200;
  std::atomic<int> documents{0}, ended{0};
  for (int i = 0; i < kReaders; ++i) {
    p.RunAsync({"acme", false}, offload, [&](FeedOutcome out) {
      if (out.kind == FeedOutcome::Kind::kDocument) ++documents;
      ++ended;
      std::lock_guard lock(mu);
      changed.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(
        lock, std::chrono::seconds(10),
        [&] { return list_called && queue.empty() && taken >= kReaders; }))
        << "taken " << taken;
    release = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return ended == kReaders; }));
  }
  EXPECT_EQ(documents, kReaders);
  EXPECT_EQ(source_.list_calls, 1);
  EXPECT_EQ(source_.detail_calls.size(), 3u);
}

// Opt-in: while the upstream fails, the last good feed is served from the
// stale rows, which stay until a refetch succeeds.
TEST_F(PipelineTest, StaleFeedServedWhileTheUpstreamFails) {
  struct Case {
    const char* name;
    std::chrono::milliseconds serve_stale;
    std::int64_t age;
    FeedOutcome::Kind kind;
  } cases[] = {
      {"off", std::chrono::milliseconds(0), 10 * kMinute,
       FeedOutcome::Kind::kFailed},
      {"young enough", std::chrono::hours(1), 10 * kMinute,
       FeedOutcome::Kind::kDocument},
      {"too old", std::chrono::minutes(5), 10 * kMinute,
       FeedOutcome::Kind::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FakeStore store(clock);
    FakeSource source;
    store.SeedList({1, 2});
    store.SeedTicket(1, "kept reply");
    clock.now += c.age;
    source.fail_list = "Upstream server failed connection refused";
    PipelineOptions options;
    options.serve_stale = c.serve_stale;
    Pipeline p(store, source, clock, options);
    TakeLog();
    FeedOutcome out = p.Run({"acme", false});
    EXPECT_EQ(out.kind, c.kind);
    const std::vector<std::string> log = TakeLog();
    if (c.kind == FeedOutcome::Kind::kDocument) {
      EXPECT_THAT(out.document->bytes, HasSubstr("kept reply"));
      EXPECT_THAT(out.document->bytes,
                  HasSubstr("Failed to fetch ticket details.&#xA;Error: no "
                            "rows in result set"));
      EXPECT_EQ(out.document->modified, InUtc(kStart));
      EXPECT_EQ(out.max_age_seconds, 30);
      EXPECT_THAT(log, ::testing::Contains(HasSubstr(
                           "WARN Serving a stale feed: the upstream failed "
                           "whmcs=acme lastupdated=2023-11-14T22:13:20.000Z")));
      EXPECT_TRUE(store.list.has_value());  // kept for the next try
    } else {
      EXPECT_EQ(out.error.message, "Upstream server failed connection refused");
    }
  }
}

// Counts of the cache lookups and documents since the last call: requestlog
// fresh, stale, miss; ticketlog fresh, stale, miss; documents reused,
// rendered.
class Counted {
 public:
  Counted() { Take(); }
  std::vector<std::uint64_t> Take() {
    using metrics::CacheResult;
    using metrics::CacheTable;
    std::vector<std::uint64_t> now;
    for (const CacheTable table :
         {CacheTable::kRequestLog, CacheTable::kTicketLog}) {
      for (const CacheResult result :
           {CacheResult::kFresh, CacheResult::kStale, CacheResult::kMiss}) {
        now.push_back(metrics::CacheLookups(table, result));
      }
    }
    now.push_back(metrics::FeedDocuments(metrics::FeedSource::kReused));
    now.push_back(metrics::FeedDocuments(metrics::FeedSource::kRendered));
    std::vector<std::uint64_t> since = now;
    for (std::size_t i = 0; i < last_.size(); ++i) since[i] -= last_[i];
    last_ = std::move(now);
    return since;
  }

 private:
  std::vector<std::uint64_t> last_;
};

TEST_F(PipelineTest, CacheLookupsAndDocumentsAreCounted) {
  using Counts = std::vector<std::uint64_t>;
  source_.ids = {1, 2, 3, 4};
  Pipeline& p = Make();
  Counted counted;

  ASSERT_EQ(p.Run({"acme", false}).kind, FeedOutcome::Kind::kDocument);
  EXPECT_EQ(counted.Take(), (Counts{0, 0, 1, 0, 0, 4, 0, 1})) << "cold";

  // Ticket 1 fresh, 2 stale, 3 gone, 4 not readable.
  store_.tickets[2].first = InUtc(kStart - 6 * kMinute);
  store_.tickets.erase(3);
  store_.tickets[4].second = "{not json";
  ASSERT_EQ(p.Run({"acme", false}).kind, FeedOutcome::Kind::kDocument);
  EXPECT_EQ(counted.Take(), (Counts{1, 0, 0, 1, 1, 2, 0, 1})) << "mixed";

  ASSERT_FALSE(p.Run({"acme", false}).reused);
  EXPECT_EQ(counted.Take(), (Counts{1, 0, 0, 4, 0, 0, 0, 1})) << "warm";

  ASSERT_TRUE(p.Run({"acme", false}).reused);
  EXPECT_EQ(counted.Take(), (Counts{1, 0, 0, 0, 0, 0, 1, 0})) << "reused";

  ASSERT_EQ(p.Run({"acme", true}).kind, FeedOutcome::Kind::kDocument);
  EXPECT_EQ(counted.Take(), (Counts{0, 0, 0, 4, 0, 0, 0, 1}))
      << "list cache skipped";

  clock_.now += 5 * kMinute;
  ASSERT_EQ(p.Run({"acme", false}).kind, FeedOutcome::Kind::kDocument);
  EXPECT_EQ(counted.Take(), (Counts{0, 1, 0, 0, 4, 0, 0, 1})) << "stale";

  // Neither an unknown name nor a failing lookup is a lookup or a document.
  ASSERT_EQ(p.Run({"nope", false}).kind, FeedOutcome::Kind::kNotFound);
  store_.fail_read = "connection refused";
  ASSERT_EQ(p.Run({"acme", false}).kind, FeedOutcome::Kind::kFailed);
  EXPECT_EQ(counted.Take(), (Counts{0, 0, 0, 0, 0, 0, 0, 0})) << "none";
}

}  // namespace
}  // namespace tf::feed

#include "feed/probe_rounds.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tf::feed {
namespace {

// Answers each probe with its number; a probe can be held until released.
class CountingStore final : public FeedStore {
 public:
  Result<Probe> DoReadUpstream(std::string_view name, const ProbeHint*,
                               const CallContext&) override {
    std::unique_lock lock(mu_);
    const int number = ++probes_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_; });
    if (throw_) throw std::runtime_error("connection lost");
    Probe probe;
    probe.server = Server{std::string(name), "", "", "", "", ""};
    probe.server_version = std::to_string(number);
    return probe;
  }
  Result<TicketRows> DoLookupTickets(std::string_view,
                                     std::span<const std::int64_t>,
                                     const CallContext&) override {
    return Fail("unused");
  }
  Result<std::int64_t> DoClearList(std::string_view,
                                   const CallContext&) override {
    return Fail("unused");
  }
  Status DoStoreList(std::string_view, std::string_view,
                     const whmcs::GetTicketsResponse&,
                     const CallContext&) override {
    return Fail("unused");
  }
  Result<std::optional<Time>> DoStoreTickets(
      std::string_view, std::string_view,
      std::span<const whmcs::GetTicketResponse* const>,
      const CallContext&) override {
    return Fail("unused");
  }
  Result<std::unique_ptr<FeedStore>> DoExclusive(std::string_view,
                                                 std::chrono::milliseconds,
                                                 const CallContext&) override {
    return Fail("unused");
  }

  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    changed_.notify_all();
  }
  void Throw() {
    std::lock_guard lock(mu_);
    throw_ = true;
  }
  // Waits until `n` probes have begun.
  void AwaitProbes(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return probes_ >= n; });
  }
  int probes() {
    std::lock_guard lock(mu_);
    return probes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int probes_ = 0;
  bool hold_ = false;
  bool throw_ = false;
};

std::string VersionOf(const Result<Probe>& probed) {
  return probed ? probed->server_version : "error: " + probed.error().message;
}

TEST(PipelineProbeRoundsTest, ReadersThatComeWhileAProbeRunsShareTheNextOne) {
  CountingStore store;
  ProbeRounds rounds;
  store.Hold(true);
  std::future<Result<Probe>> first = std::async(std::launch::async, [&] {
    return rounds.Read(store, "acme", ProbeHint{});
  });
  store.AwaitProbes(1);
  std::vector<std::future<Result<Probe>>> later;
  for (int i = 0; i < 4; ++i) {
    later.push_back(std::async(std::launch::async, [&] {
      return rounds.Read(store, "acme", ProbeHint{});
    }));
  }
  store.Hold(false);
  EXPECT_EQ(VersionOf(first.get()), "1");
  // Each later reader took a probe begun after it asked, and each round ran
  // one probe (readers that came while round 1 ran share round 2).
  std::set<std::string> versions;
  for (auto& f : later) {
    const std::string version = VersionOf(f.get());
    EXPECT_NE(version, "1");
    EXPECT_EQ(version.find("error"), std::string::npos) << version;
    versions.insert(version);
  }
  EXPECT_EQ(store.probes(), 1 + static_cast<int>(versions.size()));
  const int before = store.probes();
  EXPECT_EQ(VersionOf(rounds.Read(store, "acme", ProbeHint{})),
            std::to_string(before + 1))
      << "a reader alone runs its own";
}

TEST(PipelineProbeRoundsTest, AThrowingProbeIsItsReadersError) {
  CountingStore store;
  ProbeRounds rounds;
  store.Throw();
  EXPECT_EQ(VersionOf(rounds.Read(store, "acme", ProbeHint{})),
            "error: connection lost");
}

// Offloaded work, held until the test runs it.
class HeldWork {
 public:
  Offload offload() {
    return [this](std::function<void()> work) {
      std::lock_guard lock(mu_);
      queued_.push_back(std::move(work));
    };
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return queued_.size();
  }
  // Runs the work queued so far (not what it queues); gives how much ran.
  std::size_t Run() {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard lock(mu_);
      now.swap(queued_);
    }
    for (auto& work : now) work();
    return now.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> queued_;
};

TEST(PipelineProbeRoundsTest, AsyncReadersAreAnsweredWhereTheProbeRan) {
  CountingStore store;
  ProbeRounds rounds;
  HeldWork held;
  const Offload offload = held.offload();
  auto run_queued = [&] { return held.Run(); };
  std::vector<std::string> answers;
  auto answer = [&](const Result<Probe>& probed) {
    answers.push_back(VersionOf(probed));
  };
  rounds.ReadAsync(store, "acme", ProbeHint{}, offload, nullptr, answer);
  rounds.ReadAsync(store, "acme", ProbeHint{}, offload, nullptr, answer);
  rounds.ReadAsync(store, "acme", ProbeHint{}, offload, nullptr, answer);
  EXPECT_EQ(store.probes(), 0) << "nothing blocks the caller";
  EXPECT_TRUE(answers.empty());
  // The first round's probe runs and answers its reader; the next round,
  // shared by the two that came meanwhile, is offloaded in turn.
  EXPECT_EQ(run_queued(), 1u);
  EXPECT_EQ(answers, (std::vector<std::string>{"1"}));
  EXPECT_EQ(run_queued(), 1u);
  EXPECT_EQ(answers, (std::vector<std::string>{"1", "2", "2"}));
  EXPECT_EQ(run_queued(), 0u);
  EXPECT_EQ(store.probes(), 2);
}

// Each thread that asks without blocking has its own rounds: a reader on
// another thread starts a probe at once, while one on the same thread waits
// for that thread's next round.
TEST(PipelineProbeRoundsTest, AsyncRoundsAreEachThreadsOwn) {
  CountingStore store;
  ProbeRounds rounds;
  HeldWork held;
  const Offload offload = held.offload();
  auto queued_now = [&] { return held.size(); };
  std::mutex mu;
  std::vector<std::string> answers;  // guarded by mu
  auto answer = [&](const Result<Probe>& probed) {
    std::lock_guard lock(mu);
    answers.push_back(VersionOf(probed));
  };
  rounds.ReadAsync(store, "acme", ProbeHint{}, offload, nullptr, answer);
  EXPECT_EQ(queued_now(), 1u);
  std::thread([&] {
    rounds.ReadAsync(store, "acme", ProbeHint{}, offload, nullptr, answer);
  }).join();
  EXPECT_EQ(queued_now(), 2u) << "another thread's reader waits for no round";
  rounds.ReadAsync(store, "acme", ProbeHint{}, offload, nullptr, answer);
  EXPECT_EQ(queued_now(), 2u) << "this thread's next round waits for its own";
  // The first round of this thread starts its next one when it ends.
  EXPECT_EQ(held.Run(), 2u);
  EXPECT_EQ(held.Run(), 1u);
  EXPECT_EQ(held.Run(), 0u);
  EXPECT_EQ(store.probes(), 3);
  std::lock_guard lock(mu);
  EXPECT_EQ(answers.size(), 3u);
}

}  // namespace
}  // namespace tf::feed

/*
 * Checks that callers of one key share a single result and that waiting for it can be cut short.
 * Followers keep the flight that joining gave them, and landing by key hands them the result and
 * frees the key for a new flight. The first two tests fix the order of events step by step; the
 * last lets joins and landings race across threads.
 */
#include "util/single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tf {
namespace {

using Steady = std::chrono::steady_clock;

TEST(SingleFlightTest, TheFirstCallerLeadsAndTheOthersGetItsResult) {
  SingleFlight<std::string> flights;
  SingleFlight<std::string>::Joined lead = flights.Join("a");
  ASSERT_TRUE(lead.leads);
  EXPECT_EQ(flights.Find("a"), lead.flight);
  EXPECT_EQ(flights.Find("b"), nullptr);
  SingleFlight<std::string>::Joined other = flights.Join("b");
  EXPECT_TRUE(other.leads) << "another key, another flight";

  std::vector<std::future<std::string>> waiting;
  for (int i = 0; i < 4; ++i) {
    SingleFlight<std::string>::Joined follow = flights.Join("a");
    ASSERT_FALSE(follow.leads);
    ASSERT_EQ(follow.flight, lead.flight);
    // Each waiter needs a thread of its own, since Wait blocks until the landing further down. The
    // captured shared_ptr keeps the flight alive after Land drops it from the map.
    waiting.push_back(std::async(std::launch::async, [flight = follow.flight] {
      return flight->Wait();
    }));
  }
  std::vector<std::string> called;
  lead.flight->OnLanded([&](const std::string& r) { called.push_back(r); });
  EXPECT_FALSE(lead.flight->landed());
  flights.Land("a", "result");
  EXPECT_TRUE(lead.flight->landed());
  for (auto& w : waiting) EXPECT_EQ(w.get(), "result");
  EXPECT_EQ(called, (std::vector<std::string>{"result"}))
      << "called back on the landing thread";
  // Once landed, a callback runs at once, and the key is free again.
  lead.flight->OnLanded([&](const std::string& r) { called.push_back(r); });
  EXPECT_EQ(called.size(), 2u);
  EXPECT_EQ(flights.Find("a"), nullptr);
  EXPECT_TRUE(flights.Join("a").leads);
  EXPECT_FALSE(other.flight->landed());
  flights.Land("c", "nobody flies c");  // changes nothing
  EXPECT_FALSE(other.flight->landed());
}

TEST(SingleFlightTest, WaitsEndAtTheirBoundOrStopWithoutAResult) {
  Flight<int> flight;
  EXPECT_EQ(flight.WaitUntil(Steady::now() + std::chrono::milliseconds(10)),
            nullptr);
  std::stop_source stop;
  std::future<const int*> stopped = std::async(std::launch::async, [&] {
    // With no deadline in reach and nothing landed yet, only the stop can end this wait. It does
    // so whether it is requested before or after the wait begins.
    return flight.WaitUntil(Steady::time_point::max(), stop.get_token());
  });
  stop.request_stop();
  EXPECT_EQ(stopped.get(), nullptr);
  flight.Land(7);
  // The deadline has passed by the time it is looked at, but a landed result wins over it.
  const int* got = flight.WaitUntil(Steady::now());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, 7);
  EXPECT_EQ(flight.Wait(), 7);
}

TEST(SingleFlightTest, ManyCallersOfOneKeyRunTheWorkOncePerFlight) {
  SingleFlight<int> flights;
  std::atomic<int> runs{0};
  std::atomic<int> wrong{0};
  std::vector<std::jthread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        SingleFlight<int>::Joined joined = flights.Join("k");
        if (joined.leads) {
          const int run = ++runs;
          flights.Land("k", run);
          if (joined.flight->Wait() != run) ++wrong;
        } else if (joined.flight->Wait() <= 0) {
          ++wrong;
        }
      }
    });
  }
  // Destroying the jthreads joins them, so the checks below see the final state.
  callers.clear();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(flights.Find("k"), nullptr);
}

}  // namespace
}  // namespace tf

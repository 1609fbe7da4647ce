#include "log/refusal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log/capture.h"

namespace tf::log {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAreArray;

// Refusals at the given times (after an arbitrary start) and the records
// each one writes, if any ("" for none).
struct Step {
  milliseconds at;
  std::string record;
};

TEST(RefusalLogTest, WritesAtMostOneRecordASecondWithTheCountSinceTheLast) {
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"one refusal", {{milliseconds(0), "refused=1"}}},
      {"several within a second, then the next second",
       {{milliseconds(0), "refused=1"},
        {milliseconds(100), ""},
        {milliseconds(500), ""},
        {milliseconds(999), ""},
        {milliseconds(1000), "refused=4"},
        {milliseconds(1500), ""},
        {milliseconds(2000), "refused=2"}}},
      {"a quiet spell, then one at once",
       {{milliseconds(0), "refused=1"},
        {milliseconds(400), ""},
        {milliseconds(60'000), "refused=2"},
        {milliseconds(60'001), ""},
        {milliseconds(61'000), "refused=2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logger logger;
    ScopedCapture capture(logger);
    RefusalLog::Clock::time_point now{std::chrono::hours(5)};
    const RefusalLog::Clock::time_point start = now;
    RefusalLog refusals("Refusing things: too many at once",
                        [&now] { return now; });
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.at.count());
      now = start + step.at;
      refusals.Refused(logger);
      std::vector<std::string> want;
      if (!step.record.empty()) {
        want.push_back("WARN Refusing things: too many at once " + step.record +
                       "\n");
      }
      std::vector<std::string> got;
      for (const std::string& line : capture.Take()) {
        got.emplace_back(StripStamp(line));
      }
      EXPECT_THAT(got, ElementsAreArray(want));
    }
  }
}

// Refusals from many threads at once are each counted once: the records'
// counts add up to them all.
TEST(RefusalLogTest, CountsEveryRefusalAcrossThreads) {
  Logger logger;
  ScopedCapture capture(logger);
  std::atomic<int> tick{0};
  RefusalLog refusals("Refusing", [&tick] {
    // Each call moves time on by 10 ms, so records fall due now and then.
    return RefusalLog::Clock::time_point(milliseconds(10) * ++tick);
  });
  constexpr int kThreads = 8;
  constexpr int kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) refusals.Refused(logger);
    });
  }
  for (std::thread& t : threads) t.join();
  // What no record has counted yet goes into the next.
  tick = 1'000'000;
  refusals.Refused(logger);
  long total = 0;
  const std::vector<std::string> lines = capture.lines();
  for (const std::string& line : lines) {
    const std::string_view rest = StripStamp(line);
    ASSERT_TRUE(rest.starts_with("WARN Refusing refused=")) << line;
    total += std::stol(std::string(rest.substr(rest.find('=') + 1)));
  }
  EXPECT_EQ(total, kThreads * kEach + 1);
  EXPECT_GT(lines.size(), 1u);
  EXPECT_LT(lines.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace tf::log

/*
 * Checks captures against real loggers: what they keep, when the earlier sink returns, and how
 * they behave with several threads. Expected lines are compared without their date and time, since
 * those come from the clock. Scopes matter here: a closing brace ends a capture or joins the
 * writer threads before the next check reads the result.
 */
#include "log/capture.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"

namespace tf::log {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Copies each remainder into a string of its own, so the result does not point into `lines`, which
// is often a temporary.
std::vector<std::string> Stripped(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) out.emplace_back(StripStamp(line));
  return out;
}

TEST(ScopedCaptureTest, KeepsWholeLinesAndRestoresTheSinkBefore) {
  std::vector<std::string> outside;
  Logger logger([&outside](std::string_view line) {
    outside.emplace_back(StripStamp(line));
  });
  logger.Info("before");
  {
    ScopedCapture capture(logger);
    // The blank in the value makes the logger quote it; the plain line below carries no level
    // word.
    logger.Warn("captured", {{"k", "two words"}});
    logger.Plain("plain");
    const std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    // As written: the date and time in front, the line feed at the end.
    EXPECT_NE(lines[0], StripStamp(lines[0]));
    EXPECT_THAT(Stripped(lines),
                ElementsAre("WARN captured k=\"two words\"\n", "plain\n"));
  }
  // The capture has ended, so this line goes to `outside` again, while the two captured ones never
  // did.
  logger.Info("after");
  EXPECT_THAT(outside, ElementsAre("INFO before\n", "INFO after\n"));
}

TEST(ScopedCaptureTest, NestedCaptureTakesOverUntilItEnds) {
  Logger logger([](std::string_view) {});
  ScopedCapture outer(logger);
  logger.Info("one");
  {
    ScopedCapture inner(logger);
    logger.Info("two");
    EXPECT_THAT(Stripped(inner.lines()), ElementsAre("INFO two\n"));
  }
  // The inner capture has put the outer one's sink back, so "two" is missing from the outer list.
  logger.Info("three");
  EXPECT_THAT(Stripped(outer.lines()),
              ElementsAre("INFO one\n", "INFO three\n"));
}

TEST(ScopedCaptureTest, CapturesTheDefaultLoggerByDefault) {
  Logger other([](std::string_view) {});
  ScopedCapture capture;
  Error("to the default", {{"error", "boom"}});
  // Goes to another logger's sink, so it must not show up in the capture.
  other.Error("elsewhere");
  EXPECT_THAT(Stripped(capture.lines()),
              ElementsAre("ERROR to the default error=boom\n"));
}

TEST(ScopedCaptureTest, TakeClearAndContains) {
  Logger logger;
  ScopedCapture capture(logger);
  logger.Info("first", {{"n", 1}});
  EXPECT_TRUE(capture.Contains("first n=1"));
  EXPECT_FALSE(capture.Contains("second"));
  EXPECT_THAT(Stripped(capture.Take()), ElementsAre("INFO first n=1\n"));
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_FALSE(capture.Contains("first"));
  logger.Info("second");
  capture.Clear();
  EXPECT_TRUE(capture.lines().empty());
}

TEST(ScopedCaptureTest, WaitForSeesALineFromAnotherThread) {
  Logger logger;
  ScopedCapture capture(logger);
  // Nothing has been logged yet, so this runs into its timeout.
  EXPECT_FALSE(capture.WaitFor("never", 1ms));
  // Declared after the capture, so the thread is joined before the capture goes. The line may
  // arrive before or during the wait; 60s is only the upper limit.
  std::jthread writer([&logger] { logger.Info("from a thread"); });
  EXPECT_TRUE(capture.WaitFor("INFO from a thread", 60s));
}

TEST(ScopedCaptureTest, ConcurrentWritersLoseNoLine) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  Logger logger;
  ScopedCapture capture(logger);
  {
    // The jthreads join when this vector is destroyed, so all 8 * 200 = 1600 lines are in before
    // they are counted.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&logger, &capture, t] {
        for (int i = 0; i < kLines; ++i) {
          logger.Info("line", {{"t", t}, {"i", i}});
          // Readers run alongside the writers.
          (void)capture.Contains("none");
        }
      });
    }
  }
  const std::vector<std::string> lines = Stripped(capture.lines());
  ASSERT_EQ(lines.size(), std::size_t{kThreads} * kLines);
  // A set drops duplicates, so equal sizes mean no line came twice. This needs the stamps removed,
  // as they could make two copies differ.
  const std::set<std::string> distinct(lines.begin(), lines.end());
  EXPECT_EQ(distinct.size(), lines.size());
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      ASSERT_EQ(distinct.count(fmt::format("INFO line t={} i={}\n", t, i)), 1u)
          << t << " " << i;
    }
  }
}

TEST(StripStampTest, RemovesOnlyALeadingDateAndTime) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The stamp is 20 characters with its trailing blank: exactly that leaves an empty rest, while
  // 19 characters come back whole. The dashed date fails at index 4, and "INFO" at index 0.
  const Case cases[] = {
      {"2024/03/05 07:08:09 INFO x\n", "INFO x\n"},
      {"2024/03/05 07:08:09 ", ""},
      {"2024/03/05 07:08:09", "2024/03/05 07:08:09"},
      {"2024-03-05 07:08:09 INFO x\n", "2024-03-05 07:08:09 INFO x\n"},
      {"INFO 2024/03/05 07:08:09 x", "INFO 2024/03/05 07:08:09 x"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StripStamp(c.in), c.want);
  }
}

}  // namespace
}  // namespace tf::log

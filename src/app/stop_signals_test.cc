#include "app/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stop_token>
#include <thread>

namespace tf {
namespace {

using std::chrono::milliseconds;

// Waits (inside a death test's child) until `stop` is requested; exits with
// status 3 when that takes far too long, so the test fails instead of hanging.
void AwaitStop(const std::stop_source& stop) {
  for (int i = 0; i < 20000 && !stop.stop_requested(); ++i) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  if (!stop.stop_requested()) std::_Exit(3);
}

// Sleeps (inside a death test's child) for at most 20 s, then exits with
// status 3: a child still alive by then was not ended by its signal.
[[noreturn]] void Linger() {
  std::this_thread::sleep_for(std::chrono::seconds(20));
  std::_Exit(3);
}

class StopSignalsDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(StopSignalsDeathTest, FinishEndsByTheSignalThatAskedForTheStop) {
  struct Case {
    int signal;
    const char* log;
  } cases[] = {{SIGTERM, "INFO Shutting down signal=SIGTERM\n"},
               {SIGINT, "INFO Shutting down signal=SIGINT\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    EXPECT_EXIT(
        {
          BlockStopSignals();
          std::stop_source stop;
          StopSignals signals(stop, std::chrono::seconds(60));
          kill(getpid(), c.signal);
          AwaitStop(stop);
          signals.Finish();
        },
        ::testing::KilledBySignal(c.signal), c.log);
  }
}

TEST_F(StopSignalsDeathTest, GracePeriodOverEndsByTheFirstSignal) {
  EXPECT_EXIT(
      {
        BlockStopSignals();
        std::stop_source stop;
        StopSignals signals(stop, milliseconds(100));
        kill(getpid(), SIGINT);
        AwaitStop(stop);
        Linger();
      },
      ::testing::KilledBySignal(SIGINT),
      "INFO Shutting down signal=SIGINT\n.* WARN Shutdown grace period over; "
      "ending with requests in progress\n");
}

TEST_F(StopSignalsDeathTest, SecondSignalEndsAtOnce) {
  // The grace period (60 s) outlasts the child's 20 s: only the second
  // signal can end it, and it ends by the first.
  EXPECT_EXIT(
      {
        BlockStopSignals();
        std::stop_source stop;
        StopSignals signals(stop, std::chrono::seconds(60));
        kill(getpid(), SIGTERM);
        AwaitStop(stop);
        kill(getpid(), SIGINT);
        Linger();
      },
      ::testing::KilledBySignal(SIGTERM),
      "INFO Shutting down signal=SIGTERM\n");
}

// SIGHUP is logged and changes nothing: not before a stop (the stop that
// follows is the first signal's), nor during the grace period (which runs
// out as it would without it). Linux hands pending signals over lowest
// number first, so the SIGHUP is taken before the SIGTERM sent after it.
TEST_F(StopSignalsDeathTest, HangupIsLoggedAndIgnored) {
  EXPECT_EXIT(
      {
        BlockStopSignals();
        std::stop_source stop;
        StopSignals signals(stop, std::chrono::seconds(60));
        kill(getpid(), SIGHUP);
        kill(getpid(), SIGTERM);
        AwaitStop(stop);
        signals.Finish();
      },
      ::testing::KilledBySignal(SIGTERM),
      "INFO Ignoring a signal signal=SIGHUP\n.* INFO Shutting down "
      "signal=SIGTERM\n");
  EXPECT_EXIT(
      {
        BlockStopSignals();
        std::stop_source stop;
        StopSignals signals(stop, milliseconds(300));
        kill(getpid(), SIGINT);
        AwaitStop(stop);
        kill(getpid(), SIGHUP);
        Linger();
      },
      ::testing::KilledBySignal(SIGINT),
      "INFO Shutting down signal=SIGINT\n.* INFO Ignoring a signal "
      "signal=SIGHUP\n.* WARN Shutdown grace period over; ending with "
      "requests in progress\n");
}

}  // namespace
}  // namespace tf

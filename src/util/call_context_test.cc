/*
 * Checks that Within can only move a deadline earlier and hands the stop token on. Deadlines are
 * compared for exact equality where the earlier one must come through untouched.
 */
#include "util/call_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>

namespace tf {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

TEST(CallContextTest, WithoutADeadlineNothingExpires) {
  const CallContext none;
  EXPECT_FALSE(none.HasDeadline());
  EXPECT_EQ(none.Left(), milliseconds::max());
  EXPECT_FALSE(none.Expired());
  EXPECT_FALSE(none.Stopped());
  // Adding this span to the current time would overflow the clock, so Within returns the context
  // as it is, still without a deadline.
  EXPECT_FALSE(none.Within(milliseconds::max()).HasDeadline());
}

TEST(CallContextTest, TheTighterDeadlineWins) {
  const CallContext none;
  const CallContext hour = none.Within(std::chrono::hours(1));
  ASSERT_TRUE(hour.HasDeadline());
  EXPECT_GT(hour.Left(), std::chrono::minutes(59));
  EXPECT_LE(hour.Left(), std::chrono::hours(1));
  EXPECT_EQ(hour.Within(std::chrono::hours(2)).deadline, hour.deadline);
  EXPECT_LT(hour.Within(milliseconds(10)).deadline, hour.deadline);
  EXPECT_EQ(hour.Within(milliseconds::max()).deadline, hour.deadline);

  // Left works out at about -5 ms here and is raised to 0.
  const CallContext past{Steady::now() - milliseconds(5), {}};
  EXPECT_TRUE(past.Expired());
  EXPECT_EQ(past.Left(), milliseconds(0)) << "never negative";
  EXPECT_EQ(past.Within(Steady::now() + std::chrono::hours(1)).deadline,
            past.deadline);
}

TEST(CallContextTest, TheStopTravelsWithTighterContexts) {
  std::stop_source source;
  const CallContext context{Steady::time_point::max(), source.get_token()};
  const CallContext tighter = context.Within(milliseconds(100));
  EXPECT_FALSE(tighter.Stopped());
  // Both contexts hold tokens of this one source, so a stop requested after the tighter one was
  // derived still reaches it.
  source.request_stop();
  EXPECT_TRUE(context.Stopped());
  EXPECT_TRUE(tighter.Stopped());
}

}  // namespace
}  // namespace tf

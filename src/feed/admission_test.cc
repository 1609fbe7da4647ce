/*
 * Checks both caps of Waiters, and that a WaiterSlot returns exactly what it took.
 */
#include "feed/admission.h"

#include <gtest/gtest.h>

#include <optional>

namespace tf::feed {
namespace {

TEST(WaitersTest, BoundsEachUpstreamAndAllTogether) {
  Waiters waiters(3);
  bool all = true;
  EXPECT_TRUE(waiters.Enter("a", 2, all));
  EXPECT_FALSE(all);
  EXPECT_TRUE(waiters.Enter("a", 2, all));
  EXPECT_FALSE(waiters.Enter("a", 2, all)) << "a's own cap";
  EXPECT_FALSE(all);
  EXPECT_TRUE(waiters.Enter("b", 2, all));
  EXPECT_FALSE(waiters.Enter("c", 2, all)) << "the cap of all";
  EXPECT_TRUE(all);
  // The total drops from 3 to 2, which lets "c" in although "a" still has a waiter.
  waiters.Leave("a");
  EXPECT_TRUE(waiters.Enter("c", 2, all));
  EXPECT_FALSE(all);
  // Leaving an upstream nobody waits for changes nothing.
  waiters.Leave("z");
  // Still refused: "a", "b" and "c" hold one place each, so the total is 3.
  EXPECT_FALSE(waiters.Enter("d", 2, all));
  EXPECT_TRUE(all);
}

TEST(WaiterSlotTest, TakesOnePlaceOnceAndGivesItBack) {
  Waiters waiters(10);
  bool all = false;
  {
    WaiterSlot slot(waiters, "a", 1);
    EXPECT_TRUE(slot.Take());
    EXPECT_TRUE(slot.Take()) << "held already: no second place";
    WaiterSlot other(waiters, "a", 1);
    EXPECT_FALSE(other.Take());
    EXPECT_FALSE(other.all());
  }
  // With a cap of 1 this succeeds only if the count of "a" is back to 0.
  EXPECT_TRUE(waiters.Enter("a", 1, all)) << "both gave back what they held";
  waiters.Leave("a");

  Waiters full(1);
  WaiterSlot first(full, "a", 5);
  ASSERT_TRUE(first.Take());
  WaiterSlot second(full, "b", 5);
  EXPECT_FALSE(second.Take());
  EXPECT_TRUE(second.all());
  {
    // A slot never taken gives back nothing.
    std::optional<WaiterSlot> idle;
    idle.emplace(full, "a", 5);
  }
  // Had the idle slot called Leave("a"), the total would be 0 and "c" would get in.
  EXPECT_FALSE(full.Enter("c", 5, all));
}

}  // namespace
}  // namespace tf::feed

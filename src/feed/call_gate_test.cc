#include "feed/call_gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tf::feed {
namespace {

// Turns are per upstream, handed on in the order asked, and a lane that
// empties is forgotten.
TEST(CallGateTest, TurnsPerUpstreamInOrder) {
  CallGate gate(2);
  std::vector<std::string> started;
  auto call = [&](std::string who) {
    return [&started, who] { started.push_back(who); };
  };
  gate.Enter("a", call("a1"));
  gate.Enter("a", call("a2"));
  gate.Enter("a", call("a3"));
  gate.Enter("a", call("a4"));
  gate.Enter("b", call("b1"));  // another upstream has turns of its own
  EXPECT_EQ(started, (std::vector<std::string>{"a1", "a2", "b1"}));
  EXPECT_EQ(gate.InFlight("a"), 2u);
  EXPECT_EQ(gate.Waiting("a"), 2u);

  gate.Leave("a");  // a1 ends: a3 takes its turn
  EXPECT_EQ(started.back(), "a3");
  EXPECT_EQ(gate.InFlight("a"), 2u);
  gate.Leave("a");
  EXPECT_EQ(started.back(), "a4");
  gate.Leave("a");
  gate.Leave("a");
  EXPECT_EQ(gate.InFlight("a"), 0u);
  EXPECT_EQ(gate.Waiting("a"), 0u);
  gate.Enter("a", call("a5"));  // a new lane starts at once
  EXPECT_EQ(started.back(), "a5");
}

// A call that ends as soon as it starts (its request has gone) hands its
// turn on from inside its start: every waiting call still runs, once.
TEST(CallGateTest, TurnsGivenBackFromInsideAStart) {
  CallGate gate(1);
  int ran = 0;
  std::function<void()> ends_at_once = [&] {
    ++ran;
    gate.Leave("a");
  };
  gate.Enter("a", [] {});  // holds the one turn
  for (int i = 0; i < 5; ++i) gate.Enter("a", ends_at_once);
  EXPECT_EQ(ran, 0);
  gate.Leave("a");
  EXPECT_EQ(ran, 5);
  EXPECT_EQ(gate.InFlight("a"), 0u);
}

}  // namespace
}  // namespace tf::feed

// A hanging upstream costs its own readers their time budget and nobody else
// anything.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/integration/harness.h"

namespace tf::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class StarvationTest : public ::testing::Test {
 protected:
  void Register(const std::string& name, const std::string& prefix) {
    // The trial call needs an answer: the fault path is set afterwards.
    HttpReply reply = RegisterUpstream(name, sim_.Endpoint());
    ASSERT_EQ(reply.status, 201) << reply.body;
    db_.Exec("UPDATE upstream SET endpoint = '" + sim_.Endpoint(prefix) +
             "' WHERE server = '" + name + "'");
  }

  Simulator sim_;
  TestDatabase db_;
  Service service_{{"DBSTRING='" + db_.dbstring() + "'\nFEED_TIMEOUT=4s\n",
                    {{"TZ", "UTC"}},
                    true}};
};

TEST_F(StarvationTest, HangingUpstreamLeavesOthersFast) {
  Register("good", "");
  Register("stuck", "/hang");
  ASSERT_EQ(Send("GET", "/v1/tickets?whmcs=good").status, 200);

  std::vector<HttpReply> stuck(20);
  const auto start = steady_clock::now();
  std::vector<std::jthread> readers;
  for (HttpReply& reply : stuck) {
    readers.emplace_back(
        [&reply] { reply = Send("GET", "/v1/tickets?whmcs=stuck"); });
  }
  std::this_thread::sleep_for(milliseconds(500));  // all of them waiting

  // The best of three tries: a starved service misses every one.
  auto best = milliseconds::max();
  for (int i = 0; i < 3; ++i) {
    const auto asked = steady_clock::now();
    const HttpReply good = Send("GET", "/v1/tickets?whmcs=good");
    EXPECT_EQ(good.status, 200);
    best = std::min(best, std::chrono::duration_cast<milliseconds>(
                              steady_clock::now() - asked));
  }
  EXPECT_LT(best, milliseconds(1000));

  readers.clear();
  // Each ends with its budget (4 s), not the call bound (60 s).
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(30));
  for (const HttpReply& reply : stuck) {
    EXPECT_THAT(reply.status, ::testing::AnyOf(500, 503)) << reply.body;
  }
}

TEST_F(StarvationTest, HangingDetailCallsEndWithTheBudget) {
  Register("slowdetails", "/hangdetails");
  const auto start = steady_clock::now();
  const HttpReply reply = Send("GET", "/v1/tickets?whmcs=slowdetails");
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_THAT(reply.body,
              ::testing::HasSubstr("Failed to fetch ticket details."));
}

// A reader that hangs up stops its feed request's upstream calls: with a
// minute of budget, the request still ends within seconds of the hang-up.
TEST(ClientGoneTest, HangingUpStopsTheUpstreamCalls) {
  Simulator sim;
  TestDatabase db;
  Service service{{"DBSTRING='" + db.dbstring() + "'\nFEED_TIMEOUT=60s\n",
                   {{"TZ", "UTC"}},
                   true}};
  ASSERT_EQ(RegisterUpstream("slowdetails", sim.Endpoint()).status, 201);
  db.Exec("UPDATE upstream SET endpoint = '" + sim.Endpoint("/hangdetails") +
          "' WHERE server = 'slowdetails'");
  sim.Clear();

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8080);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request =
      "GET /v1/tickets?whmcs=slowdetails HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // Hang up once the detail calls hang.
  ASSERT_TRUE(Eventually([&] {
    for (const std::string& body : sim.RequestBodies()) {
      if (body.find("action=GetTicket&") != std::string::npos) return true;
    }
    return false;
  }));
  ::close(fd);

  // The access line is written when the request ends.
  EXPECT_TRUE(Eventually(
      [&] {
        return !LinesWith(service.Stdout(), "whmcs=slowdetails HTTP/1.1")
                    .empty();
      },
      std::chrono::seconds(15)))
      << service.Stdout();
}

}  // namespace
}  // namespace tf::testing

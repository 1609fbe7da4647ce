// Where the real binary's upstream calls may go: an upstream cannot send the
// service's calls to a third host, its failing details are not asked for
// again on every feed request, and UPSTREAM_ALLOW keeps the calls to the
// addresses it lists.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/integration/harness.h"

namespace tf::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

int CountWith(const std::vector<std::string>& bodies,
              const std::string& needle) {
  int n = 0;
  for (const std::string& body : bodies) {
    if (body.find(needle) != std::string::npos) ++n;
  }
  return n;
}

// The upstream answers each GetTicket with a 302 to a third host (another
// simulator): that host is never called, and the upstream is asked for each
// ticket's details once, not once per feed request.
TEST(DestinationsTest, RedirectsToAThirdHostAreNotFollowed) {
  Simulator upstream;
  Simulator third;
  TestDatabase db;
  Service service{{"DBSTRING='" + db.dbstring() + "'\n", {}, true}};
  const std::string prefix =
      "/redirectdetails/127.0.0.1:" + std::to_string(third.port());
  ASSERT_EQ(RegisterUpstream("bouncing", upstream.Endpoint(prefix)).status,
            201);
  upstream.Clear();

  constexpr int kRequests = 20;
  const std::string refusal =
      "refusing to re-post the request to another host: http://127.0.0.1:" +
      std::to_string(third.port()) + "/includes/api.php";
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    const HttpReply reply = Send("GET", "/v1/tickets?whmcs=bouncing");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Three tickets await a reply; each item tells why it has no details.
    EXPECT_EQ(CountWith({reply.body}, refusal), 1) << reply.body;
    std::size_t items = 0;
    for (std::size_t at = reply.body.find(refusal); at != std::string::npos;
         at = reply.body.find(refusal, at + 1)) {
      ++items;
    }
    EXPECT_EQ(items, 3u);
  }
  EXPECT_EQ(third.RequestBodies(), std::vector<std::string>{});
  const std::vector<std::string> asked = upstream.RequestBodies();
  EXPECT_EQ(CountWith(asked, "action=GetTicket&"), 3);
  EXPECT_EQ(CountWith(asked, "action=GetTickets&"), 1);
}

// With UPSTREAM_ALLOW=127.0.0.1, an upstream on 127.0.0.2 is neither
// registered nor, when its row is there already, called for a feed; one on
// 127.0.0.1 is both.
TEST(DestinationsTest, UpstreamAllowKeepsCallsToItsAddresses) {
  Simulator near;
  Simulator far("sim-id", "sim-secret", "", "127.0.0.2");
  TestDatabase db;
  Service service{{"DBSTRING='" + db.dbstring() + "'\n",
                   {{"UPSTREAM_ALLOW", "127.0.0.1"}},
                   true}};
  const std::string refusal =
      "refusing to connect to 127.0.0.2: the address is not in "
      "UPSTREAM_ALLOW";

  EXPECT_EQ(RegisterUpstream("near", near.Endpoint()).status, 201);
  const HttpReply refused = RegisterUpstream("far", far.Endpoint());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            "Unable to add server. Got error: Upstream server failed " +
                refusal + "\n");

  db.Exec(
      "INSERT INTO upstream (server, backend, endpoint, identifier, secret) "
      "VALUES ('far', 'https://b.example/admin', '" +
      far.Endpoint() + "', 'sim-id', 'sim-secret')");
  const HttpReply far_feed = Send("GET", "/v1/tickets?whmcs=far");
  EXPECT_EQ(far_feed.status, 500);
  EXPECT_THAT(far_feed.body, HasSubstr(refusal));
  const HttpReply near_feed = Send("GET", "/v1/tickets?whmcs=near");
  EXPECT_EQ(near_feed.status, 200) << near_feed.body;
  EXPECT_THAT(near_feed.body, Not(HasSubstr("refusing")));

  EXPECT_EQ(far.RequestBodies(), std::vector<std::string>{});
  EXPECT_THAT(service.Stderr(), HasSubstr(refusal));
}

}  // namespace
}  // namespace tf::testing

// The demo's simulator as a reader sees it: the links of a feed whose
// backend it is open a page of their ticket.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/integration/harness.h"

namespace tf::testing {
namespace {

using ::testing::HasSubstr;

TEST(SimulatorTest, FeedLinksOpenAPageOfTheirTicket) {
  Simulator sim;
  TestDatabase db;
  Service service({"DBSTRING='" + db.dbstring() + "'\n", {}, true});
  const std::string prefix =
      "http://127.0.0.1:" + std::to_string(sim.port()) + "/admin";
  ASSERT_EQ(RegisterUpstream("demo", sim.Endpoint(), prefix).status, 201);
  const HttpReply feed = Send("GET", "/v1/tickets?whmcs=demo");
  ASSERT_EQ(feed.status, 200);

  const std::regex link(
      "<link>" + std::regex_replace(prefix, std::regex(R"([.])"), R"(\.)") +
      "(/supporttickets\\.php\\?action=view&amp;id=[0-9]+)</link>");
  std::vector<std::string> targets;
  for (std::sregex_iterator it(feed.body.begin(), feed.body.end(), link), end;
       it != end; ++it) {
    targets.push_back(
        std::regex_replace((*it)[1].str(), std::regex("&amp;"), "&"));
  }
  ASSERT_EQ(targets.size(), 3u) << feed.body;
  std::set<std::string> pages;
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const HttpReply page = Send("GET", "/admin" + target, "", {}, sim.port());
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_THAT(page.body, HasSubstr("<h1>#"));
    pages.insert(page.body);
  }
  EXPECT_EQ(pages.size(), targets.size());

  const HttpReply unknown =
      Send("GET", "/admin/supporttickets.php?action=view&id=999999", "", {},
           sim.port());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(unknown.body, HasSubstr("Ticket not found"));
}

}  // namespace
}  // namespace tf::testing

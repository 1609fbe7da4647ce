// Conditional GET of the feed through the real binary: tags, dates, 304s and
// the Cache-Control a reader gets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "tests/integration/harness.h"

namespace tf::testing {
namespace {

using ::testing::MatchesRegex;

// Runs each test against its own Service, TestDatabase and Simulator, with the simulator
// registered as upstream "acme" before the test body starts. The tests first request the feed to
// fill the cache, then request it again and compare status, validators and Cache-Control. What one
// request leaves in the database decides what the next one sees, so the order of the calls
// matters.
class ConditionalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<Service>(Service::Options{
        "DBSTRING='" + db_.dbstring() + "'\n", {{"TZ", "UTC"}}, true});
    HttpReply reply = RegisterUpstream("acme", sim_.Endpoint());
    ASSERT_EQ(reply.status, 201) << reply.body;
  }

  // Members are destroyed in reverse order, so the service goes before the database and simulator
  // it was pointed at.
  Simulator sim_;
  TestDatabase db_;
  std::unique_ptr<Service> service_;
};

// A feed fetched just now is dated by the clock, one served from the cache
// by its stored row: the first request only fills the cache.
TEST_F(ConditionalTest, NotModifiedByTagAndByDate) {
  ASSERT_EQ(Send("GET", "/v1/tickets?whmcs=acme").status, 200);
  const HttpReply first = Send("GET", "/v1/tickets?whmcs=acme");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string etag = first.Header("ETag");
  EXPECT_THAT(etag, MatchesRegex("\"[0-9a-f]{32}\""));
  // The pubDate check below cuts the last three characters, "GMT", and appends "+0000", so the two
  // must agree to the second.
  const std::string modified = first.Header("Last-Modified");
  EXPECT_THAT(modified, MatchesRegex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} "
                                     "[0-9]{4} [0-9:]{8} GMT"));
  // The channel's pubDate is the same instant.
  EXPECT_THAT(first.body,
              ::testing::HasSubstr("<pubDate>" +
                                   modified.substr(0, modified.size() - 3) +
                                   "+0000</pubDate>"));
  EXPECT_THAT(first.Header("Cache-Control"), MatchesRegex("max-age=[0-9]+"));

  // Conditions that match give 304; a different tag, an earlier date or a date that cannot be
  // parsed gives the full 200. The W/ prefix and the unrelated "x" before it must not prevent a
  // match.
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"tag", {"If-None-Match: " + etag}, 304},
      {"weak tag in a list", {"If-None-Match: \"x\", W/" + etag}, 304},
      {"other tag", {"If-None-Match: \"0\""}, 200},
      {"date", {"If-Modified-Since: " + modified}, 304},
      {"earlier date",
       {"If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT"},
       200},
      {"unreadable date", {"If-Modified-Since: later"}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply =
        Send("GET", "/v1/tickets?whmcs=acme", "", c.headers);
    EXPECT_EQ(reply.status, c.status);
    // Both validators are expected on the 304 as well as on the 200, unchanged.
    EXPECT_EQ(reply.Header("ETag"), etag);
    EXPECT_EQ(reply.Header("Last-Modified"), modified);
    if (c.status == 304) {
      EXPECT_EQ(reply.body, "");
    } else {
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole feeds.
      EXPECT_TRUE(reply.body == first.body);
    }
  }
  const std::string access = service_->Stdout();
  EXPECT_THAT(access, ::testing::HasSubstr("\"GET /v1/tickets?whmcs=acme "
                                           "HTTP/1.1\" 304 0\n"));
}

TEST_F(ConditionalTest, TagsSurviveARestart) {
  ASSERT_EQ(Send("GET", "/v1/tickets?whmcs=acme").status, 200);
  const HttpReply before = Send("GET", "/v1/tickets?whmcs=acme");
  ASSERT_EQ(before.status, 200);
  // Destroys the old service first; the assignment alone would construct the new one while the old
  // still existed. The database stays, so "acme" needs no second registration.
  service_.reset();
  service_ = std::make_unique<Service>(Service::Options{
      "DBSTRING='" + db_.dbstring() + "'\n", {{"TZ", "UTC"}}, true});
  const HttpReply after = Send("GET", "/v1/tickets?whmcs=acme", "",
                               {"If-None-Match: " + before.Header("ETag")});
  EXPECT_EQ(after.status, 304);
  EXPECT_EQ(after.Header("ETag"), before.Header("ETag"));
}

TEST_F(ConditionalTest, CacheControlCountsDownOnACachedList) {
  const HttpReply fetched = Send("GET", "/v1/tickets?whmcs=acme");
  ASSERT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.Header("Cache-Control"), "max-age=300");
  // Ages every cached row by two minutes without waiting.
  db_.Exec("UPDATE requestlog SET lastupdated = now() - interval '2 minutes'");
  const HttpReply cached = Send("GET", "/v1/tickets?whmcs=acme");
  ASSERT_EQ(cached.status, 200);
  std::smatch m;
  // Kept in a named string because the match results point into it.
  const std::string header = cached.Header("Cache-Control");
  ASSERT_TRUE(std::regex_match(header, m, std::regex("max-age=([0-9]+)")))
      << header;
  // Of 300 seconds 120 have passed, leaving 180; the lower bound allows ten seconds for a slow
  // run.
  const int age = std::stoi(m[1]);
  EXPECT_GE(age, 170);
  EXPECT_LE(age, 180);
}

}  // namespace
}  // namespace tf::testing

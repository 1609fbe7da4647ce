// Conditional GET of the feed through the real binary: tags, dates, 304s and
// the Cache-Control a reader gets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <ctime>
#include <regex>

#include "tests/integration/harness.h"

namespace tf::testing {
namespace {

using ::testing::MatchesRegex;

// Seconds since 1970 of an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), or
// of the text after "<pubDate>" in a feed (TZ=UTC: "... +0000"); -1 when
// it does not read.
std::time_t SecondsOf(const std::string& date) {
  std::tm tm{};
  const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  return end == nullptr ? -1 : timegm(&tm);
}
std::time_t PubDateSeconds(const std::string& feed) {
  const std::size_t at = feed.find("<pubDate>");
  return at == std::string::npos ? -1 : SecondsOf(feed.substr(at + 9));
}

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
  const std::string modified = first.Header("Last-Modified");
  EXPECT_THAT(modified, MatchesRegex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} "
                                     "[0-9]{4} [0-9:]{8} GMT"));
  // The date is the newest stored row's: never before the channel's
  // pubDate (the list's time), never in the future.
  EXPECT_GE(SecondsOf(modified), PubDateSeconds(first.body)) << first.body;
  EXPECT_LE(SecondsOf(modified), std::time(nullptr));
  EXPECT_THAT(first.Header("Cache-Control"), MatchesRegex("max-age=[0-9]+"));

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
    EXPECT_EQ(reply.Header("ETag"), etag);
    EXPECT_EQ(reply.Header("Last-Modified"), modified);
    if (c.status == 304) {
      EXPECT_EQ(reply.body, "");
    } else {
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

// The date is the stored rows': a second process on the same database
// gives the same one for the same rows, a restart keeps it, and rows stored
// later date the document later in both.
TEST_F(ConditionalTest, TwoProcessesAndARestartDateTheSameRowsAlike) {
  ASSERT_EQ(Send("GET", "/v1/tickets?whmcs=acme").status, 200);
  // Every row a while back, so that times read later cannot pass for now.
  db_.Exec("UPDATE requestlog SET lastupdated = now() - interval '2 minutes'");
  db_.Exec(
      "UPDATE ticketlog SET lastupdated = now() - interval '1 minute 30.5 "
      "seconds'");
  const HttpReply one = Send("GET", "/v1/tickets?whmcs=acme");
  ASSERT_EQ(one.status, 200);
  const std::string modified = one.Header("Last-Modified");
  // The ticket rows are newer than the list.
  EXPECT_GE(SecondsOf(modified), PubDateSeconds(one.body) + 29) << one.body;
  EXPECT_LE(SecondsOf(modified), PubDateSeconds(one.body) + 30) << one.body;

  constexpr std::uint16_t kOtherPort = 18085;
  Service other(
      Service::Options{"DBSTRING='" + db_.dbstring() + "'\n",
                       {{"TZ", "UTC"}, {"LISTEN_ADDR", "127.0.0.1:18085"}},
                       true,
                       false,
                       kOtherPort});
  const HttpReply two =
      Send("GET", "/v1/tickets?whmcs=acme", "", {}, kOtherPort);
  ASSERT_EQ(two.status, 200);
  EXPECT_TRUE(two.body == one.body);
  EXPECT_EQ(two.Header("Last-Modified"), modified);
  EXPECT_EQ(Send("GET", "/v1/tickets?whmcs=acme", "",
                 {"If-Modified-Since: " + modified}, kOtherPort)
                .status,
            304);

  service_.reset();
  service_ = std::make_unique<Service>(Service::Options{
      "DBSTRING='" + db_.dbstring() + "'\n", {{"TZ", "UTC"}}, true});
  const HttpReply restarted = Send("GET", "/v1/tickets?whmcs=acme");
  ASSERT_EQ(restarted.status, 200);
  EXPECT_TRUE(restarted.body == one.body);
  EXPECT_EQ(restarted.Header("Last-Modified"), modified);

  // A ticket row stored again later (as a refetch does) dates it later.
  db_.Exec(
      "UPDATE ticketlog SET lastupdated = now() - interval '10 seconds' "
      "WHERE ctid = (SELECT min(ctid) FROM ticketlog)");
  const HttpReply later = Send("GET", "/v1/tickets?whmcs=acme", "",
                               {"If-Modified-Since: " + modified});
  ASSERT_EQ(later.status, 200);
  const std::string later_modified = later.Header("Last-Modified");
  EXPECT_GT(SecondsOf(later_modified), SecondsOf(modified));
  const HttpReply later_other =
      Send("GET", "/v1/tickets?whmcs=acme", "",
           {"If-Modified-Since: " + modified}, kOtherPort);
  ASSERT_EQ(later_other.status, 200);
  EXPECT_EQ(later_other.Header("Last-Modified"), later_modified);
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

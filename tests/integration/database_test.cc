// The service's requests when the database goes away and comes back, or
// accepts connections and never answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/harness.h"

namespace tf::testing {
namespace {

using std::chrono::steady_clock;
using ::testing::HasSubstr;

std::string Schema() {
  std::ifstream in(SourceDir() / "db" / "schema.sql");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

HttpReply Register(const std::string& name, const Simulator& sim) {
  return Send("POST", "/v1/upstream",
              Urlencode({{"whmcs", name},
                         {"endpoint", sim.Endpoint()},
                         {"backend", "https://b.example/admin"},
                         {"identifier", "sim-id"},
                         {"secret", "sim-secret"}}),
              {"Content-Type: application/x-www-form-urlencoded"});
}

// Feed requests sent together, so that the pool holds several connections.
// The replies to `n` requests of acme's feed sent at once.
std::vector<HttpReply> FeedsAtOnce(int n) {
  std::vector<HttpReply> replies(static_cast<std::size_t>(n));
  std::vector<std::jthread> readers;
  for (HttpReply& reply : replies) {
    readers.emplace_back(
        [&reply] { reply = Send("GET", "/v1/tickets?whmcs=acme"); });
  }
  readers.clear();
  return replies;
}

void FeedsTogether(int n) {
  for (const HttpReply& reply : FeedsAtOnce(n)) {
    EXPECT_EQ(reply.status, 200) << reply.body;
  }
}

// Mended: after the server ended the service's idle sessions, the next
// requests failed, as many as the pool held connections.
TEST(DatabaseTest, FirstRequestAfterTheSessionsWereEndedSucceeds) {
  Simulator sim;
  TestDatabase db;
  Service service({"DBSTRING='" + db.dbstring() + "'\n", {}, true});
  ASSERT_EQ(Register("acme", sim).status, 201);
  FeedsTogether(4);

  struct Case {
    std::string method;
    std::string target;
    std::string body;
    long want_status;
  } cases[] = {
      {"GET", "/v1/tickets?whmcs=acme", "", 200},
      {"GET", "/v1/tickets?whmcs=acme&disallowcache=1", "", 200},
      {"POST", "/v1/upstream",
       Urlencode({{"whmcs", "other"},
                  {"endpoint", sim.Endpoint()},
                  {"backend", "https://b.example/admin"},
                  {"identifier", "sim-id"},
                  {"secret", "sim-secret"}}),
       201},
      {"DELETE", "/v1/upstream?whmcs=other", "", 200},
      {"GET", "/readyz", "", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const std::string ended = db.Scalar(
        "SELECT count(pg_terminate_backend(pid, 30000)) FROM pg_stat_activity "
        "WHERE datname = current_database() AND pid <> pg_backend_pid()");
    EXPECT_NE(ended, "0");
    const HttpReply reply =
        Send(c.method, c.target, c.body,
             {"Content-Type: application/x-www-form-urlencoded"});
    EXPECT_EQ(reply.status, c.want_status) << reply.body;
  }
  EXPECT_EQ(LinesWith(service.Stderr(), "ERROR").size(), 0u)
      << service.Stderr();
}

// Mended: after the database server restarted while the service sat idle,
// the next requests failed.
TEST(DatabaseTest, FirstRequestAfterARestartSucceeds) {
  PrivateCluster cluster;
  DbSession(cluster.DbString()).Exec(Schema());
  Simulator sim;
  Service service({"DBSTRING='" + cluster.DbString() + "'\n", {}, true});
  ASSERT_EQ(Register("acme", sim).status, 201);
  FeedsTogether(4);

  cluster.Stop();
  cluster.Start();
  const HttpReply feed = Send("GET", "/v1/tickets?whmcs=acme&disallowcache=1");
  EXPECT_EQ(feed.status, 200) << feed.body;
  EXPECT_THAT(feed.body, HasSubstr("<title>Active tickets for acme</title>"));
  EXPECT_EQ(LinesWith(service.Stderr(), "ERROR").size(), 0u)
      << service.Stderr();
}

// A database that takes connections and statements but never answers them
// (here: a lock the feed's statement waits for) holds no request longer
// than statement_timeout, and no request waits longer than
// DB_ACQUIRE_TIMEOUT for one of the connections it ties up.
TEST(DatabaseTest, RequestsEndWithAnErrorWhileTheDatabaseNeverAnswers) {
  Simulator sim;
  TestDatabase db;
  Service service({"DBSTRING='" + db.dbstring() +
                       " pool_max_conns=2 statement_timeout=2s'\n"
                       "DB_ACQUIRE_TIMEOUT=1s\n",
                   {},
                   true});
  ASSERT_EQ(Register("acme", sim).status, 201);

  DbSession holder(db.dbstring());
  holder.Exec("BEGIN");
  holder.Exec("LOCK TABLE upstream IN ACCESS EXCLUSIVE MODE");

  const auto start = steady_clock::now();
  const std::vector<HttpReply> replies = FeedsAtOnce(6);
  // Generous: a request that hangs waits minutes.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(30));
  const std::regex want(
      "canceling statement due to statement timeout\n|"
      "timed out after 1s waiting for a database connection \\(all 2 in "
      "use\\)\n");
  int cancelled = 0;
  for (const HttpReply& reply : replies) {
    EXPECT_EQ(reply.status, 500);
    EXPECT_TRUE(std::regex_match(reply.body, want)) << reply.body;
    if (reply.body.starts_with("canceling")) ++cancelled;
  }
  EXPECT_GE(cancelled, 1);

  holder.Exec("ROLLBACK");
  const HttpReply after = Send("GET", "/v1/tickets?whmcs=acme");
  EXPECT_EQ(after.status, 200) << after.body;
}

// A server that stops answering altogether (SIGSTOP: statement_timeout
// cannot strike) holds no request longer than DB_ANSWER_TIMEOUT, and the
// service serves again once it thaws.
TEST(DatabaseTest, RequestsEndWithAnErrorWhileTheDatabaseIsFrozen) {
  PrivateCluster cluster;
  DbSession(cluster.DbString()).Exec(Schema());
  Simulator sim;
  Service service({"DBSTRING='" + cluster.DbString() +
                       " connect_timeout=2'\nDB_ANSWER_TIMEOUT=1s\n"
                       "DB_ACQUIRE_TIMEOUT=1s\n",
                   {},
                   true});
  ASSERT_EQ(Register("acme", sim).status, 201);
  ASSERT_EQ(Send("GET", "/v1/tickets?whmcs=acme").status, 200);

  cluster.Freeze();
  const auto start = steady_clock::now();
  const std::vector<HttpReply> replies = FeedsAtOnce(4);
  // Generous: a request that hangs waits as long as the freeze.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(30));
  cluster.Thaw();
  for (const HttpReply& reply : replies) {
    EXPECT_EQ(reply.status, 500) << reply.body;
  }
  EXPECT_THAT(service.Stderr(),
              HasSubstr("timed out after 1s waiting for the database to "
                        "answer"));
  EXPECT_TRUE(Eventually(
      [] { return Send("GET", "/v1/tickets?whmcs=acme").status == 200; },
      std::chrono::seconds(20)));
}

}  // namespace
}  // namespace tf::testing

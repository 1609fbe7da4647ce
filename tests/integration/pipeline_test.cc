// The feed pipeline's promises through the real binary: statements per warm
// feed, one upstream fetch for readers arriving together, and reused
// documents that change as soon as a row does.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "tests/integration/harness.h"

namespace tf::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Sets both the size of the simulator's data and the number of detail fetches expected, so the two
// stay in step.
constexpr int kTickets = 100;

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpReply reply = RegisterUpstream("acme", sim_.Endpoint());
    ASSERT_EQ(reply.status, 201) << reply.body;
    // Drops the registration's trial call, so the requests recorded afterwards come from feeds
    // alone.
    sim_.Clear();
  }

  // Statements on the feed's tables run since the last reset, as the
  // server counted them.
  int Statements() {
    // The view covers the whole server, hence the filter on this database. Summing calls counts
    // repeats of one statement, coalesce turns "no rows" into 0, and queries on the view itself
    // are left out.
    return std::stoi(db_.Scalar(
        "SELECT coalesce(sum(calls), 0) FROM pg_stat_statements "
        "WHERE dbid = (SELECT oid FROM pg_database WHERE datname = "
        "current_database()) AND query NOT LIKE '%pg_stat_statements%' "
        "AND (query LIKE '%requestlog%' OR query LIKE '%ticketlog%' OR "
        "query LIKE '%upstream%')"));
  }
  // Clears the counts of the whole server, not just of this database.
  void ResetStatements() { db_.Exec("SELECT pg_stat_statements_reset()"); }

  Simulator sim_{"sim-id", "sim-secret",
                 WriteTickets(kTickets, "tf_pipeline_tickets.json").string()};
  TestDatabase db_;
  Service service_{
      {"DBSTRING='" + db_.dbstring() + "'\n", {{"TZ", "UTC"}}, true}};
};

TEST_F(PipelineTest, WarmFeedRunsAtMostTwoStatementsAndReusedOneAtMost) {
  // The view and its reset function exist only in databases where the extension was created, so
  // this comes before the first reset.
  db_.Exec("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
  const HttpReply cold = Send("GET", "/v1/tickets?whmcs=acme");
  ASSERT_EQ(cold.status, 200) << cold.body;
  sim_.Clear();

  ResetStatements();
  const HttpReply warm = Send("GET", "/v1/tickets?whmcs=acme");
  ASSERT_EQ(warm.status, 200);
  EXPECT_LE(Statements(), 2);

  // (The cold feed is dated by the clock, the warm ones by the stored row,
  // so only the warm ones are the same bytes.)
  ResetStatements();
  const HttpReply reused = Send("GET", "/v1/tickets?whmcs=acme");
  // A plain comparison keeps a failure from printing two documents of a hundred tickets each.
  EXPECT_TRUE(reused.body == warm.body);
  // Reuse still costs one statement: without asking the database, the service could not notice a
  // changed row.
  EXPECT_EQ(Statements(), 1);
  EXPECT_TRUE(sim_.RequestBodies().empty());
}

TEST_F(PipelineTest, ReadersArrivingTogetherShareOneFetch) {
  std::vector<HttpReply> replies(20);
  {
    // Leaving the inner block joins the threads, so every reply is complete before it is read. The
    // vector has its full size beforehand, so the captured references stay valid.
    std::vector<std::jthread> readers;
    for (HttpReply& reply : replies) {
      readers.emplace_back(
          [&reply] { reply = Send("GET", "/v1/tickets?whmcs=acme"); });
    }
  }
  for (const HttpReply& reply : replies) {
    ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 200);
    // Only sizes are compared, since the dates inside may differ between a cold feed and a warm
    // one.
    EXPECT_EQ(reply.body.size(), replies.front().body.size());
  }
  int lists = 0;
  std::multiset<std::string> details;
  for (const std::string& body : sim_.RequestBodies()) {
    if (body.starts_with("action=GetTickets&")) {
      ++lists;
    } else {
      details.insert(body);
    }
  }
  EXPECT_EQ(lists, 1);
  EXPECT_EQ(details.size(), static_cast<std::size_t>(kTickets));
  // Together the two sizes prove one fetch per ticket: a repeated fetch would give 101 and 100,
  // and a repeat in place of a missing ticket 100 and 99.
  EXPECT_EQ(std::set<std::string>(details.begin(), details.end()).size(),
            static_cast<std::size_t>(kTickets));
}

TEST_F(PipelineTest, ReusedDocumentChangesAsSoonAsARowDoes) {
  ASSERT_EQ(Send("GET", "/v1/tickets?whmcs=acme").status, 200);
  const HttpReply before = Send("GET", "/v1/tickets?whmcs=acme");
  ASSERT_THAT(before.body, HasSubstr("Message 42&lt;hr"));

  // Visits every row but alters only ticket 42, as ids end at 100 and no other message contains
  // "Message 42".
  db_.Exec(
      "UPDATE ticketlog SET response = replace(response::text, "
      "'Message 42', 'Edited 42')::json");
  const HttpReply edited = Send("GET", "/v1/tickets?whmcs=acme");
  EXPECT_THAT(edited.body, HasSubstr("Edited 42&lt;hr"));

  // The comma after the 7 keeps tickets 70 to 79 from matching.
  db_.Exec(
      "DELETE FROM ticketlog WHERE response::text LIKE '%\"ticketid\":7,%'");
  const HttpReply deleted = Send("GET", "/v1/tickets?whmcs=acme");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_THAT(sim_.RequestBodies(),
              ::testing::Contains(HasSubstr("ticketid=7")));
  // Ticket 7 was never edited, so fetching it again brings back the same text, while ticket 42
  // keeps its edited row.
  EXPECT_TRUE(deleted.body == edited.body);
}

}  // namespace
}  // namespace tf::testing

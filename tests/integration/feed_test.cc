// The feed request end to end: the real binary, a real PostgreSQL, the
// simulator, and real feed software reading what is served.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "tests/integration/harness.h"

namespace tf::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// Four tickets, three awaiting a reply: the first with two replies (one with
// markup, a line feed and an entity), the second without replies or a
// readable date, the third whose details the upstream refuses.
constexpr const char* kTickets = R"({"tickets": [
  {"id": "7", "tid": "AB-7", "userid": "3", "date": "2024-03-05 07:08:09",
   "subject": "Printer <on> fire & smoke", "status": "Awaiting Reply",
   "priority": "High", "flag": 0,
   "replies": [
     {"replyid": "0", "userid": "3", "name": "Alice", "email": "alice@example.com",
      "message": "Hello <script>alert(1)</script>\nline2 &amp; done", "rating": "0"},
     {"replyid": "41", "userid": "0", "name": "Bob Admin", "email": "",
      "message": "On it.", "admin": "Bob Admin"}]},
  {"id": 9, "tid": "AB-9", "date": "2024-03-05T07:08:09", "subject": "Second",
   "status": "Awaiting Reply", "priority": "Low", "replies": []},
  {"id": "11", "tid": "AB-11", "date": "2024-03-06 10:00:00.5", "subject": "Third",
   "status": "Awaiting Reply", "priority": "Medium", "fail_details": true},
  {"id": "13", "tid": "AB-13", "date": "2024-03-06 10:00:00", "subject": "Answered",
   "status": "Answered", "priority": "Low"}
]})";

// Registered as the backend in SetUp and spelled out again in ExpectedFeed, as the channel's link
// and as the start of each item's link; change both together.
constexpr const char* kBackend = "https://billing.example.com/admin";

// The whole document, compared byte for byte; only the channel's date varies. Ticket 13 is
// answered and has no item, and ticket 9's unreadable date leaves its item without a pubDate. A
// reply is escaped twice, for HTML and then for XML: "<script>" becomes "&lt;script&gt;" and then
// "&amp;lt;script&amp;gt;". An entity already in the message gets the XML step alone, so "&amp;"
// ends as "&amp;amp;".
std::string ExpectedFeed(const std::string& channel_date) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\" "
             "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\">\n"
             "  <channel>\n"
             "    <title>Active tickets for acme</title>\n"
             "    <link>https://billing.example.com/admin</link>\n"
             "    <description>All active tickets in acme "
             "currently</description>\n"
             "    <managingEditor>ticketfeed@localhost "
             "(ticketfeed)</managingEditor>\n"
             "    <pubDate>") +
         channel_date +
         "</pubDate>\n"
         "    <item>\n"
         "      <title>[Awaiting Reply] High -- Printer &lt;on&gt; fire &amp; "
         "smoke</title>\n"
         "      "
         "<link>https://billing.example.com/admin/"
         "supporttickets.php?action=view&amp;id=7</link>\n"
         "      <description>Name: Alice&lt;br &gt;Author: "
         "alice@example.com&lt;br &gt;&lt;hr "
         "&gt;Message:&lt;br &gt;Hello "
         "&amp;lt;script&amp;gt;alert(1)&amp;lt;/script&amp;gt;"
         "&#xA;line2 &amp;amp; done&lt;hr &gt;Name: Bob Admin&lt;br "
         "&gt;Author: &lt;br "
         "&gt;&lt;hr &gt;Message:&lt;br &gt;On it.&lt;hr &gt;</description>\n"
         "      <pubDate>Tue, 05 Mar 2024 07:08:09 +0000</pubDate>\n"
         "    </item>\n"
         "    <item>\n"
         "      <title>[Awaiting Reply] Low -- Second</title>\n"
         "      "
         "<link>https://billing.example.com/admin/"
         "supporttickets.php?action=view&amp;id=9</link>\n"
         "      <description></description>\n"
         "    </item>\n"
         "    <item>\n"
         "      <title>[Awaiting Reply] Medium -- Third</title>\n"
         "      "
         "<link>https://billing.example.com/admin/"
         "supporttickets.php?action=view&amp;id=11</link>\n"
         "      <description>Failed to fetch ticket details.&#xA;Error: Got "
         "error from "
         "upstream: Ticket details are not available</description>\n"
         "      <pubDate>Wed, 06 Mar 2024 10:00:00 +0000</pubDate>\n"
         "    </item>\n"
         "  </channel>\n"
         "</rss>";
}

// The parameters stand in alphabetical order and a space is sent as "+". The tests compare whole
// bodies, so a parameter added to the service's call has to be added here too.
std::string ListBody() {
  return "action=GetTickets&identifier=sim-id&limitnum=100&responsetype=json&"
         "secret=sim-secret&status=Awaiting+Reply";
}
// Same order and credentials as ListBody, without the limit and the status: TicketBody(7) ends in
// "ticketid=7".
std::string TicketBody(int id) {
  return "action=GetTicket&identifier=sim-id&responsetype=json&secret=sim-"
         "secret&"
         "ticketid=" +
         std::to_string(id);
}

// The stream is a temporary, so the file is flushed and closed before the path is returned and the
// simulator can read it complete. The name is fixed; each test writes the same contents over it.
fs::path WriteData() {
  const fs::path path = fs::temp_directory_path() / "tf_feed_tickets.json";
  std::ofstream(path) << kTickets;
  return path;
}

// GoogleTest builds a new fixture for each test, so the exact counts of log lines and rows below
// start from a service and tables that no other test has used.
class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpReply reply = Send("POST", "/v1/upstream",
                           Urlencode({{"whmcs", "acme"},
                                      {"endpoint", sim_.Endpoint()},
                                      {"backend", kBackend},
                                      {"identifier", "sim-id"},
                                      {"secret", "sim-secret"}}),
                           {"Content-Type: application/x-www-form-urlencoded"});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // upstream.
    ASSERT_EQ(reply.status, 201) << reply.body;
    // Forgets what the simulator recorded during registration, so that the first body a test sees
    // belongs to its own feed request.
    sim_.Clear();
  }
  // The newest requestlog row's time as the feed writes it (the service runs
  // in UTC).
  std::string RowDate() {
    // Seconds are the finest unit written, as in the feed, and the quoted +0000 is literal text.
    // It matches because the service runs with TZ=UTC; another zone there would break the
    // comparison with ExpectedFeed.
    return db_.Scalar(
        "SELECT to_char(max(lastupdated) AT TIME ZONE 'UTC', "
        "'Dy, DD Mon YYYY HH24:MI:SS \"+0000\"') FROM requestlog");
  }
  // Whether the last feed request asked the upstream for the ticket list.
  bool AskedForList() {
    // Looks through everything recorded since the last Clear(), so a caller clears before the
    // request it asks about. GetTicket calls do not count, as the whole body has to match.
    for (const auto& body : sim_.RequestBodies()) {
      if (body == ListBody()) return true;
    }
    return false;
  }
  // Sets requestlog to one row of acme stored `age` ago (SQL interval; NULL
  // for none).
  void OneRowAged(const std::string& age) {
    // An empty table makes the next request miss the cache and store a row through the service
    // itself, so the row holds a response the service can decode and only its age is artificial.
    db_.Exec("DELETE FROM requestlog");
    ASSERT_EQ(Send("GET", "/v1/tickets?whmcs=acme").status, 200);
    // NULL has to go in bare, since it is not an interval. A negative age lies in the future: "-3
    // minutes" gives now() plus three minutes. Without a WHERE clause this dates the rows of all
    // servers, so rows that need another time are inserted after this helper has run.
    db_.Exec("UPDATE requestlog SET lastupdated = " +
             (age == "NULL" ? std::string("NULL")
                            : "now() - interval '" + age + "'"));
    // The request above asked for the list as well; without this, AskedForList would be true
    // whatever the caller's request did.
    sim_.Clear();
  }

  // Members are built in this order and destroyed in reverse. The data file is written before the
  // simulator starts, and the service, which needs the database's connection string, comes last
  // and is gone before the database is.
  Simulator sim_{"sim-id", "sim-secret", WriteData().string()};
  TestDatabase db_;
  Service service_{
      {"DBSTRING='" + db_.dbstring() + "'\n", {{"TZ", "UTC"}}, true}};
};

TEST_F(FeedTest, FetchesThenServesFromCache) {
  HttpReply first = Send("GET", "/v1/tickets?whmcs=acme");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Header("Content-Type"), "application/rss+xml");
  EXPECT_EQ(first.Header("Content-Length"), std::to_string(first.body.size()));
  // The list first; the details are asked concurrently, so in any order.
  const std::vector<std::string> asked = sim_.RequestBodies();
  // Stops here on an empty list, for which front() and begin() + 1 below would be undefined.
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), ListBody());
  EXPECT_THAT(std::vector<std::string>(asked.begin() + 1, asked.end()),
              ::testing::UnorderedElementsAre(TicketBody(7), TicketBody(9),
                                              TicketBody(11)));
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM requestlog WHERE server = 'acme'"),
            "1");
  EXPECT_EQ(
      db_.Scalar(
          "SELECT string_agg(response::jsonb->>'ticketid', ',' ORDER BY 1) "
          "FROM ticketlog WHERE server = 'acme'"),
      "7,9");
  // The channel is dated now on a fresh fetch.
  std::smatch date;
  // The clock's time cannot be known beforehand, so it is taken from the reply and put into the
  // expected text. The search finds the first pubDate, which is the channel's, as that precedes
  // the items.
  ASSERT_TRUE(std::regex_search(first.body, date,
                                std::regex("<pubDate>([^<]*)</pubDate>")));
  EXPECT_EQ(first.body, ExpectedFeed(date[1]));

  const std::string err = service_.Stderr();
  EXPECT_EQ(LinesWith(err, "DEBUG GetTickets handler whmcs=acme nocache=false")
                .size(),
            1u);
  EXPECT_EQ(
      LinesWith(err, "INFO Running callback GetTickets whmcs=acme").size(), 1u);
  EXPECT_EQ(
      LinesWith(err,
                "DEBUG DB does not have cached response. Requesting server.")
          .size(),
      1u);
  EXPECT_EQ(LinesWith(err, "INFO Cached response in db").size(), 1u);
  // One miss for each of the tickets 7, 9 and 11, whose details were looked up before the upstream
  // was asked.
  EXPECT_EQ(
      LinesWith(
          err,
          "INFO Unable to read form ticket cache. Requesting upstream server "
          "error=\"no rows in result set\"")
          .size(),
      3u);
  EXPECT_EQ(LinesWith(err,
                      "ERROR Upstream server error message=\"Ticket details "
                      "are not available\"")
                .size(),
            1u);

  // Within five minutes: no list call, cached details for 7 and 9, the
  // failure of 11 repeated for a minute without a call, and the channel
  // carries the stored row's time.
  sim_.Clear();
  HttpReply second = Send("GET", "/v1/tickets?whmcs=acme");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(sim_.RequestBodies(), std::vector<std::string>{});
  // Now the date is known beforehand: it has to be the stored row's, so this comparison checks the
  // date too.
  EXPECT_EQ(second.body, ExpectedFeed(RowDate()));
  // The log runs on from the service's start, so a count of one also shows that the first request
  // did not claim a cached response.
  EXPECT_EQ(
      LinesWith(service_.Stderr(), "INFO DB has cached response. lastupdated=")
          .size(),
      1u);
  // Still tickets 7 and 9: the refused details of ticket 11 are not written to the table, even
  // after a second request.
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM ticketlog"), "2");
}

// A row is fresh while its time is less than five minutes from now in either direction: 4:59 old
// and three minutes ahead are served, five minutes old and six minutes ahead are not. The exact
// five minutes is stale because some time passes between the UPDATE and the request. The 4:59 case
// leaves one second for its request to arrive.
TEST_F(FeedTest, FreshnessBoundary) {
  struct Case {
    const char* age;
    bool asks_upstream;
  } cases[] = {
      {"4 minutes 59 seconds", false},
      {"5 minutes", true},
      {"-3 minutes", false},
      {"-6 minutes", true},
      {"1 second", false},
      {"3 days", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age);
    OneRowAged(c.age);
    ASSERT_EQ(Send("GET", "/v1/tickets?whmcs=acme").status, 200);
    EXPECT_EQ(AskedForList(), c.asks_upstream);
    // One row either way: a fresh row is kept, a stale one is replaced by the new answer.
    EXPECT_EQ(db_.Scalar("SELECT count(*) FROM requestlog"), "1");
  }
  // Three of the six cases are stale: "5 minutes", "-6 minutes" and "3 days". The refills inside
  // OneRowAged find an empty table and add no such line.
  EXPECT_EQ(LinesWith(service_.Stderr(),
                      "INFO Cleared cached responses rowsAffected=1")
                .size(),
            3u);
  EXPECT_EQ(
      LinesWith(service_.Stderr(),
                "INFO Clearing cache responses table=requestlog server=acme")
          .size(),
      3u);
}

TEST_F(FeedTest, StaleRowClearsOnlyThatUpstream) {
  OneRowAged("10 minutes");
  // Has to follow OneRowAged, which deletes and re-dates the rows of all servers.
  db_.Exec("INSERT INTO requestlog (server, response) VALUES ('other', '{}')");
  db_.Exec(
      "INSERT INTO requestlog (server, response, lastupdated) "
      "VALUES ('acme', '{}', now() - interval '20 minutes')");
  ASSERT_EQ(Send("GET", "/v1/tickets?whmcs=acme").status, 200);
  EXPECT_TRUE(AskedForList());
  // Both rows of acme, 10 and 20 minutes old, go in one clearing; the row of the other server is
  // not counted.
  EXPECT_EQ(LinesWith(service_.Stderr(),
                      "INFO Cleared cached responses rowsAffected=2")
                .size(),
            1u);
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM requestlog WHERE server = 'acme'"),
            "1");
  EXPECT_EQ(
      db_.Scalar("SELECT count(*) FROM requestlog WHERE server = 'other'"),
      "1");
  // Shows that the one row left is the new answer and not a survivor of the two old ones.
  EXPECT_EQ(
      db_.Scalar("SELECT count(*) FROM requestlog WHERE server = 'acme' AND "
                 "lastupdated > now() - interval '1 minute'"),
      "1");
}

TEST_F(FeedTest, NullTimeIsStale) {
  // The column is declared NOT NULL, so the UPDATE in OneRowAged would fail without this.
  db_.Exec("ALTER TABLE requestlog ALTER COLUMN lastupdated DROP NOT NULL");
  OneRowAged("NULL");
  ASSERT_EQ(Send("GET", "/v1/tickets?whmcs=acme").status, 200);
  EXPECT_TRUE(AskedForList());
}

TEST_F(FeedTest, DisallowCacheSkipsTheLookup) {
  ASSERT_EQ(Send("GET", "/v1/tickets?whmcs=acme").status, 200);
  sim_.Clear();
  // Even the value 0 turns the lookup off. The row stored a moment ago is fresh, so only the
  // parameter can cause the list call expected below.
  ASSERT_EQ(Send("GET", "/v1/tickets?whmcs=acme&disallowcache=0").status, 200);
  EXPECT_TRUE(AskedForList());
  // Mended: the new row replaces the older one instead of piling up.
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM requestlog"), "1");
  EXPECT_EQ(LinesWith(service_.Stderr(),
                      "DEBUG GetTickets handler whmcs=acme nocache=true")
                .size(),
            1u);
}

TEST_F(FeedTest, UndecodableFreshRowFallsBackToUpstream) {
  ASSERT_EQ(Send("GET", "/v1/tickets?whmcs=acme").status, 200);
  // Well-formed JSON that the service cannot decode as a ticket list. The row's time stays as it
  // was, so the row passes the freshness check and fails only at decoding.
  db_.Exec(
      R"(UPDATE requestlog SET response = '{"result":"success","tickets":[]}')");
  sim_.Clear();
  HttpReply reply = Send("GET", "/v1/tickets?whmcs=acme");
  ASSERT_EQ(reply.status, 200);
  EXPECT_THAT(reply.body, HasSubstr("id=7</link>"));
  EXPECT_TRUE(AskedForList());
  // Mended: the fresh answer replaces the undecodable row.
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM requestlog"), "1");
  EXPECT_EQ(LinesWith(service_.Stderr(),
                      "ERROR unable to unmarshal db response error=")
                .size(),
            1u);
}

TEST_F(FeedTest, UpstreamDownIs500AndStoresNothing) {
  // Changed in the table, since registering calls the upstream and would refuse a dead one. The
  // service picks up the new endpoint without a restart.
  db_.Exec(
      "UPDATE upstream SET endpoint = 'http://127.0.0.1:1/includes/api.php'");
  HttpReply reply = Send("GET", "/v1/tickets?whmcs=acme");
  EXPECT_EQ(reply.status, 500);
  EXPECT_THAT(reply.body, StartsWith("Upstream server failed "));
  EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM requestlog"), "0");
  EXPECT_EQ(LinesWith(service_.Stderr(), "ERROR Upstream server failed. error=")
                .size(),
            1u);
}

TEST_F(FeedTest, FailingStoreStillServesTheFeed) {
  // With this rule the INSERT succeeds but stores nothing, so the failure shows only in the count
  // of affected rows, not as an SQL error.
  db_.Exec("CREATE RULE swallow AS ON INSERT TO requestlog DO INSTEAD NOTHING");
  HttpReply reply = Send("GET", "/v1/tickets?whmcs=acme");
  EXPECT_EQ(reply.status, 200);
  EXPECT_THAT(reply.body, HasSubstr("<title>Active tickets for acme</title>"));
  EXPECT_EQ(LinesWith(service_.Stderr(),
                      "ERROR Error while updating API response in database "
                      "error=\"Invalid number of rows affected (0)\"")
                .size(),
            1u);
}

// Mended: the first statement of a feed reads the cache tables with the
// upstream, and a cache table it could not read failed the request. A
// failing cache never does: the upstream is read alone and asked for the
// feed, and the failure is logged.
TEST_F(FeedTest, UnreadableCacheTableStillServesTheFeed) {
  ASSERT_EQ(Send("GET", "/v1/tickets?whmcs=acme").status, 200);
  db_.Exec("ALTER TABLE requestlog RENAME TO gone");
  sim_.Clear();
  HttpReply reply = Send("GET", "/v1/tickets?whmcs=acme");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_THAT(reply.body, HasSubstr("id=7</link>"));
  EXPECT_TRUE(AskedForList());
  // The log puts the error in quotes and escapes the quotes inside it, hence the backslashes
  // around the table's name.
  EXPECT_EQ(LinesWith(service_.Stderr(),
                      "ERROR Unable to read cached ticket list server=acme "
                      "error=\"relation \\\"requestlog\\\" does not exist\"")
                .size(),
            1u);
}

TEST_F(FeedTest, RealFeedSoftwareReadsIt) {
  const fs::path dir = fs::temp_directory_path() / "tf_feed_readers";
  // A failed ASSERT below returns before the final cleanup. A cache.db left by such a run would
  // hold items already read and upset the unread count.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string url = "http://localhost:8080/v1/tickets?whmcs=acme";

  // A feed library: no parse problem, and the items as we meant them.
  std::ofstream(dir / "read.py") << R"(import sys, feedparser, calendar
d = feedparser.parse(sys.argv[1])
print("bozo", int(d.bozo))
print("title", d.feed.title)
for e in d.entries:
    date = calendar.timegm(e.published_parsed) if e.get("published_parsed") else "-"
    print("entry", e.title, "|", e.link, "|", date)
print("summary0", d.entries[0].summary)
)";
  // Debian's interpreter, which has Debian's feedparser.
  Process feedparser({"/usr/bin/python3", (dir / "read.py").string(), url},
                     dir);
  ASSERT_EQ(feedparser.Wait(), 0) << feedparser.Stderr();
  const std::string parsed = feedparser.Stdout();
  // feedparser sets bozo when the XML is not well formed.
  EXPECT_THAT(parsed, HasSubstr("bozo 0\n"));
  EXPECT_THAT(parsed, HasSubstr("title Active tickets for acme\n"));
  // 1709622489 is 2024-03-05 07:08:09 UTC, the ticket's own date. The link has a plain "&" again,
  // as the parser has undone the XML escaping.
  EXPECT_THAT(
      parsed,
      HasSubstr("entry [Awaiting Reply] High -- Printer <on> fire & smoke | "
                "https://billing.example.com/admin/supporttickets.php?action="
                "view&id=7 | 1709622489\n"));
  EXPECT_THAT(
      parsed,
      HasSubstr("entry [Awaiting Reply] Low -- Second | "
                "https://billing.example.com/admin/supporttickets.php?action="
                "view&id=9 | -\n"));
  // 1709719200 is 2024-03-06 10:00:00 UTC; the half second in the ticket's date is dropped.
  EXPECT_THAT(
      parsed,
      HasSubstr("entry [Awaiting Reply] Medium -- Third | "
                "https://billing.example.com/admin/supporttickets.php?action="
                "view&id=11 | 1709719200\n"));
  // The reply's markup arrives as text, not as a script.
  EXPECT_THAT(parsed, HasSubstr("Hello &lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_THAT(parsed, HasSubstr("Author: alice@example.com"));

  // A feed reader, unattended; its cache shows what it read.
  std::ofstream(dir / "urls") << url << "\n";
  // An empty configuration, and HOME set to this directory below, keep the settings of whoever
  // runs the test out of it.
  std::ofstream(dir / "config") << "";
  Process newsboat(
      {"newsboat", "-u", (dir / "urls").string(), "-C",
       (dir / "config").string(), "-c", (dir / "cache.db").string(), "-x",
       "reload", "print-unread"},
      dir, {{"HOME", dir.string()}});
  ASSERT_EQ(newsboat.Wait(std::chrono::seconds(60)), 0) << newsboat.Stderr();
  EXPECT_THAT(newsboat.Stdout(), StartsWith("3 unread"));
  // Reads the reader's cache directly; sqlite3 separates the columns with "|" by default.
  Process sqlite({"sqlite3", (dir / "cache.db").string(),
                  "SELECT title, url, pubDate FROM rss_item ORDER BY url"},
                 dir);
  ASSERT_EQ(sqlite.Wait(), 0) << sqlite.Stderr();
  const std::string rows = sqlite.Stdout();
  EXPECT_THAT(
      rows,
      HasSubstr("[Awaiting Reply] Medium -- Third|"
                "https://billing.example.com/admin/supporttickets.php?action="
                "view&id=11|1709719200\n"));
  EXPECT_THAT(
      rows,
      HasSubstr("[Awaiting Reply] High -- Printer <on> fire & smoke|"
                "https://billing.example.com/admin/supporttickets.php?action="
                "view&id=7|1709622489\n"));
  // Ends at the separator, so whatever date the reader stored for the undated ticket is left open.
  EXPECT_THAT(
      rows,
      HasSubstr("[Awaiting Reply] Low -- Second|"
                "https://billing.example.com/admin/supporttickets.php?action="
                "view&id=9|"));
  // The pattern matches addresses that end in id=7, which is ticket 7 alone.
  Process content({"sqlite3", (dir / "cache.db").string(),
                   "SELECT content FROM rss_item WHERE url LIKE '%id=7'"},
                  dir);
  ASSERT_EQ(content.Wait(), 0);
  EXPECT_THAT(content.Stdout(), HasSubstr("Author: alice@example.com"));
  EXPECT_THAT(content.Stdout(), HasSubstr("&lt;script&gt;"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tf::testing

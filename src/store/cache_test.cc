// The response cache: the freshness rule on its own, and the cache statements
// against a real PostgreSQL, each test in a schema of its own with
// db/schema.sql applied.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "db/pool.h"
#include "feed/pipeline.h"
#include "log/log.h"
#include "store/feed_store.h"
#include "store/test_schema.h"
#include "whmcs/records.h"
#include "whmcs/server.h"

namespace tf::store {
namespace {

using test::Rows;

// Times in these tests are Unix nanoseconds in a signed 64-bit integer, so the two limits below
// serve to push a subtraction of times out of range.
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(IsFreshTest, FreshForLessThanFiveMinutesEitherWay) {
  constexpr std::int64_t kNow = 1'700'000'000 * kSecond;
  struct Case {
    std::string name;
    std::int64_t now;
    std::optional<std::int64_t> lastupdated;
    bool fresh;
  } cases[] = {
      {"same instant", kNow, kNow, true},
      {"4m59s old", kNow, kNow - 4 * kMinute - 59 * kSecond, true},
      {"1ns short of 5m old", kNow, kNow - 5 * kMinute + 1, true},
      {"exactly 5m old", kNow, kNow - 5 * kMinute, false},
      {"6m old", kNow, kNow - 6 * kMinute, false},
      {"3m ahead", kNow, kNow + 3 * kMinute, true},
      {"1ns short of 5m ahead", kNow, kNow + 5 * kMinute - 1, true},
      {"exactly 5m ahead", kNow, kNow + 5 * kMinute, false},
      {"6m ahead", kNow, kNow + 6 * kMinute, false},
      {"missing", kNow, std::nullopt, false},
      {"missing, clock at the epoch", 0, std::nullopt, false},
      {"missing, clock at the earliest", kMin, std::nullopt, false},
      {"difference above range", kMax, kMin, false},
      {"difference below range", kMin, kMax, false},
      {"most negative difference", -1, kMax, false},
      {"both at the top", kMax, kMax, true},
      {"both at the bottom", kMin, kMin, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps a missing time missing instead of turning it into some instant, which is what the
    // "missing" cases depend on.
    const std::optional<Time> lastupdated =
        c.lastupdated ? std::optional(InUtc(*c.lastupdated)) : std::nullopt;
    EXPECT_EQ(feed::IsFresh(Time{c.now, 0}, lastupdated), c.fresh);
    // The zone the clock is shown in changes nothing.
    EXPECT_EQ(feed::IsFresh(Time{c.now, 3600}, lastupdated), c.fresh);
  }
}

// Fixture for the tests that need a database. The tests work through the inherited pool_ and send
// their own statements with Sql, so they can set up and inspect rows without going through the
// code under test.
class CacheTest : public test::SchemaTest {
 protected:
  CacheTest() : SchemaTest("tf_cache") {}

  // Replaces a cache table by one whose columns have the given types.
  void RecreateTable(std::string_view table, std::string_view response_type,
                     std::string_view lastupdated_type) {
    // Dropping the table drops its indexes too, so the new one has no expression index. Tests that
    // insert without a column list rely on the order server, response, lastupdated. The default of
    // now() matters as well: StoreServerResponse names only the first two columns, and without it
    // the stored rows would have no time.
    Sql(fmt::format("DROP TABLE {}", table));
    Sql(
        fmt::format("CREATE TABLE {} (server text, response {}, "
                    "lastupdated {} DEFAULT now())",
                    table, response_type, lastupdated_type));
  }
};

// 2024-03-05T07:08:09Z in Unix nanoseconds.
std::int64_t March5() {
  // Whole days since the epoch become seconds, then 7 h 8 min 9 s adds 25,689 seconds, and the sum
  // is scaled to nanoseconds.
  return (DaysFromCivil(2024, 3, 5) * 86400 + 7 * 3600 + 8 * 60 + 9) * kSecond;
}

// Builds a record whose contents follow from the id, so that two tickets never compare equal by
// accident: id 5 gives the Tid "TID-5" and the reply ids "50" and "51". The first reply is mostly
// filled and the second leaves Userid, Name and Email unset, so a round trip through the cache
// covers both set and default members.
whmcs::GetTicketResponse Ticket(std::int64_t id, std::string subject) {
  whmcs::GetTicketResponse t;
  t.Result = "success";
  t.Ticketid = id;
  t.Tid = "TID-" + std::to_string(id);
  t.Subject = std::move(subject);
  t.Status = "Open";
  whmcs::GetTicketReply first, second;
  first.Replyid = std::to_string(id * 10);
  first.Userid = 7;
  first.Name = "Jo";
  first.Email = "jo@example.com";
  first.Message = "first <b>reply</b> of " + std::to_string(id);
  second.Replyid = std::to_string(id * 10 + 1);
  second.Message = "second";
  second.Admin = "Staff";
  t.Replies.Reply = std::vector<whmcs::GetTicketReply>{first, second};
  return t;
}

// Sets the name alone; the cache rows are told apart by that name and the ticket id, so the other
// members can keep their defaults.
Server Named(std::string name) {
  Server srv;
  srv.Name = std::move(name);
  return srv;
}

// Uses EXPECT because an ASSERT macro can only be used in a function returning void. After a
// failed encoding the test goes on with an empty string.
std::string Encoded(const whmcs::GetTicketResponse& t) {
  auto doc = whmcs::EncodeJson(t);
  EXPECT_TRUE(doc.has_value());
  return doc.value_or("");
}

TEST_F(CacheTest, TicketListLookupJudgesTheNewestRowByItsAge) {
  // The number 1e2 shows whether the document comes back as the text that was stored: a rewrite
  // such as jsonb's would give 100.
  const std::string kDoc =
      R"({"result":"success","tickets":{"ticket":[]},"n":1e2})";
  // The row of "other" is the newest in the table and the first "acme" row is the oldest. Only a
  // lookup that filters by server and then takes the latest time finds the middle one.
  Sql("INSERT INTO requestlog (server, response, lastupdated) VALUES "
      "('acme', '{\"old\":true}', '2024-03-05 07:00:00+00'), "
      "('acme', $1, '2024-03-05 07:08:09+00'), "
      "('other', '{}', '2024-03-05 07:10:00+00')",
      {kDoc});
  struct Case {
    std::string name;
    // The stored row stays at 07:08:09 and the clock passed to the lookup moves instead: 07:13:08
    // is still fresh, 07:13:09 is not. No case depends on how long the test takes.
    std::int64_t now;
    bool fresh;
  } cases[] = {
      {"4m59s old", March5() + 4 * kMinute + 59 * kSecond, true},
      {"exactly 5m old", March5() + 5 * kMinute, false},
      {"3m ahead", March5() - 3 * kMinute, true},
      {"6m ahead", March5() - 6 * kMinute, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LookupTicketList(*pool_, "acme", Time{c.now, 0});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->response, kDoc);
    EXPECT_EQ(got->lastupdated, InLocalZone(March5()));
    EXPECT_EQ(got->fresh, c.fresh);
  }
  // Server names match exactly, so a different case is a different upstream and finds nothing.
  EXPECT_FALSE(LookupTicketList(*pool_, "ACME", Time{March5(), 0}).has_value());
  EXPECT_FALSE(
      LookupTicketList(*pool_, "nobody", Time{March5(), 0}).has_value());
  // Looking up never deletes.
  EXPECT_EQ(Sql("SELECT count(*)::text FROM requestlog"), Rows{{"3"}});
}

// The lookup must cope with tables whose column types differ. The type of lastupdated decides the
// zone of the time returned: UTC for timestamp, local for timestamptz. NULL and both infinities
// give no time and are never fresh, yet the document itself is still returned.
TEST_F(CacheTest, TicketListLookupReadsEveryColumnType) {
  struct Case {
    std::string response_type;
    std::string lastupdated_type;
    std::string stored_time;  // SQL literal; NULL allowed
    std::string doc;
    std::string want_doc;  // jsonb rewrites the document
    std::optional<Time> want_time;
    bool fresh;
  } cases[] = {
      {"json", "timestamptz", "'2024-03-05 08:08:09+01'", R"({"b":1,"a":2})",
       R"({"b":1,"a":2})", InLocalZone(March5()), true},
      {"text", "timestamp", "'2024-03-05 07:08:09'", R"({"b":1,"a":2})",
       R"({"b":1,"a":2})", InUtc(March5()), true},
      {"jsonb", "timestamptz", "'2024-03-05 07:08:09+00'", R"({"b":1,"a":2})",
       R"({"a": 2, "b": 1})", InLocalZone(March5()), true},
      {"varchar", "timestamptz", "NULL", "{}", "{}", std::nullopt, false},
      {"json", "timestamp", "'infinity'", "{}", "{}", std::nullopt, false},
      {"json", "timestamptz", "'-infinity'", "{}", "{}", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response_type + " " + c.lastupdated_type + " " +
                 c.stored_time);
    RecreateTable("requestlog", c.response_type, c.lastupdated_type);
    // The time is pasted into the statement because it is SQL source, which may be the keyword
    // NULL; the document is bound as $1 and needs no quoting.
    Sql(fmt::format("INSERT INTO requestlog VALUES ('acme', $1, {})",
                    c.stored_time),
        {c.doc});
    // One minute after the stored instant, so every row with a usable time is fresh. '08:08:09+01'
    // is the same instant as 07:08:09 UTC.
    auto got = LookupTicketList(*pool_, "acme", Time{March5() + kMinute, 0});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->response, c.want_doc);
    EXPECT_EQ(got->lastupdated, c.want_time);
    EXPECT_EQ(got->fresh, c.fresh);
  }
}

// The feed handler serves as if nothing were cached; the log says why.
TEST_F(CacheTest, TicketListLookupFailureIsAbsentAndLogged) {
  Sql("DROP TABLE requestlog");
  // Empties the captured log, so that the comparison below sees only what the lookup writes.
  TakeLog();
  EXPECT_FALSE(LookupTicketList(*pool_, "acme", Now()).has_value());
  EXPECT_EQ(TakeLog(),
            std::vector<std::string>{
                Line(log::Level::kError, "Unable to read cached ticket list",
                     {{"server", "acme"},
                      {"error", "relation \"requestlog\" does not exist"}})});
}

TEST_F(CacheTest, StoreServerResponseWritesTheEncodedRecord) {
  whmcs::GetTicketsResponse list;
  list.Result = "success";
  whmcs::GetTicketsTicket row;
  row.Id = 5;
  row.Tid = "ABC-5";
  row.Subject = "Printer <on> fire";
  list.Tickets.Ticket = std::vector<whmcs::GetTicketsTicket>{row};
  // The expected text comes from the same encoder the store uses, so the test checks that the row
  // holds that document unchanged, not how the encoder spells it.
  auto list_doc = whmcs::EncodeJson(list);
  ASSERT_TRUE(list_doc.has_value());
  const auto ticket = Ticket(5, "Help");

  ASSERT_TRUE(StoreServerResponse(*pool_, list, "acme", CacheTable::kRequestLog)
                  .has_value());
  ASSERT_TRUE(
      StoreServerResponse(*pool_, ticket, "acme", CacheTable::kTicketLog)
          .has_value());
  // The insert does not name lastupdated, so a time within the last minute shows that the column
  // default filled it in.
  EXPECT_EQ(Sql("SELECT server, response::text, "
                "(now() - lastupdated < interval '1 minute')::text "
                "FROM requestlog"),
            (Rows{{"acme", *list_doc, "true"}}));
  EXPECT_EQ(Sql("SELECT server, response::text FROM ticketlog"),
            (Rows{{"acme", Encoded(ticket)}}));
  EXPECT_EQ(TakeLog(), std::vector<std::string>{});
}

TEST_F(CacheTest, StoreServerResponseChecksTheRowCount) {
  // The same ticket record takes two routes: into requestlog it is a single insert, into ticketlog
  // it is a delete and an insert in one transaction.
  struct Case {
    CacheTable table;
  } cases[] = {{CacheTable::kRequestLog}, {CacheTable::kTicketLog}};
  const auto ticket = Ticket(5, "Help");
  for (const Case& c : cases) {
    const std::string table(TableName(c.table));
    SCOPED_TRACE(table);
    Sql(fmt::format("INSERT INTO {} (server, response) VALUES ('acme', $1)",
                    table),
        {Encoded(ticket)});
    // With this rule PostgreSQL accepts the insert but writes nothing and reports 0 rows. The
    // statement therefore succeeds, and only the check of the row count can notice.
    Sql(fmt::format("CREATE RULE swallow AS ON INSERT TO {} DO INSTEAD NOTHING",
                    table));
    // For ticketlog the older row has already been deleted when the insert comes up short. The
    // count of 1 below holds only because the transaction ends without a commit and the delete is
    // undone.
    auto st = StoreServerResponse(*pool_, ticket, "acme", c.table);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "Invalid number of rows affected (0)");
    // A refused store leaves the rows it found.
    EXPECT_EQ(Sql(fmt::format("SELECT count(*)::text FROM {}", table)),
              Rows{{"1"}});
  }
}

TEST_F(CacheTest, StoreServerResponseGivesTheDatabaseError) {
  Sql("DROP TABLE requestlog");
  Sql("DROP TABLE ticketlog");
  const auto ticket = Ticket(5, "Help");
  // The failing statement differs: for requestlog it is the insert, for ticketlog the delete that
  // runs before it. The caller gets the database's message either way.
  for (CacheTable table : {CacheTable::kRequestLog, CacheTable::kTicketLog}) {
    SCOPED_TRACE(TableName(table));
    auto st = StoreServerResponse(*pool_, ticket, "acme", table);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message,
              fmt::format("relation \"{}\" does not exist", TableName(table)));
  }
}

// Each store of a ticket replaces the older rows of that ticket, so the
// table holds one row per ticket and upstream.
TEST_F(CacheTest, TicketLogKeepsOneRowPerTicket) {
  // Ids 5 and 50 share a leading digit, so a match on part of the id would remove the wrong row.
  const auto t5 = Ticket(5, "first"), t5b = Ticket(5, "second"),
             t6 = Ticket(6, "six"), t50 = Ticket(50, "fifty");
  // Six stores leave four rows. The fifth replaces ticket 5 of "acme" but not that of "other", and
  // the sixth stores an identical record again, which must not add a row.
  struct Step {
    const whmcs::GetTicketResponse* ticket;
    std::string server;
  } steps[] = {{&t5, "acme"},  {&t6, "acme"},  {&t50, "acme"},
               {&t5, "other"}, {&t5b, "acme"}, {&t5b, "acme"}};
  for (const Step& s : steps) {
    ASSERT_TRUE(
        StoreServerResponse(*pool_, *s.ticket, s.server, CacheTable::kTicketLog)
            .has_value());
  }
  // The "C" collation compares bytes, so the expected order does not depend on the locale of the
  // test database.
  EXPECT_EQ(Sql("SELECT server, response::text FROM ticketlog "
                "ORDER BY server COLLATE \"C\", response::text COLLATE \"C\""),
            (Rows{{"acme", Encoded(t5b)},
                  {"acme", Encoded(t50)},
                  {"acme", Encoded(t6)},
                  {"other", Encoded(t5)}}));
}

TEST_F(CacheTest, ClearServerResponsesDeletesOneUpstreamsRows) {
  for (std::string_view table : {"requestlog", "ticketlog"}) {
    // The doubled braces are fmt's escape for one pair, so each row stores an empty JSON object.
    // "acme" gets a new row and a day-old one because clearing ignores age, and "Acme" must
    // survive because names are case-sensitive.
    Sql(
        fmt::format("INSERT INTO {} (server, response, lastupdated) VALUES "
                    "('acme', '{{}}', now()), "
                    "('acme', '{{}}', now() - interval '1 day'), "
                    "('Acme', '{{}}', now()), ('other', '{{}}', now())",
                    table));
  }
  // The cases run in order on the same tables. The first removes both "acme" rows, so the second
  // finds none and must still succeed, with a count of 0.
  struct Case {
    CacheTable table;
    std::string server;
    std::int64_t deleted;
    Rows left;  // servers of the table's remaining rows
  } cases[] = {
      {CacheTable::kRequestLog, "acme", 2, {{"Acme,other"}}},
      {CacheTable::kRequestLog, "acme", 0, {{"Acme,other"}}},
      {CacheTable::kRequestLog, "nobody", 0, {{"Acme,other"}}},
      {CacheTable::kTicketLog, "other", 1, {{"Acme,acme,acme"}}},
  };
  for (const Case& c : cases) {
    const std::string table(TableName(c.table));
    SCOPED_TRACE(table + " " + c.server);
    auto got = ClearServerResponses(*pool_, c.server, c.table);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.deleted);
    EXPECT_EQ(TakeLog(), std::vector<std::string>{
                             Line(log::Level::kInfo, "Clearing cache responses",
                                  {{"table", table}, {"server", c.server}})});
    // Joins the remaining servers into a single row. In byte order capitals sort first, hence
    // "Acme" before "other".
    EXPECT_EQ(Sql(fmt::format("SELECT string_agg(server, ',' ORDER BY server "
                              "COLLATE \"C\") FROM {}",
                              table)),
              c.left);
  }
}

// The Info line comes before the statement runs, so it is written also when
// the database cannot be reached.
TEST_F(CacheTest, ClearServerResponsesLogsBeforeFailing) {
  // Creating the pool succeeds without a server; the failure shows only when a connection is
  // acquired. A host that starts with a slash is a socket directory, and the schema name in it
  // keeps the path particular to this test.
  auto down =
      db::Pool::Create("host=/tmp/tf-no-server-" + schema_ + " dbname=x");
  ASSERT_TRUE(down.has_value()) << down.error().message;
  // Fetches the connection error once, so the test can require the same text from
  // ClearServerResponses without spelling out a message that depends on the client library.
  auto acquire = (*down)->Acquire();
  ASSERT_FALSE(acquire.has_value());
  TakeLog();

  auto got = ClearServerResponses(**down, "acme", CacheTable::kRequestLog);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, acquire.error().message);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{Line(
                           log::Level::kInfo, "Clearing cache responses",
                           {{"table", "requestlog"}, {"server", "acme"}})});
}

TEST_F(CacheTest, CachedTicketIsTheNewestRowOfThatVeryTicket) {
  const Server acme = Named("acme");
  const Server other = Named("other");
  auto t5 = Ticket(5, "five"), t6 = Ticket(6, "six");
  t6.Result = "error";  // the cache does not judge the record
  auto old5 = Ticket(5, "older five");
  ASSERT_TRUE(StoreServerResponse(*pool_, t5, "acme", CacheTable::kTicketLog)
                  .has_value());
  ASSERT_TRUE(StoreServerResponse(*pool_, t6, "acme", CacheTable::kTicketLog)
                  .has_value());
  // Rows written by other means (or before pruning existed) may pile up.
  Sql("INSERT INTO ticketlog (server, response, lastupdated) "
      "VALUES ('acme', $1, now() - interval '1 minute')",
      {Encoded(old5)});
  // Id 56 contains both 5 and 6, so it would turn up if ids were matched as substrings. The older
  // row of ticket 5 above was inserted after the newer one, so the newest must be chosen by time
  // and not by order of insertion.
  Sql("INSERT INTO ticketlog (server, response) VALUES ('acme', $1)",
      {Encoded(Ticket(56, "fifty-six"))});

  // A hit needs both the id and the server to match: ticket 5 exists for "acme" but not for
  // "other". Ids 0 and -5 get no special treatment and are simply not found.
  struct Case {
    std::int64_t id;
    const Server* srv;
    std::optional<whmcs::GetTicketResponse> want;  // nullopt: no row
  } cases[] = {
      {5, &acme, t5},           {6, &acme, t6},
      {7, &acme, std::nullopt}, {5, &other, std::nullopt},
      {0, &acme, std::nullopt}, {-5, &acme, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} of {}", c.id, c.srv->Name));
    auto got = GetCachedTicket(*pool_, c.id, *c.srv);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // A ticket without a row has its own message, different from the one for a row that is too
      // old.
      EXPECT_EQ(got.error().message, "no rows in result set");
    }
  }
  EXPECT_EQ(TakeLog(), std::vector<std::string>{});
}

TEST_F(CacheTest, CachedTicketStaleOrUndecodable) {
  const Server acme = Named("acme");
  // Valid JSON the record rules reject: an integer member given as a boolean.
  const std::string kBad = R"({"result":"success","ticketid":8,"deptid":true})";
  // Decodes the bad document directly to learn the error text that the lookup is expected to pass
  // on.
  whmcs::GetTicketResponse scratch;
  const Status decoded = whmcs::DecodeJson(kBad, scratch);
  ASSERT_FALSE(decoded.has_value());

  // The first row is exactly five minutes old when inserted and only gets older, so it is stale at
  // once. The future row gets closer as the clock runs, so it is put six minutes ahead: that
  // leaves a minute before it would count as fresh. The bad row is current, so the lookup gets as
  // far as decoding it.
  Sql("INSERT INTO ticketlog (server, response, lastupdated) VALUES "
      "('acme', $1, now() - interval '5 minutes'), "
      "('acme', $2, now() + interval '6 minutes'), "
      "('acme', $3, now())",
      {Encoded(Ticket(5, "stale")), Encoded(Ticket(6, "future")), kBad});
  struct Case {
    std::int64_t id;
    std::string error;
  } cases[] = {
      {5, "No cached response available"},
      {6, "No cached response available"},
      {8, decoded.error().message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = GetCachedTicket(*pool_, c.id, acme);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.error);
  }
}

TEST_F(CacheTest, CachedTicketNullTimeIsStale) {
  RecreateTable("ticketlog", "json", "timestamptz");
  // The explicit NULL overrides the column default. The row is found but has no time, so the
  // answer is the one for a stale row, not the one for a missing row.
  Sql("INSERT INTO ticketlog VALUES ('acme', $1, NULL)",
      {Encoded(Ticket(5, "x"))});
  auto got = GetCachedTicket(*pool_, 5, Named("acme"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "No cached response available");
}

TEST_F(CacheTest, CachedTicketWorksForEveryResponseColumnType) {
  const Server acme = Named("acme");
  // The subject holds markup characters and U+2028, a line separator outside ASCII, which must
  // survive storing and reading in each column type.
  const auto t5 = Ticket(5, "five <&> \xE2\x80\xA8"), t6 = Ticket(6, "six");
  for (std::string_view type : {"json", "jsonb", "text"}) {
    SCOPED_TRACE(type);
    RecreateTable("ticketlog", type, "timestamptz");
    // The third store replaces the first, so two rows remain; this shows that the delete finds the
    // ticket id in each column type as well.
    for (const auto* t : {&t5, &t6, &t5}) {
      ASSERT_TRUE(
          StoreServerResponse(*pool_, *t, "acme", CacheTable::kTicketLog)
              .has_value());
    }
    EXPECT_EQ(Sql("SELECT count(*)::text FROM ticketlog"), Rows{{"2"}});
    for (const auto* t : {&t5, &t6}) {
      // Compares decoded records, because jsonb reorders members and changes spacing, so the
      // stored text need not equal the encoder's.
      auto got = GetCachedTicket(*pool_, t->Ticketid, acme);
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *t);
    }
  }
}

// A failed read must not look like a ticket that is not cached: the caller gets the database's own
// message.
TEST_F(CacheTest, CachedTicketReadFailureGivesTheDatabaseError) {
  Sql("DROP TABLE ticketlog");
  auto got = GetCachedTicket(*pool_, 5, Named("acme"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "relation \"ticketlog\" does not exist");
}

// A NUL in a reply is stored as the escape \u0000, which PostgreSQL cannot
// turn into text: such a ticket is still cached, found and pruned, and the
// other tickets of the table stay within reach, with the schema's indexed
// table as with tables made by hand without the index.
TEST_F(CacheTest, TicketWithNulInAReplyIsCached) {
  using std::string_literals::operator""s;
  const Server acme = Named("acme");
  // The message is a std::string, and the callers use the s suffix, because a plain C string would
  // end at the first NUL.
  auto with_message = [](std::int64_t id, std::string subject,
                         std::string message) {
    auto t = Ticket(id, std::move(subject));
    t.Replies.Reply->front().Message = std::move(message);
    return t;
  };
  const auto t5 = Ticket(5, "five"), t5b = Ticket(5, "five again");
  const auto t7 = with_message(7, "nul", "before\0after"s);
  const auto t7b = with_message(7, "nul again", "\0"s);
  // The characters \u0000, and a backslash followed by a NUL.
  const auto t8 = with_message(8, "escapes", "a \\u0000 b \\\0 c"s);
  ASSERT_NE(Encoded(t7).find(R"(before\u0000after)"), std::string::npos)
      << Encoded(t7);
  ASSERT_NE(Encoded(t8).find(R"(a \\u0000 b \\\u0000 c)"), std::string::npos)
      << Encoded(t8);

  struct Case {
    std::string name;
    std::string response_type;  // empty: the schema's table as it is
  } cases[] = {
      {"schema's table", ""},
      {"json without the index", "json"},
      {"text without the index", "text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.response_type.empty()) {
      RecreateTable("ticketlog", c.response_type, "timestamptz");
    }
    // Each store first deletes the ticket's older rows, with NUL rows
    // present from the third store on.
    for (const auto* t : {&t5, &t7, &t8, &t7b, &t5b}) {
      SCOPED_TRACE(t->Subject);
      auto st = StoreServerResponse(*pool_, *t, "acme", CacheTable::kTicketLog);
      ASSERT_TRUE(st.has_value()) << st.error().message;
    }
    // Five stores leave three rows: the second versions of tickets 5 and 7 each replaced the
    // first.
    EXPECT_EQ(Sql("SELECT response::text FROM ticketlog "
                  "ORDER BY response::text COLLATE \"C\""),
              (Rows{{Encoded(t5b)}, {Encoded(t7b)}, {Encoded(t8)}}));
    for (const auto* t : {&t5b, &t7b, &t8}) {
      SCOPED_TRACE(t->Subject);
      auto got = GetCachedTicket(*pool_, t->Ticketid, acme);
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *t);
    }
    // Without the index, a search for an absent id has to evaluate the expression on the rows that
    // hold NULs, and must end in a plain miss instead of an error.
    auto missing = GetCachedTicket(*pool_, 9, acme);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "no rows in result set");
    Sql("DELETE FROM ticketlog");
  }
}

// The ticket lookup and the pruning of tickets' rows must use the expression
// index of the schema: the statements below are the cores of the ones the
// cache runs (the lookup takes the newest row of each ticket asked).
TEST_F(CacheTest, TicketStatementsUseTheExpressionIndex) {
  // PostgreSQL uses an expression index only when the query contains the same expression, so this
  // text has to change together with the index in the schema and the statements of the cache.
  constexpr std::string_view kTicketId =
      R"sql((replace(replace(replace(response::text, '\\', E'\x01'), )sql"
      R"sql('\u0000', '\u0001'), E'\x01', '\\')::json ->> 'ticketid'))sql";
  const std::string statements[] = {
      fmt::format("SELECT DISTINCT ON ({0}) {0}, lastupdated, response FROM "
                  "ticketlog WHERE server = $1 AND {0} = ANY($2::text[]) "
                  "ORDER BY {0}, lastupdated DESC",
                  kTicketId),
      fmt::format(
          "DELETE FROM ticketlog WHERE server = $1 AND {} = ANY($2::text[])",
          kTicketId),
  };
  // SET applies to one connection, so the setting, the EXPLAINs and the RESET must all run on this
  // lease and not through the pool.
  auto lease = pool_->Acquire();
  ASSERT_TRUE(lease.has_value()) << lease.error().message;
  const std::vector<std::string> none;
  // On a tiny table the planner would prefer to read it whole. With sequential scans discouraged,
  // one shows up only if the index cannot serve the statement.
  ASSERT_TRUE(lease->Exec("SET enable_seqscan = off", none).has_value());
  const std::vector<std::string> params = {"acme", "{5,6}"};
  for (const std::string& statement : statements) {
    SCOPED_TRACE(statement);
    // EXPLAIN without ANALYZE only plans, so the DELETE removes nothing.
    db::DbResult<db::Rows> plan = lease->Exec("EXPLAIN " + statement, params);
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    std::string text;
    for (const db::Row row : *plan) text += row[0].Text().value_or("") + "\n";
    // A plain index scan is printed as "using" the index, while a bitmap scan says "on", so this
    // also requires the plain kind.
    EXPECT_NE(text.find(" using ticketlog_server_ticket_idx"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Seq Scan"), std::string::npos) << text;
  }
  // Restores the setting before the connection goes back to the pool, where a later user would
  // inherit it.
  ASSERT_TRUE(lease->Exec("RESET enable_seqscan", none).has_value());
}

// The schema replaces the index of earlier versions, whatever state it finds.
TEST_F(CacheTest, SchemaDropsTheEarlierTicketIndex) {
  // Recreates the earlier index, whose name differs from the current one only in "ticketid"
  // instead of "ticket".
  Sql("CREATE INDEX ticketlog_server_ticketid_idx ON ticketlog "
      "(server, ((response::jsonb ->> 'ticketid')), lastupdated DESC)");
  // The first round finds the earlier index and the second finds it gone, so the schema's
  // statements must be repeatable on a database that is already up to date.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (const std::string& s : test::SchemaStatements()) Sql(s);
    // pg_indexes covers every schema of the database, so the filter keeps out tables of the same
    // name elsewhere.
    EXPECT_EQ(Sql("SELECT string_agg(indexname, ',' ORDER BY indexname) "
                  "FROM pg_indexes WHERE tablename = 'ticketlog' "
                  "AND schemaname = current_schema()"),
              (Rows{{"ticketlog_server_lastupdated_idx,"
                     "ticketlog_server_ticket_idx"}}));
  }
}

}  // namespace
}  // namespace tf::store

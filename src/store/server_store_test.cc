// The `upstream` statements against a real PostgreSQL. Each test gets a schema
// of its own with db/schema.sql applied, so tests never see each other's rows.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/pool.h"
#include "log/log.h"
#include "store/secret_box.h"
#include "store/test_schema.h"
#include "store/upstreams.h"
#include "util/time.h"
#include "whmcs/server.h"

namespace tf::store {
namespace {

using test::Rows;

// Drives inserts, reads, listing, replacement and deletion of upstream rows against a live
// database, then compares three things: the returned Result, the rows left in the tables and the
// captured log lines. Sql() is the independent side: it sets up states the store calls do not
// produce, such as NULL columns, dropped tables and swapped secrets, and reads back what those
// calls wrote. Rows go in through StoreServerInDB or a table's Insert, and come back through a
// table from MakeTable, whose box decides whether sealed secrets open. TakeLog empties the
// captured log, so tests call it just before the step whose logging they check.
class ServerStoreTest : public test::SchemaTest {
 protected:
  ServerStoreTest() : SchemaTest("tf_server_store") {}

  // Without a box the table reads plain secrets only; a sealed one gives an error. Each call
  // builds a new table, so a test whose later reads depend on earlier ones has to keep a single
  // table.
  PgUpstreamTable MakeTable(std::shared_ptr<const SecretBox> box = nullptr) {
    return PgUpstreamTable(pool_, std::move(box));
  }
};

// TimeZone stays at its default, meaning no zone. The time zone test relies on this when
// Replace(kAcme) has to turn the column back to NULL.
Server MakeAcme() {
  Server s;
  s.Name = "Acme";
  s.Backend = "https://acme.example/admin/";
  s.Endpoint = "https://acme.example/includes/api.php";
  s.Identifier = "ident-1";
  s.Secret = "s3cret";
  return s;
}
// Shared by the tests and const, so a test that needs another name or value changes a copy.
const Server kAcme = MakeAcme();

// The column order has to match the cells RowsOf builds. The "C" collation sorts by bytes whatever
// the database's locale, so "Acme" comes before "Other" and "Other" before "acme". The zone is not
// selected, so comparisons through this query say nothing about it.
constexpr std::string_view kSelectAll =
    "SELECT server, backend, endpoint, identifier, secret FROM upstream "
    "ORDER BY server COLLATE \"C\"";

// Rows keep the order of the arguments, so callers list servers in byte order of their names to
// match kSelectAll. The secret is taken as the Server holds it, which equals the column only for
// rows stored without a box.
Rows RowsOf(std::initializer_list<Server> servers) {
  Rows rows;
  for (const Server& s : servers) {
    rows.push_back({s.Name, s.Backend, s.Endpoint, s.Identifier, s.Secret});
  }
  return rows;
}

// The five values of kAcme all differ, so two swapped parameters would show. This matters because
// kInsertServer binds the backend last, as $5, while kSelectAll reads it second.
TEST_F(ServerStoreTest, StoresEachFieldInItsColumn) {
  ASSERT_TRUE(kAcme.StoreServerInDB(*pool_, nullptr).has_value());
  EXPECT_EQ(Sql(std::string(kSelectAll)), RowsOf({kAcme}));
  EXPECT_EQ(TakeLog(), std::vector<std::string>{});
}

TEST_F(ServerStoreTest, DuplicateNameFailsAndKeepsTheFirstRow) {
  ASSERT_TRUE(kAcme.StoreServerInDB(*pool_, nullptr).has_value());
  // Only the name stays equal in effect: the new backend and secret would be visible in the final
  // query if the insert overwrote the row instead of being refused.
  Server again = kAcme;
  again.Backend = "https://other.example/";
  again.Secret = "other";
  auto st = again.StoreServerInDB(*pool_, nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message,
            "Failed to insert. Error: duplicate key value violates unique "
            "constraint \"upstream_pkey\"");
  EXPECT_EQ(Sql(std::string(kSelectAll)), RowsOf({kAcme}));
}

TEST_F(ServerStoreTest, DatabaseDownGivesTheConnectError) {
  // The client library takes a host that starts with a slash as the directory of a Unix socket.
  // The schema name makes this path one that nothing is expected to listen in, so connecting fails
  // at once and without a network.
  const std::string dir = "/tmp/tf-no-server-" + schema_;
  auto down = db::Pool::Create("host=" + dir + " dbname=x user=x");
  // Creating the pool succeeds although no server answers; the connection error first appears in
  // Acquire.
  ASSERT_TRUE(down.has_value()) << down.error().message;
  auto acquire = (*down)->Acquire();
  ASSERT_FALSE(acquire.has_value());
  // The text of a failed connection depends on the library and the system, so it is taken from
  // Acquire and not written out. Checking that it names the directory shows it is about this host.
  const std::string connect_error = acquire.error().message;
  EXPECT_NE(connect_error.find(dir), std::string::npos) << connect_error;

  auto st = kAcme.StoreServerInDB(**down, nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "Failed to insert. Error: " + connect_error);
}

// A row counted by the insert but refused when the statement commits keeps
// the database's own text; more than one counted row is worth a warning.
TEST_F(ServerStoreTest, CommitTimeFailureKeepsTheDatabaseError) {
  // A rule on upstream that inserted into upstream again would recurse without end, so the rows go
  // to a copy. LIKE copies columns and NOT NULL, but neither the primary key nor triggers.
  Sql("CREATE TABLE upstream_rows (LIKE upstream)");
  Sql("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN RAISE EXCEPTION 'refused at commit'; END$$");
  // INITIALLY DEFERRED holds the trigger back until commit. By then the INSERT has already
  // reported its row count, so the count check runs before the error arrives.
  Sql("CREATE CONSTRAINT TRIGGER refuse AFTER INSERT ON upstream_rows "
      "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse()");
  struct Case {
    int copies;
    std::vector<std::string> log;
  } cases[] = {
      {1, {}},
      {2,
       {Line(log::Level::kWarn,
             "somehow more than one row was affeced while inserting one "
             "server")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copies);
    // The rule turns one INSERT into `copies` rows and the command reports that number: with 2,
    // generate_series gives "Acme1" and "Acme2" and the count is 2, which draws the warning. The
    // SELECT fills columns by position, so it follows the column order of upstream. OR REPLACE
    // lets the second round redefine the rule of the first.
    Sql(fmt::format(
        "CREATE OR REPLACE RULE fan_out AS ON INSERT TO upstream DO INSTEAD "
        "INSERT INTO upstream_rows SELECT NEW.server || g, NEW.backend, "
        "NEW.endpoint, NEW.identifier, NEW.secret "
        "FROM generate_series(1, {}) g",
        c.copies));
    TakeLog();  // only what this round logs counts
    auto st = kAcme.StoreServerInDB(*pool_, nullptr);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "refused at commit");
    EXPECT_EQ(TakeLog(), c.log);
    // The refused commit rolls back the counted rows as well, so the next round again starts from
    // an empty table.
    EXPECT_EQ(Sql("SELECT count(*)::text FROM upstream_rows"), Rows{{"0"}});
  }
}

TEST_F(ServerStoreTest, ReadsOnlyAnExactlyMatchingName) {
  ASSERT_TRUE(kAcme.StoreServerInDB(*pool_, nullptr).has_value());
  // A second row makes sure that a hit returns the row asked for and not just the only one there.
  Server other = kAcme;
  other.Name = "Other";
  other.Secret = "x";
  ASSERT_TRUE(other.StoreServerInDB(*pool_, nullptr).has_value());

  // Near misses of a stored name are not found: another case ("acme", "ACME"), a trailing space
  // ("Acme ") and the empty name. Each gives the same error as a name that resembles nothing.
  struct Case {
    std::string name;
    std::optional<Server> want;  // nullopt: not found
  } cases[] = {
      {"Acme", kAcme},          {"Other", other},        {"acme", std::nullopt},
      {"ACME", std::nullopt},   {"Acme ", std::nullopt}, {"", std::nullopt},
      {"Nobody", std::nullopt},
  };
  const PgUpstreamTable table = MakeTable();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = table.ReadServerFromDB(c.name);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, "no rows in result set");
    }
  }
}

TEST_F(ServerStoreTest, NullColumnCannotBeRead) {
  // The constraints have to go first, or the INSERT below would be refused. `server` is left out
  // because a primary key column cannot be NULL.
  for (std::string_view col : {"backend", "endpoint", "identifier", "secret"}) {
    Sql(fmt::format("ALTER TABLE upstream ALTER COLUMN {} DROP NOT NULL", col));
  }
  Sql("INSERT INTO upstream VALUES ('nb', NULL, 'e', 'i', 's'), "
      "('ne', 'b', NULL, 'i', 's'), ('ni', 'b', 'e', NULL, 's'), "
      "('ns', 'b', 'e', 'i', NULL)");
  // dest[n] counts the columns of kSelectServer from 0: server is 0, backend 1, endpoint 2,
  // identifier 3 and secret 4. Row "ni" has no identifier, hence dest[3]. Reordering that SELECT
  // changes these numbers.
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {"nb", "can't scan into dest[1]: cannot scan NULL into *string"},
      {"ne", "can't scan into dest[2]: cannot scan NULL into *string"},
      {"ni", "can't scan into dest[3]: cannot scan NULL into *string"},
      {"ns", "can't scan into dest[4]: cannot scan NULL into *string"},
  };
  const PgUpstreamTable table = MakeTable();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = table.ReadServerFromDB(c.name);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.error);
  }
}

TEST_F(ServerStoreTest, FailedReadGivesTheDatabaseError) {
  Sql("DROP TABLE upstream");
  auto got = MakeTable().ReadServerFromDB("Acme");
  ASSERT_FALSE(got.has_value());
  // A failed read passes on the database's text as it is, while a failed insert puts "Failed to
  // insert. Error: " before it.
  EXPECT_EQ(got.error().message, "relation \"upstream\" does not exist");
}

// Secrets sealed at rest come back in plain text to a service holding the
// key; rows stored in plain text keep working with or without a key.
TEST_F(ServerStoreTest, SecretsSealedAtRestAndPlainRowsStillRead) {
  auto box =
      SecretBox::FromBase64Key("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  auto other =
      SecretBox::FromBase64Key("AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=");
  ASSERT_TRUE(box.has_value() && other.has_value());

  // store_box seals on writing and read_box opens on reading, null meaning no key. stored_sealed
  // follows from store_box alone; read_error is set for the two cases where a sealed row meets no
  // key or a different one.
  struct Case {
    std::string name;
    std::shared_ptr<const SecretBox> store_box;
    std::shared_ptr<const SecretBox> read_box;
    bool stored_sealed;
    std::optional<std::string> read_error;  // the logged reason
  } cases[] = {
      {"plain-no-key", nullptr, nullptr, false, std::nullopt},
      {"plain-with-key", nullptr, *box, false, std::nullopt},
      {"sealed-with-key", *box, *box, true, std::nullopt},
      {"sealed-no-key", *box, nullptr, true,
       "secret is sealed but no UPSTREAM_SECRET_KEY is configured"},
      {"sealed-other-key", *box, *other, true,
       "sealed secret failed authentication (wrong key or altered value)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv = kAcme;
    srv.Name = c.name;
    // The secret contains the case name, so a value taken from another case's row would not
    // compare equal.
    srv.Secret = "secret-of-" + c.name;
    ASSERT_TRUE(srv.StoreServerInDB(*pool_, c.store_box.get()).has_value());

    Rows stored =
        Sql("SELECT secret FROM upstream WHERE server = $1", {c.name});
    ASSERT_EQ(stored.size(), 1u);
    const std::string column = stored[0][0].value_or("<null>");
    // Both checks look at the raw column: a plain secret is stored unchanged, and a sealed one is
    // recognised by IsSealed and differs from the plain text.
    EXPECT_EQ(SecretBox::IsSealed(column), c.stored_sealed) << column;
    EXPECT_EQ(column == srv.Secret, !c.stored_sealed) << column;

    TakeLog();  // only what this round logs counts
    auto got = MakeTable(c.read_box).ReadServerFromDB(c.name);
    if (!c.read_error) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, srv);
      EXPECT_EQ(TakeLog(), std::vector<std::string>{});
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // The caller's error puts the server name and the reason into one sentence. The log record
    // below keeps a fixed message and carries the same two as fields.
    EXPECT_EQ(got.error().message,
              "Unable to read the stored secret of server " + c.name + ": " +
                  *c.read_error);
    EXPECT_EQ(TakeLog(),
              std::vector<std::string>{
                  Line(log::Level::kError, "Unable to read upstream secret",
                       {{"server", c.name}, {"error", *c.read_error}})});
  }
}

// A secret the key cannot open fails every read of its row, and is logged
// once; the row stored anew with another such secret is logged once more.
TEST_F(ServerStoreTest, UnreadableSecretIsLoggedOncePerRow) {
  auto box =
      SecretBox::FromBase64Key("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  auto other =
      SecretBox::FromBase64Key("AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=");
  ASSERT_TRUE(box.has_value() && other.has_value());
  const std::string kReason =
      "sealed secret failed authentication (wrong key or altered value)";
  const std::string kRecord =
      Line(log::Level::kError, "Unable to read upstream secret",
           {{"server", "Acme"}, {"error", kReason}});
  // One table serves all the rounds, because the later rounds depend on what the earlier reads
  // have already logged. It holds `other` while the rows are sealed with `box`, so no read
  // succeeds.
  const PgUpstreamTable table = MakeTable(*other);
  // The rounds share state and must run in this order: the first read logs, the next two are
  // silent, storing anew makes one read log again, and the last is silent. The error to the caller
  // is the same in all five.
  struct Case {
    std::string name;
    bool store_anew;
    std::vector<std::string> log;
  } cases[] = {
      {"first read", true, {kRecord}}, {"second read", false, {}},
      {"third read", false, {}},       {"stored anew", true, {kRecord}},
      {"after that", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.store_anew) {
      // The old row has to go first, since inserting the same name again would violate the primary
      // key. In the first round there is nothing to delete, which counts as success with the
      // answer false, so has_value() still holds.
      ASSERT_TRUE(DeleteUpstream(*pool_, "Acme").has_value());
      ASSERT_TRUE(kAcme.StoreServerInDB(*pool_, box->get()).has_value());
    }
    TakeLog();
    auto got = table.ReadServerFromDB("Acme");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message,
              "Unable to read the stored secret of server Acme: " + kReason);
    EXPECT_EQ(TakeLog(), c.log);
  }
}

// The sealed secret belongs to its row: swapped between two rows it opens
// for neither; a secret sealed by an earlier release, bound to no name,
// still opens.
TEST_F(ServerStoreTest, SecretsBoundToTheirUpstream) {
  auto box =
      SecretBox::FromBase64Key("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  ASSERT_TRUE(box.has_value());
  // The two rows carry different secrets, so a swapped secret that did open would not pass for the
  // right one.
  Server a = kAcme;
  a.Name = "a";
  a.Secret = "secret of a";
  Server b = kAcme;
  b.Name = "b";
  b.Secret = "secret of b";
  // The secret stays that of kAcme, because the fixed sealed text inserted below has to open to
  // exactly this value. Changing kAcme's secret would break this row.
  Server old = kAcme;
  old.Name = "old";
  for (const Server& s : {a, b}) {
    ASSERT_TRUE(s.StoreServerInDB(*pool_, box->get()).has_value());
  }
  // "s3cret" sealed under the all-zero key and nonce without associated
  // data, as earlier releases stored it.
  Sql("INSERT INTO upstream (server, endpoint, identifier, secret, backend) "
      "VALUES ($1, $2, $3, $4, $5)",
      {old.Name, old.Endpoint, old.Identifier,
       "tfsec:v1:AAAAAAAAAAAAAAAAvZQjTygU8xcQJVFF6bmtu/kBC22CFw==",
       old.Backend});
  const PgUpstreamTable table = MakeTable(*box);
  for (const Server& s : {a, b, old}) {
    SCOPED_TRACE(s.Name);
    auto got = table.ReadServerFromDB(s.Name);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, s);
  }

  // Both subqueries see the table as it was before the statement, so one UPDATE really exchanges
  // the values. Two separate updates would leave the same secret in both rows.
  Sql("UPDATE upstream SET secret = CASE server WHEN 'a' THEN "
      "(SELECT secret FROM upstream WHERE server = 'b') ELSE "
      "(SELECT secret FROM upstream WHERE server = 'a') END "
      "WHERE server IN ('a', 'b')");
  TakeLog();
  for (const std::string name : {"a", "b"}) {
    SCOPED_TRACE(name);
    auto got = table.ReadServerFromDB(name);
    ASSERT_FALSE(got.has_value()) << got->Secret;
    EXPECT_EQ(got.error().message,
              "Unable to read the stored secret of server " + name +
                  ": sealed secret failed authentication (wrong key or "
                  "altered value)");
  }
  // One record for each of the two rows: logging the failure for "a" does not silence the one for
  // "b".
  EXPECT_EQ(TakeLog().size(), 2u);
}

// The listing names each upstream with its addresses and the time of its
// newest list row, in byte order of the names, and never a credential.
TEST_F(ServerStoreTest, ListGivesEveryUpstreamWithItsNewestListTime) {
  PgUpstreamTable table = MakeTable();
  // With no upstreams the listing is an empty vector, not an error.
  auto none = table.List();
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_EQ(*none, std::vector<feed::UpstreamListing>{});

  // This name differs from "Acme" by case only. Its own endpoint shows whether the two rows are
  // kept apart, and its name tests the order, as byte order puts it after "Other".
  Server lower = kAcme;
  lower.Name = "acme";
  lower.Endpoint = "https://lower.example/includes/api.php";
  Server other = kAcme;
  other.Name = "Other";
  for (const Server& s : {lower, kAcme, other}) {
    ASSERT_TRUE(s.StoreServerInDB(*pool_, nullptr).has_value());
  }
  // Two list rows of Acme (the newest counts), a ticket row of Other (not a
  // list), and a list row of a name that is not registered.
  Sql("INSERT INTO requestlog (server, response, lastupdated) VALUES "
      "('Acme', '{}', '2024-03-05 07:08:09.123+00'), "
      "('Acme', '{}', '2024-03-05 09:00:00+02'), "
      "('Orphan', '{}', '2024-01-01 00:00:00+00')");
  Sql("INSERT INTO ticketlog (server, response) VALUES ('Other', '{}')");

  auto got = table.List();
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // '09:00:00+02' is 07:00:00 UTC, so it is older than 07:08:09.123 UTC although its clock time
  // reads later; the first row wins. The expected time is that instant in nanoseconds,
  // 1709622489.123 seconds times 10^9. "Other" has only a ticket row, and so no time.
  const std::vector<feed::UpstreamListing> want = {
      {"Acme", kAcme.Endpoint, kAcme.Backend, Time{1709622489123000000, 0}},
      {"Other", other.Endpoint, other.Backend, std::nullopt},
      {"acme", lower.Endpoint, lower.Backend, std::nullopt},
  };
  EXPECT_EQ(*got, want);
  ASSERT_TRUE(got->front().list_fetched_at.has_value());
  EXPECT_EQ(FormatRfc3339Millis(*got->front().list_fetched_at),
            "2024-03-05T07:08:09.123Z");
}

TEST_F(ServerStoreTest, DeleteUpstreamRemovesEveryRowOfThatNameOnly) {
  Server other = kAcme;
  other.Name = "Other";
  ASSERT_TRUE(kAcme.StoreServerInDB(*pool_, nullptr).has_value());
  ASSERT_TRUE(other.StoreServerInDB(*pool_, nullptr).has_value());
  // Two rows for "Acme" show that more than one goes, and "acme" and "Orphan" have to survive its
  // deletion. The doubled braces are fmt's escape for single ones in the JSON.
  for (std::string_view table : {"requestlog", "ticketlog"}) {
    Sql(
        fmt::format("INSERT INTO {} (server, response) VALUES "
                    "('Acme', '{{\"ticketid\":1}}'), "
                    "('Acme', '{{\"ticketid\":2}}'), "
                    "('Other', '{{\"ticketid\":1}}'), "
                    "('acme', '{{\"ticketid\":1}}'), "
                    "('Orphan', '{{\"ticketid\":1}}')",
                    table));
  }
  // Gives one row of three cells, the names left in upstream, requestlog and ticketlog, with
  // repeated names repeated. string_agg over no rows would give NULL, not an empty string.
  const std::string kCounts =
      "SELECT (SELECT string_agg(server, ',' ORDER BY server COLLATE \"C\") "
      "FROM upstream), "
      "(SELECT string_agg(server, ',' ORDER BY server COLLATE \"C\") FROM "
      "requestlog), "
      "(SELECT string_agg(server, ',' ORDER BY server COLLATE \"C\") FROM "
      "ticketlog)";

  // The cases run on the same tables, so their order counts. Deleting "Acme" cuts the cache names
  // from "Acme,Acme,Orphan,Other,acme" to "Orphan,Other,acme"; the second attempt finds no
  // upstream row and answers false without an error.
  struct Case {
    std::string name;
    bool deleted;
    Rows left;
  } cases[] = {
      {"Nobody",
       false,
       {{"Acme,Other", "Acme,Acme,Orphan,Other,acme",
         "Acme,Acme,Orphan,Other,acme"}}},
      // Cache rows without an upstream row are not a registration.
      {"Orphan",
       false,
       {{"Acme,Other", "Acme,Acme,Orphan,Other,acme",
         "Acme,Acme,Orphan,Other,acme"}}},
      {"Acme", true, {{"Other", "Orphan,Other,acme", "Orphan,Other,acme"}}},
      {"Acme", false, {{"Other", "Orphan,Other,acme", "Orphan,Other,acme"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DeleteUpstream(*pool_, c.name);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.deleted);
    EXPECT_EQ(Sql(kCounts), c.left);
  }
}

TEST_F(ServerStoreTest, DeleteUpstreamFailureDeletesNothing) {
  ASSERT_TRUE(kAcme.StoreServerInDB(*pool_, nullptr).has_value());
  Sql("INSERT INTO requestlog (server, response) VALUES ('Acme', '{}')");
  // With this table gone, part of the deletion is bound to fail. That the rows in the other two
  // tables survive shows the deletes stand or fall together.
  Sql("DROP TABLE ticketlog");
  auto got = DeleteUpstream(*pool_, "Acme");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "relation \"ticketlog\" does not exist");
  EXPECT_EQ(Sql("SELECT (SELECT count(*) FROM upstream)::text, "
                "(SELECT count(*) FROM requestlog)::text"),
            (Rows{{"1", "1"}}));
}

// An update replaces every value of that row only, seals the new secret for
// that name, and drops the name's cached answers with it.
TEST_F(ServerStoreTest, ReplaceUpstreamRewritesTheRowAndDropsItsCache) {
  auto box =
      SecretBox::FromBase64Key("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  ASSERT_TRUE(box.has_value());
  PgUpstreamTable table = MakeTable(*box);
  Server other = kAcme;
  other.Name = "Other";
  ASSERT_TRUE(table.Insert(kAcme).has_value());
  ASSERT_TRUE(table.Insert(other).has_value());
  for (std::string_view log_table : {"requestlog", "ticketlog"}) {
    Sql(fmt::format(
        "INSERT INTO {} (server, response) VALUES "
        "('Acme', '{{\"ticketid\":1}}'), ('Other', '{{\"ticketid\":1}}')",
        log_table));
  }
  const std::string kCache =
      "SELECT (SELECT string_agg(server, ',' ORDER BY server COLLATE \"C\") "
      "FROM requestlog), "
      "(SELECT string_agg(server, ',' ORDER BY server COLLATE \"C\") FROM "
      "ticketlog)";

  for (const std::string name : {"Acme", "Nobody", "Orphan", "acme"}) {
    SCOPED_TRACE(name);
    auto known = table.Contains(name);
    ASSERT_TRUE(known.has_value()) << known.error().message;
    // Contains compares the name exactly, so "acme" is unknown although "Acme" is registered.
    EXPECT_EQ(*known, name == "Acme");
  }
  Server changed;
  changed.Name = "Acme";
  changed.Backend = "http://new.example/admin/";
  changed.Endpoint = "http://new.example/includes/api.php";
  changed.Identifier = "ident-2";
  changed.Secret = "n3w";
  // Replacing an unregistered name succeeds with the answer false. It neither adds a row, as the
  // later count of two confirms, nor touches the cache of other names.
  Server unknown = changed;
  unknown.Name = "Nobody";
  auto missing = table.Replace(unknown);
  ASSERT_TRUE(missing.has_value()) << missing.error().message;
  EXPECT_FALSE(*missing);
  EXPECT_EQ(Sql(kCache), (Rows{{"Acme,Other", "Acme,Other"}}));

  auto replaced = table.Replace(changed);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message;
  EXPECT_TRUE(*replaced);
  EXPECT_EQ(Sql(kCache), (Rows{{"Other", "Other"}}));
  // Sealed, and opened again for its name.
  const Rows stored = Sql(std::string(kSelectAll));
  // Byte order puts "Acme" at index 0, and column 4 of kSelectAll is the secret.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_TRUE(SecretBox::IsSealed(stored[0][4].value_or("")))
      << stored[0][4].value_or("NULL");
  auto read = table.ReadServerFromDB("Acme");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, changed);
  auto untouched = table.ReadServerFromDB("Other");
  ASSERT_TRUE(untouched.has_value()) << untouched.error().message;
  EXPECT_EQ(*untouched, other);
}

TEST_F(ServerStoreTest, ReplaceUpstreamFailureChangesNothing) {
  ASSERT_TRUE(kAcme.StoreServerInDB(*pool_, nullptr).has_value());
  Sql("INSERT INTO requestlog (server, response) VALUES ('Acme', '{}')");
  Sql("DROP TABLE ticketlog");
  Server changed = kAcme;
  changed.Secret = "n3w";
  // The last argument says whether the table has the timezone column. It does here, so the dropped
  // ticketlog is what makes the call fail, and the new secret must not remain.
  auto got = ReplaceUpstream(*pool_, changed, nullptr, true);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "relation \"ticketlog\" does not exist");
  EXPECT_EQ(Sql(std::string(kSelectAll)), RowsOf({kAcme}));
  EXPECT_EQ(Sql("SELECT count(*)::text FROM requestlog"), (Rows{{"1"}}));
}

// A zone is stored, read back with the row (by the probes too), replaced
// and cleared; a table made before the column reads every row as UTC.
TEST_F(ServerStoreTest, TimeZonesOnTablesWithAndWithoutTheColumn) {
  // The answer, or the error's text.
  auto said = [](const Result<bool>& r) -> std::string {
    // Turning the result into text lets one comparison cover both outcomes, and a failed call
    // shows its message in the test output.
    if (!r) return r.error().message;
    return *r ? "true" : "false";
  };
  PgUpstreamTable table = MakeTable();
  auto has = table.StoresTimeZones();
  ASSERT_TRUE(has.has_value()) << has.error().message;
  EXPECT_TRUE(*has);
  Server zoned = kAcme;
  zoned.TimeZone = "America/New_York";
  ASSERT_TRUE(table.Insert(zoned).has_value());
  EXPECT_EQ(Sql("SELECT timezone FROM upstream"), (Rows{{"America/New_York"}}));
  auto read = table.ReadServerFromDB("Acme");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, zoned);

  zoned.TimeZone = "Europe/Berlin";
  ASSERT_EQ(said(table.Replace(zoned)), "true");
  EXPECT_EQ(Sql("SELECT timezone FROM upstream"), (Rows{{"Europe/Berlin"}}));
  // An update without a zone clears it.
  ASSERT_EQ(said(table.Replace(kAcme)), "true");
  // A missing zone is stored as NULL and not as an empty string: kUpdateServerWithZone passes the
  // value through NULLIF.
  EXPECT_EQ(Sql("SELECT timezone FROM upstream"), (Rows{{std::nullopt}}));
  read = table.ReadServerFromDB("Acme");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, kAcme);

  // The table as earlier releases made it.
  Sql("ALTER TABLE upstream DROP COLUMN timezone");
  auto none = HasTimeZoneColumn(*pool_);
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_FALSE(*none);
  // A new table object asks here, since `table` had its answer while the column still existed.
  EXPECT_EQ(said(MakeTable().StoresTimeZones()), "false");
  // The table object made before the drop still reads the row, because kSelectServer takes the
  // zone from the row's JSON form, where an absent column gives NULL.
  read = table.ReadServerFromDB("Acme");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, kAcme);
  // Without the column a server that has a zone is refused, so the zone is not silently lost. The
  // same call for a server without a zone goes through below.
  auto refused = ReplaceUpstream(*pool_, zoned, nullptr, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, std::string(kNoZoneColumn));
  Server moved = kAcme;
  moved.Backend = "https://moved.example/admin/";
  EXPECT_EQ(said(ReplaceUpstream(*pool_, moved, nullptr, false)), "true");
  EXPECT_EQ(Sql("SELECT backend FROM upstream"),
            (Rows{{"https://moved.example/admin/"}}));
  // Before the tables are made, not known yet.
  Sql("DROP TABLE upstream");
  // For a missing table kHasZoneColumn gives NULL and does not fail, as to_regclass does not raise
  // an error. The answer must still be an error: false would mean a table that exists without the
  // column.
  EXPECT_EQ(said(HasTimeZoneColumn(*pool_)),
            "relation \"upstream\" does not exist");
}

}  // namespace
}  // namespace tf::store

// Registering and removing upstreams through the real binary, against the
// simulator and a real PostgreSQL.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/integration/harness.h"

namespace tf::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kNoName =
    "No WHMCS upstream name provided. Please provide one as a urlencoded "
    "form\n";
// A key for the secrets at rest (32 bytes, base64).
constexpr const char* kKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
// "sim-secret" sealed under kKey without associated data, as earlier
// releases stored secrets.
constexpr const char* kUnboundSimSecret =
    "tfsec:v1:AAECAwQFBgcICQoLXozWUap9sd7NqOjyITAsr6ZZw3FWCDYz9jg=";

class UpstreamTest : public ::testing::Test {
 protected:
  std::vector<std::pair<std::string, std::string>> Fields(
      const std::string& name = "acme") {
    return {{"whmcs", name},
            {"endpoint", sim_.Endpoint()},
            {"backend", "https://billing.example.com/admin"},
            {"identifier", "sim-id"},
            {"secret", "sim-secret"}};
  }
  HttpReply Register(
      const std::vector<std::pair<std::string, std::string>>& fields,
      const std::string& query = "") {
    return Send("POST", "/v1/upstream" + query, Urlencode(fields),
                {"Content-Type: application/x-www-form-urlencoded"});
  }

  Simulator sim_;
  TestDatabase db_;
};

class UpstreamPlainTest : public UpstreamTest {
 protected:
  Service service_{{"DBSTRING='" + db_.dbstring() + "'\n", {}, true}};
};

TEST_F(UpstreamPlainTest, RegistersAfterTrialFetch) {
  HttpReply reply = Register(Fields());
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.Header("Content-Type"), "");
  EXPECT_EQ(
      db_.Query(
          "SELECT server, backend, endpoint, identifier, secret FROM upstream"),
      (std::vector<std::vector<std::string>>{
          {"acme", "https://billing.example.com/admin", sim_.Endpoint(),
           "sim-id", "sim-secret"}}));
  // The trial fetch is one ticket-list call, and it is not cached.
  const auto bodies = sim_.RequestBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(
      bodies[0],
      "action=GetTickets&identifier=sim-id&limitnum=100&responsetype=json&"
      "secret=sim-secret&status=Awaiting+Reply");
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM requestlog"), "0");
  // The registered upstream serves feeds.
  EXPECT_EQ(Send("GET", "/v1/tickets?whmcs=acme").status, 200);
  // An access line with 201 and size 0; the secret in no log.
  EXPECT_EQ(LinesWith(service_.Stdout(), "\"POST /v1/upstream HTTP/1.1\" 201 0")
                .size(),
            1u);
  EXPECT_THAT(service_.Stdout() + service_.Stderr(),
              Not(HasSubstr("sim-secret")));
}

TEST_F(UpstreamPlainTest, RefusesBadRequests) {
  auto without = [&](const std::string& key) {
    auto fields = Fields();
    std::erase_if(fields, [&](const auto& f) { return f.first == key; });
    return fields;
  };
  auto with = [&](const std::string& key, const std::string& value) {
    auto fields = Fields();
    for (auto& f : fields) {
      if (f.first == key) f.second = value;
    }
    return fields;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    long status;
    std::string body_prefix;
  } cases[] = {
      {"backend missing", without("backend"), 400, kNoName},
      {"secret empty", with("secret", ""), 400, kNoName},
      {"wrong secret", with("secret", "wrong"), 400,
       "Unable to add server. Got error: Got error from upstream: "
       "Authentication Failed\n"},
      // Refused before any call to it.
      {"endpoint not an address", with("endpoint", "http://[::1"), 400,
       "Unable to add server. Got error: endpoint is not an absolute http or "
       "https URL\n"},
      {"endpoint without scheme",
       with("endpoint", "billing.example.com/api.php"), 400,
       "Unable to add server. Got error: endpoint is not an absolute http or "
       "https URL\n"},
      {"upstream answers garbage", with("endpoint", sim_.Endpoint("/garbage")),
       400, "Unable to add server. Got error: Got error from upstream: \n"},
      // Mended: without a key such a secret would read as sealed later.
      {"secret that looks sealed, no key", with("secret", "tfsec:v1:abc"), 400,
       "Unable to add server. Got error: a secret beginning with tfsec:v1: "
       "can only be stored when UPSTREAM_SECRET_KEY is set\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply = Register(c.fields);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_THAT(reply.body, StartsWith(c.body_prefix));
  }
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM upstream"), "0");
  EXPECT_EQ(LinesWith(service_.Stderr(),
                      "ERROR Unable to add server, credentials invalid")
                .size(),
            4u);
  EXPECT_THAT(service_.Stdout() + service_.Stderr(),
              Not(HasSubstr("sim-secret")));
}

TEST_F(UpstreamPlainTest, BodyValuesWinOverQuery) {
  HttpReply reply =
      Register(Fields("from-body"), "?whmcs=from-query&secret=wrong");
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(db_.Scalar("SELECT server || ' ' || secret FROM upstream"),
            "from-body sim-secret");
  // The secret sent in the query string is not logged either.
  EXPECT_THAT(service_.Stdout(), HasSubstr("secret=REDACTED"));
  EXPECT_THAT(service_.Stdout() + service_.Stderr(), Not(HasSubstr("=wrong")));
}

TEST_F(UpstreamPlainTest, DuplicateNameFailsToStore) {
  ASSERT_EQ(Register(Fields()).status, 201);
  auto second = Fields();
  second[2].second = "https://other.example.com";
  HttpReply reply = Register(second);
  EXPECT_EQ(reply.status, 500);
  EXPECT_THAT(
      reply.body,
      StartsWith("Unable to add server. Got error: Failed to insert. Error: "));
  EXPECT_THAT(reply.body, HasSubstr("duplicate key"));
  EXPECT_EQ(db_.Scalar("SELECT backend FROM upstream"),
            "https://billing.example.com/admin");
  EXPECT_EQ(
      LinesWith(service_.Stderr(), "ERROR Unable to add server error=").size(),
      1u);
}

TEST_F(UpstreamPlainTest, RemovesUpstreamAndItsRows) {
  ASSERT_EQ(Register(Fields("acme")).status, 201);
  ASSERT_EQ(Register(Fields("other")).status, 201);
  ASSERT_EQ(Send("GET", "/v1/tickets?whmcs=acme").status, 200);
  ASSERT_EQ(Send("GET", "/v1/tickets?whmcs=other").status, 200);
  ASSERT_NE(db_.Scalar("SELECT count(*) FROM ticketlog WHERE server = 'acme'"),
            "0");

  HttpReply reply = Send("DELETE", "/v1/upstream?whmcs=acme");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM upstream WHERE server = 'acme'"),
            "0");
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM requestlog WHERE server = 'acme'"),
            "0");
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM ticketlog WHERE server = 'acme'"),
            "0");
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM upstream WHERE server = 'other'"),
            "1");
  EXPECT_NE(db_.Scalar("SELECT count(*) FROM ticketlog WHERE server = 'other'"),
            "0");

  EXPECT_EQ(Send("DELETE", "/v1/upstream?whmcs=acme").body,
            "Server acme not in my database\n");
  EXPECT_EQ(Send("DELETE", "/v1/upstream").body, kNoName);
  EXPECT_EQ(Send("GET", "/v1/tickets?whmcs=acme").status, 400);
}

// An update names a registered upstream, makes its trial with the new values
// and then replaces the row by them, dropping the answers cached with the old
// ones; a refused one changes nothing.
TEST_F(UpstreamPlainTest, UpdatesAfterTrialFetch) {
  ASSERT_EQ(Register(Fields("acme")).status, 201);
  ASSERT_EQ(Register(Fields("other")).status, 201);
  ASSERT_EQ(Send("GET", "/v1/tickets?whmcs=acme").status, 200);
  ASSERT_EQ(Send("GET", "/v1/tickets?whmcs=other").status, 200);
  const std::string kRows =
      "SELECT (SELECT count(*) FROM requestlog WHERE server = 'acme') || ' ' "
      "|| (SELECT count(*) FROM ticketlog WHERE server = 'acme') || ' ' || "
      "(SELECT count(*) FROM requestlog WHERE server = 'other')";
  const std::string cached = db_.Scalar(kRows);
  ASSERT_THAT(cached, Not(StartsWith("0 ")));
  auto update =
      [&](const std::vector<std::pair<std::string, std::string>>& fields) {
        return Send("PUT", "/v1/upstreams", Urlencode(fields),
                    {"Content-Type: application/x-www-form-urlencoded"});
      };
  const std::string kRow =
      "SELECT backend || ' ' || endpoint || ' ' || identifier || ' ' || secret "
      "FROM upstream WHERE server = 'acme'";
  const std::string before = db_.Scalar(kRow);

  // Refused before any upstream call, in the words of a feed request.
  sim_.Clear();
  HttpReply unknown = update(Fields("nobody"));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "Server nobody not in my database\n");
  EXPECT_EQ(sim_.RequestBodies(), std::vector<std::string>{});
  // A trial that fails, in registration's words.
  auto wrong = Fields("acme");
  wrong[4].second = "wrong";
  HttpReply refused = update(wrong);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            "Unable to add server. Got error: Got error from upstream: "
            "Authentication Failed\n");
  auto unfit = Fields("acme");
  unfit[1].second = "billing.example.com/api.php";
  EXPECT_EQ(update(unfit).body,
            "Unable to add server. Got error: endpoint is not an absolute http "
            "or https URL\n");
  EXPECT_EQ(db_.Scalar(kRow), before);
  EXPECT_EQ(db_.Scalar(kRows), cached);
  // The registration's path does not take updates.
  EXPECT_EQ(Send("PUT", "/v1/upstream", Urlencode(Fields("acme")),
                 {"Content-Type: application/x-www-form-urlencoded"})
                .status,
            405);

  // New credentials at a new address.
  Simulator moved("id-2", "secret-2");
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"whmcs", "acme"},
      {"endpoint", moved.Endpoint()},
      {"backend", "https://moved.example.com/admin"},
      {"identifier", "id-2"},
      {"secret", "secret-2"}};
  HttpReply reply = update(fields);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(db_.Scalar(kRow), "https://moved.example.com/admin " +
                                  moved.Endpoint() + " id-2 secret-2");
  const auto trial = moved.RequestBodies();
  ASSERT_EQ(trial.size(), 1u);
  EXPECT_THAT(trial[0], HasSubstr("action=GetTickets&identifier=id-2&"));
  // Only that upstream's cache is gone.
  EXPECT_THAT(db_.Scalar(kRows), StartsWith("0 0 "));
  EXPECT_THAT(db_.Scalar(kRows), Not(EndsWith(" 0")));
  // Its feed is fetched anew with the new values.
  sim_.Clear();
  HttpReply feed = Send("GET", "/v1/tickets?whmcs=acme");
  EXPECT_EQ(feed.status, 200);
  EXPECT_THAT(feed.body, HasSubstr("https://moved.example.com/admin"));
  EXPECT_EQ(sim_.RequestBodies(), std::vector<std::string>{});
  EXPECT_GT(moved.RequestBodies().size(), 1u);
  EXPECT_EQ(LinesWith(service_.Stdout(), "\"PUT /v1/upstreams HTTP/1.1\" 200 0")
                .size(),
            1u);
  EXPECT_THAT(service_.Stdout() + service_.Stderr(),
              Not(HasSubstr("secret-2")));
}

// An installation's dates are its local times: with its zone they are
// dated in that zone, with its offset; each upstream keeps its own.
TEST_F(UpstreamPlainTest, ZoneMovesItsDates) {
  auto zoned = [&](const std::string& name, const std::string& zone) {
    auto fields = Fields(name);
    if (!zone.empty()) fields.emplace_back("timezone", zone);
    return fields;
  };
  ASSERT_EQ(Register(zoned("acme", "America/New_York")).status, 201);
  ASSERT_EQ(Register(Fields("other")).status, 201);
  EXPECT_EQ(db_.Query("SELECT server, coalesce(timezone, 'NULL') FROM "
                      "upstream ORDER BY server"),
            (std::vector<std::vector<std::string>>{{"acme", "America/New_York"},
                                                   {"other", "NULL"}}));
  HttpReply unknown = Register(zoned("mars", "Mars/Olympus_Mons"));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body,
            "Unable to add server. Got error: timezone: unknown time zone "
            "Mars/Olympus_Mons\n");

  auto dates = [&](const std::string& name) {
    HttpReply feed = Send("GET", "/v1/tickets?whmcs=" + name);
    EXPECT_EQ(feed.status, 200);
    std::vector<std::string> out;
    // Item dates only (indented below the channel's, which is the time of
    // the document).
    const std::regex date("\n      <pubDate>([^<]*)</pubDate>");
    for (std::sregex_iterator it(feed.body.begin(), feed.body.end(), date), end;
         it != end; ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  };
  using Dates = std::vector<std::string>;
  EXPECT_EQ(dates("acme"), (Dates{"Tue, 05 Mar 2024 07:08:09 -0500",
                                  "Wed, 06 Mar 2024 10:20:30 -0500",
                                  "Thu, 07 Mar 2024 14:00:00 -0500"}));
  EXPECT_EQ(dates("other"), (Dates{"Tue, 05 Mar 2024 07:08:09 +0000",
                                   "Wed, 06 Mar 2024 10:20:30 +0000",
                                   "Thu, 07 Mar 2024 14:00:00 +0000"}));
  // An update moves them at once, and one without a zone clears it.
  auto update = [&](const std::string& zone) {
    return Send("PUT", "/v1/upstreams", Urlencode(zoned("acme", zone)),
                {"Content-Type: application/x-www-form-urlencoded"})
        .status;
  };
  ASSERT_EQ(update("Europe/Berlin"), 200);
  EXPECT_EQ(dates("acme"), (Dates{"Tue, 05 Mar 2024 07:08:09 +0100",
                                  "Wed, 06 Mar 2024 10:20:30 +0100",
                                  "Thu, 07 Mar 2024 14:00:00 +0100"}));
  ASSERT_EQ(update(""), 200);
  EXPECT_EQ(dates("acme"), (Dates{"Tue, 05 Mar 2024 07:08:09 +0000",
                                  "Wed, 06 Mar 2024 10:20:30 +0000",
                                  "Thu, 07 Mar 2024 14:00:00 +0000"}));
  EXPECT_EQ(db_.Scalar("SELECT coalesce(timezone, 'NULL') FROM upstream "
                       "WHERE server = 'acme'"),
            "NULL");
}

// A database made before upstreams had a zone keeps working: every upstream
// reads as UTC, and only a zone is refused, saying why.
class UpstreamOldTableTest : public UpstreamTest {
 protected:
  static TestDatabase& Old(TestDatabase& db) {
    db.Exec("ALTER TABLE upstream DROP COLUMN timezone");
    return db;
  }
  TestDatabase& old_ = Old(db_);
  Service service_{{"DBSTRING='" + old_.dbstring() + "'\n", {}, true}};
};

TEST_F(UpstreamOldTableTest, ServesWithoutZones) {
  EXPECT_EQ(LinesWith(service_.Stderr(),
                      "WARN The upstream table has no timezone column")
                .size(),
            1u);
  auto fields = Fields("acme");
  fields.emplace_back("timezone", "America/New_York");
  HttpReply refused = Register(fields);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            "Unable to add server. Got error: timezone cannot be stored: the "
            "upstream table has no timezone column (apply "
            "db/migrations/0001_timezone.sql)\n");
  ASSERT_EQ(Register(Fields("acme")).status, 201);
  HttpReply feed = Send("GET", "/v1/tickets?whmcs=acme");
  EXPECT_EQ(feed.status, 200);
  EXPECT_THAT(feed.body,
              HasSubstr("<pubDate>Tue, 05 Mar 2024 07:08:09 +0000</pubDate>"));
  EXPECT_EQ(Send("PUT", "/v1/upstreams", Urlencode(Fields("acme")),
                 {"Content-Type: application/x-www-form-urlencoded"})
                .status,
            200);
  EXPECT_EQ(Send("GET", "/v1/tickets?whmcs=acme").status, 200);
}

// A stored text is UTF-8 without NUL bytes: a name that is not names no
// upstream (never the one whose name precedes the NUL), for a feed and for a
// removal alike, without a database error or a log record.
TEST_F(UpstreamPlainTest, NameNoRowCanHoldNamesNoUpstream) {
  ASSERT_EQ(Register(Fields("acme")).status, 201);
  HttpReply feed = Send("GET", "/v1/tickets?whmcs=acme%00x");
  EXPECT_EQ(feed.status, 400);
  EXPECT_EQ(feed.body, std::string("Server acme\0x not in my database\n", 33));
  for (const std::string query :
       {"acme%00x", "acme%FF", "%C3", "%ED%A0%80", "%C0%AF"}) {
    SCOPED_TRACE(query);
    for (const char* method : {"GET", "DELETE"}) {
      const std::string path =
          std::string(method) == "GET" ? "/v1/tickets" : "/v1/upstream";
      HttpReply reply = Send(method, path + "?whmcs=" + query);
      EXPECT_EQ(reply.status, 400);
      EXPECT_THAT(reply.body, EndsWith(" not in my database\n"));
    }
  }
  EXPECT_THAT(service_.Stderr(), Not(HasSubstr("invalid byte sequence")));
  HttpReply second = Register(Fields(std::string("new\0x", 5)));
  EXPECT_EQ(second.status, 500);
  EXPECT_EQ(
      second.body,
      "Unable to add server. Got error: Failed to insert. Error: invalid byte "
      "sequence for encoding \"UTF8\": 0x00\n");
  EXPECT_EQ(db_.Scalar("SELECT string_agg(server, ',') FROM upstream"), "acme");
}

TEST_F(UpstreamTest, SecretsAtRestAreSealedWithTheKey) {
  {
    Service service({"DBSTRING='" + db_.dbstring() +
                         "'\nUPSTREAM_SECRET_KEY=" + kKey + "\n",
                     {},
                     true});
    ASSERT_EQ(Register(Fields("sealed")).status, 201);
    const std::string stored =
        db_.Scalar("SELECT secret FROM upstream WHERE server='sealed'");
    EXPECT_THAT(stored, StartsWith("tfsec:v2:"));
    EXPECT_THAT(stored, Not(HasSubstr("sim-secret")));
    // A row stored in plain text before the key was set keeps working.
    db_.Exec(
        "INSERT INTO upstream VALUES ('plain', 'https://b.example.com', '" +
        sim_.Endpoint() + "', 'sim-id', 'sim-secret')");
    sim_.Clear();
    EXPECT_EQ(Send("GET", "/v1/tickets?whmcs=sealed").status, 200);
    EXPECT_EQ(Send("GET", "/v1/tickets?whmcs=plain").status, 200);
    for (const std::string& body : sim_.RequestBodies()) {
      EXPECT_THAT(body, HasSubstr("secret=sim-secret"));
    }
  }
  // Another key cannot open it: the feed says so with a 500 (the upstream is
  // not gone), every time, and the log names the upstream once, never the
  // secret. Readiness does not read secrets.
  Service service({"DBSTRING='" + db_.dbstring() +
                       "'\nUPSTREAM_SECRET_KEY="
                       "ZmVkY2JhOTg3NjU0MzIxMGZlZGNiYTk4NzY1NDMyMTA=\n",
                   {},
                   true});
  for (const char* path :
       {"/v1/tickets?whmcs=sealed", "/v1/tickets?whmcs=sealed&disallowcache=1",
        "/v1/tickets?whmcs=sealed"}) {
    SCOPED_TRACE(path);
    HttpReply reply = Send("GET", path);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body,
              "Unable to read the stored secret of server sealed: sealed "
              "secret failed authentication (wrong key or altered value)\n");
  }
  EXPECT_EQ(Send("GET", "/v1/tickets?whmcs=plain").status, 200);
  EXPECT_EQ(Send("GET", "/readyz").status, 200);
  const auto lines = LinesWith(service.Stderr(), "ERROR");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("Unable to read upstream secret"));
  EXPECT_THAT(lines[0], HasSubstr("server=sealed"));
  EXPECT_THAT(service.Stderr(), Not(HasSubstr("sim-secret")));
  // The name is still taken: registering again is refused as any duplicate
  // is; removed first, the upstream is registered anew under this key.
  HttpReply again = Register(Fields("sealed"));
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.body,
            "Unable to add server. Got error: Failed to insert. Error: "
            "duplicate key value violates unique constraint "
            "\"upstream_pkey\"\n");
  EXPECT_EQ(Send("DELETE", "/v1/upstream?whmcs=sealed").status, 200);
  EXPECT_EQ(Register(Fields("sealed")).status, 201);
  EXPECT_EQ(Send("GET", "/v1/tickets?whmcs=sealed").status, 200);
}

// A sealed secret belongs to its upstream: moved to another's row it opens
// for neither (a 500 for each), while one sealed by an earlier release,
// bound to no name, still opens.
TEST_F(UpstreamTest, SealedSecretsAreBoundToTheirUpstream) {
  Service service(
      {"DBSTRING='" + db_.dbstring() + "'\nUPSTREAM_SECRET_KEY=" + kKey + "\n",
       {},
       true});
  ASSERT_EQ(Register(Fields("a")).status, 201);
  ASSERT_EQ(Register(Fields("b")).status, 201);
  db_.Exec(
      "UPDATE upstream SET secret = CASE server WHEN 'a' THEN "
      "(SELECT secret FROM upstream WHERE server = 'b') ELSE "
      "(SELECT secret FROM upstream WHERE server = 'a') END "
      "WHERE server IN ('a', 'b')");
  for (const std::string name : {"a", "b"}) {
    SCOPED_TRACE(name);
    HttpReply reply = Send("GET", "/v1/tickets?whmcs=" + name);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "Unable to read the stored secret of server " + name +
                              ": sealed secret failed authentication (wrong "
                              "key or altered value)\n");
  }
  // "sim-secret" as an earlier release sealed it under kKey.
  db_.Exec("INSERT INTO upstream VALUES ('old', 'https://b.example.com', '" +
           sim_.Endpoint() + "', 'sim-id', '" + kUnboundSimSecret + "')");
  sim_.Clear();
  EXPECT_EQ(Send("GET", "/v1/tickets?whmcs=old").status, 200);
  ASSERT_FALSE(sim_.RequestBodies().empty());
  for (const std::string& body : sim_.RequestBodies()) {
    EXPECT_THAT(body, HasSubstr("secret=sim-secret"));
  }
}

// Without a key, a secret that carries either sealed form's marker would be
// read back as sealed later: refused before any upstream call.
TEST_F(UpstreamPlainTest, RefusesSecretsThatLookSealed) {
  for (const std::string marker : {"tfsec:v1:", "tfsec:v2:"}) {
    SCOPED_TRACE(marker);
    auto fields = Fields();
    for (auto& f : fields) {
      if (f.first == "secret") f.second = marker + "abc";
    }
    sim_.Clear();
    HttpReply reply = Register(fields);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body,
              "Unable to add server. Got error: a secret beginning "
              "with " +
                  marker +
                  " can only be stored when UPSTREAM_SECRET_KEY "
                  "is set\n");
    EXPECT_TRUE(sim_.RequestBodies().empty());
  }
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM upstream"), "0");
}

TEST(UpstreamDatabaseDownTest, StoringFailsWith500) {
  Simulator sim;
  Service service(
      {"DBSTRING='host=/nonexistent-socket-dir port=5999 user=x dbname=x "
       "connect_timeout=2'\n",
       {},
       true});
  HttpReply reply = Send("POST", "/v1/upstream",
                         Urlencode({{"whmcs", "acme"},
                                    {"endpoint", sim.Endpoint()},
                                    {"backend", "https://b.example.com"},
                                    {"identifier", "sim-id"},
                                    {"secret", "sim-secret"}}),
                         {"Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(reply.status, 500);
  EXPECT_THAT(
      reply.body,
      StartsWith("Unable to add server. Got error: Failed to insert. Error: "));
  EXPECT_THAT(reply.body, HasSubstr("nonexistent-socket-dir"));
  EXPECT_EQ(
      LinesWith(service.Stderr(), "ERROR Unable to add server error=").size(),
      1u);
  EXPECT_THAT(service.Stdout() + service.Stderr(),
              Not(HasSubstr("sim-secret")));
}

}  // namespace
}  // namespace tf::testing

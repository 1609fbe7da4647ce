// Access control through the real binary: the admin token, keyed feed URLs,
// the loopback-only protected mode seen from a peer beyond loopback (an
// address of the tests' own network namespace), and the listings read by
// real JSON and XML parsers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/integration/harness.h"

namespace tf::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "tok-7f3a91c2e4";
constexpr const char* kFeedKey = "feed-key-5b8d";
// HMAC-SHA256(kFeedKey, name), first 16 bytes in hex (Python's hmac).
constexpr const char* kAcmeKey = "d1404c1c70a01c6d2e14338ff8328c9e";
constexpr const char* kOtherKey = "6392647186331aff873173941519ae56";
constexpr const char* kNobodyKey = "5b203959d92b62252d864aee2933b89e";
// An address beyond loopback, put on lo of the tests' namespace.
constexpr const char* kRemote = "192.0.2.10";

const std::string kBearer = std::string("Authorization: Bearer ") + kToken;
const std::string kForm = "Content-Type: application/x-www-form-urlencoded";

std::string Registration(const std::string& name, const Simulator& sim) {
  return Urlencode({{"whmcs", name},
                    {"endpoint", sim.Endpoint()},
                    {"backend", "https://b.example/admin"},
                    {"identifier", "sim-id"},
                    {"secret", "sim-secret"}});
}

// Runs python3 on `script` with `input` as its first argument's file; gives
// its standard output, failing the test when it fails.
std::string Python(const std::string& script, const std::string& input) {
  const fs::path dir = fs::temp_directory_path() /
                       ("tf_access_py_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "run.py") << script;
  std::ofstream(dir / "input", std::ios::binary) << input;
  Process p(
      {"/usr/bin/python3", (dir / "run.py").string(), (dir / "input").string()},
      dir);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  std::string out = p.Stdout();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return out;
}

class AccessTest : public ::testing::Test {
 protected:
  std::unique_ptr<Service> Start(std::map<std::string, std::string> env) {
    return std::make_unique<Service>(
        Service::Options{"DBSTRING='" + db_.dbstring() + "'\n", env, true});
  }
  std::string Upstreams() {
    return db_.Scalar(
        "SELECT coalesce(string_agg(server, ',' ORDER BY server), '') FROM "
        "upstream");
  }

  TestDatabase db_;
  Simulator sim_;
};

// Each operator's route without, with a wrong and with the right token; the
// refusals reach neither the upstream nor the database.
TEST_F(AccessTest, AdminRoutesNeedTheToken) {
  auto svc = Start({{"ADMIN_TOKEN", kToken}});
  const std::string unauthorized =
      "Unauthorized: this route needs the admin token\n";
  struct Case {
    std::string method, target, body;
    long served;  // the status once the token is right
  } cases[] = {
      {"POST", "/v1/upstream", Registration("acme", sim_), 201},
      {"GET", "/v1/upstreams", "", 200},
      {"GET", "/v1/opml", "", 200},
      {"GET", "/metrics", "", 200},
      {"DELETE", "/v1/upstream?whmcs=acme", "", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    for (const std::string& presented :
         {std::string(), std::string("Authorization: Bearer guess-41c9"),
          std::string("Authorization: Basic ") + kToken}) {
      SCOPED_TRACE(presented);
      sim_.Clear();
      const std::string before = Upstreams();
      std::vector<std::string> headers = {kForm};
      if (!presented.empty()) headers.push_back(presented);
      HttpReply reply = Send(c.method, c.target, c.body, headers);
      EXPECT_EQ(reply.status, 401);
      EXPECT_EQ(reply.body, unauthorized);
      EXPECT_EQ(reply.Header("WWW-Authenticate"),
                "Bearer realm=\"ticketfeed\"");
      EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(sim_.RequestBodies(), std::vector<std::string>{});
      EXPECT_EQ(Upstreams(), before);
    }
    HttpReply reply = Send(c.method, c.target, c.body, {kForm, kBearer});
    EXPECT_EQ(reply.status, c.served) << reply.body;
  }
  EXPECT_EQ(Upstreams(), "");
  // Feeds have no key: loopback peers read them as before.
  ASSERT_EQ(
      Send("POST", "/v1/upstream", Registration("acme", sim_), {kForm, kBearer})
          .status,
      201);
  EXPECT_EQ(Send("GET", "/v1/tickets?whmcs=acme").status, 200);

  svc->process().Terminate();
  const std::string err = svc->Stderr();
  EXPECT_EQ(
      LinesWith(err, "Refused a request without a valid admin token").size(),
      15u)
      << err;
  EXPECT_THAT(err,
              HasSubstr("route=/v1/upstream method=DELETE peer=127.0.0.1:"));
  for (const std::string& log : {err, svc->Stdout()}) {
    EXPECT_THAT(log, Not(HasSubstr("guess-41c9")));
    EXPECT_THAT(log, Not(HasSubstr(kToken)));
    EXPECT_THAT(log, Not(HasSubstr("sim-secret")));
  }
}

// A keyed URL opens its own feed and no other; an unknown name answers as a
// wrong key does; conditional GET works as for plain URLs; the access log
// shows no key.
TEST_F(AccessTest, KeyedFeedUrls) {
  auto svc = Start({{"ADMIN_TOKEN", kToken}, {"FEED_KEY", kFeedKey}});
  for (const char* name : {"acme", "other"}) {
    ASSERT_EQ(
        Send("POST", "/v1/upstream", Registration(name, sim_), {kForm, kBearer})
            .status,
        201);
  }
  const std::string forbidden = "Forbidden: this feed needs its key\n";
  HttpReply acme =
      Send("GET", std::string("/v1/tickets?whmcs=acme&key=") + kAcmeKey);
  ASSERT_EQ(acme.status, 200) << acme.body;
  EXPECT_THAT(acme.body, HasSubstr("<title>Active tickets for acme</title>"));
  HttpReply other =
      Send("GET", std::string("/v1/tickets?key=") + kOtherKey + "&whmcs=other");
  ASSERT_EQ(other.status, 200) << other.body;

  const std::string refused[] = {
      "/v1/tickets?whmcs=acme",
      "/v1/tickets?whmcs=acme&key=",
      std::string("/v1/tickets?whmcs=acme&key=") + kOtherKey,
      std::string("/v1/tickets?whmcs=other&key=") + kAcmeKey,
      std::string("/v1/tickets?whmcs=acme&key=") + kAcmeKey + "0",
      "/v1/tickets?whmcs=nobody&key=00000000000000000000000000000000",
      std::string("/v1/tickets?whmcs=nobody&key=") + kAcmeKey,
  };
  for (const std::string& target : refused) {
    SCOPED_TRACE(target);
    HttpReply reply = Send("GET", target);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, forbidden);
    EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  // The right key of a name that is not registered: the same answer, with
  // nothing telling them apart.
  const std::string nobody = kNobodyKey;
  HttpReply unknown = Send("GET", "/v1/tickets?whmcs=nobody&key=" + nobody);
  HttpReply wrong =
      Send("GET", std::string("/v1/tickets?whmcs=nobody&key=") + kAcmeKey);
  EXPECT_EQ(unknown.status, 403);
  EXPECT_EQ(unknown.body, wrong.body);
  EXPECT_EQ(unknown.headers, wrong.headers);

  // The tag of the keyed feed gives a 304 as a plain one would.
  const std::string tag = acme.Header("ETag");
  ASSERT_FALSE(tag.empty());
  HttpReply again =
      Send("GET", std::string("/v1/tickets?whmcs=acme&key=") + kAcmeKey, "",
           {"If-None-Match: " + tag});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");

  svc->process().Terminate();
  const std::string out = svc->Stdout();
  EXPECT_THAT(
      out,
      HasSubstr("\"GET /v1/tickets?whmcs=acme&key=REDACTED HTTP/1.1\" 200"));
  EXPECT_THAT(
      out,
      HasSubstr("\"GET /v1/tickets?whmcs=acme&key=REDACTED HTTP/1.1\" 304"));
  for (const std::string& log : {out, svc->Stderr()}) {
    for (const std::string& secret :
         {std::string(kAcmeKey), std::string(kOtherKey), nobody,
          std::string(kFeedKey), std::string(kToken)}) {
      EXPECT_THAT(log, Not(HasSubstr(secret)));
    }
  }
  EXPECT_FALSE(
      LinesWith(svc->Stderr(), "Refused a feed request without a valid key")
          .empty());
}

// The listing and the OPML document, read by Python's json and xml.etree:
// every upstream with its keyed feed URL under PUBLIC_URL, no credential.
TEST_F(AccessTest, ListingsParseAndHoldNoSecret) {
  auto svc = Start({{"ADMIN_TOKEN", kToken},
                    {"FEED_KEY", kFeedKey},
                    {"PUBLIC_URL", "https://feeds.example.com/"}});
  for (const char* name : {"other", "acme"}) {
    ASSERT_EQ(
        Send("POST", "/v1/upstream", Registration(name, sim_), {kForm, kBearer})
            .status,
        201);
  }
  // acme's list is cached once its feed was read.
  ASSERT_EQ(
      Send("GET", std::string("/v1/tickets?whmcs=acme&key=") + kAcmeKey).status,
      200);

  HttpReply listing = Send("GET", "/v1/upstreams", "", {kBearer});
  ASSERT_EQ(listing.status, 200);
  EXPECT_EQ(listing.Header("Content-Type"), "application/json");
  const std::string json = Python(R"(import json, re, sys
rows = json.load(open(sys.argv[1], encoding="utf-8"))
for r in rows:
    assert sorted(r) == ["backend", "endpoint", "feed_url", "list_fetched_at", "name"], r
    at = r["list_fetched_at"]
    assert at is None or re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", at), at
    print(r["name"], r["endpoint"], r["backend"], r["feed_url"], "cached" if at else "none")
)",
                                  listing.body);
  const std::string endpoint = sim_.Endpoint();
  EXPECT_EQ(json, "acme " + endpoint +
                      " https://b.example/admin "
                      "https://feeds.example.com/v1/tickets?whmcs=acme&key=" +
                      kAcmeKey + " cached\nother " + endpoint +
                      " https://b.example/admin "
                      "https://feeds.example.com/v1/tickets?whmcs=other&key=" +
                      kOtherKey + " none\n");

  HttpReply opml = Send("GET", "/v1/opml", "", {kBearer});
  ASSERT_EQ(opml.status, 200);
  EXPECT_EQ(opml.Header("Content-Type"), "text/x-opml");
  const std::string outlines = Python(R"(import sys
import xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == "opml" and root.get("version") == "2.0", root.attrib
for o in root.find("body").findall("outline"):
    print(o.get("type"), o.get("text"), o.get("xmlUrl"))
)",
                                      opml.body);
  EXPECT_EQ(
      outlines,
      std::string("rss acme "
                  "https://feeds.example.com/v1/tickets?whmcs=acme&key=") +
          kAcmeKey +
          "\nrss other "
          "https://feeds.example.com/v1/tickets?whmcs=other&key=" +
          kOtherKey + "\n");
  for (const std::string& body : {listing.body, opml.body}) {
    EXPECT_THAT(body, Not(HasSubstr("sim-secret")));
    EXPECT_THAT(body, Not(HasSubstr("sim-id")));
    EXPECT_THAT(body, Not(HasSubstr(kFeedKey)));
  }
  // The feed URL listed opens its feed.
  EXPECT_EQ(Send("GET", std::string("/v1/tickets?whmcs=other&key=") + kOtherKey)
                .status,
            200);
}

// Puts kRemote on lo of the tests' own network namespace (scripts/test runs
// them in one), once.
void AddRemoteAddress() {
  Process show({"ip", "-o", "-4", "addr", "show", "dev", "lo"}, "/");
  ASSERT_EQ(show.Wait(), 0) << show.Stderr();
  if (show.Stdout().find(std::string(kRemote) + "/") != std::string::npos) {
    return;
  }
  Process add({"ip", "addr", "add", std::string(kRemote) + "/32", "dev", "lo"},
              "/");
  ASSERT_EQ(add.Wait(), 0) << add.Stderr();
}

// A peer beyond loopback is refused in protected mode (by the setting that
// would open each class), served once the credentials are set, and served
// everything with ALLOW_UNAUTHENTICATED=yes; health checks stay open.
TEST_F(AccessTest, PeerBeyondLoopback) {
  ASSERT_NO_FATAL_FAILURE(AddRemoteAddress());
  const std::string acme_feed = "/v1/tickets?whmcs=acme";
  {
    auto svc = Start({{"LISTEN_ADDR", ":8080"}});
    ASSERT_EQ(RegisterUpstream("acme", sim_.Endpoint()).status, 201);
    struct Case {
      std::string method, target;
      long status;
      std::string body;
    } cases[] = {
        {"GET", acme_feed, 403,
         "Forbidden: only loopback clients may read feeds until FEED_KEY is "
         "set\n"},
        {"GET", "/metrics", 403,
         "Forbidden: only loopback clients may use this route until "
         "ADMIN_TOKEN is set\n"},
        {"GET", "/v1/upstreams", 403,
         "Forbidden: only loopback clients may use this route until "
         "ADMIN_TOKEN is set\n"},
        {"DELETE", "/v1/upstream?whmcs=acme", 403,
         "Forbidden: only loopback clients may use this route until "
         "ADMIN_TOKEN is set\n"},
        {"GET", "/livez", 200, "ok\n"},
        {"GET", "/readyz", 200, "ok\n"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + " " + c.target);
      HttpReply reply = SendFrom(kRemote, c.method, c.target);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.body, c.body);
    }
    sim_.Clear();
    ASSERT_EQ(SendFrom(kRemote, "POST", "/v1/upstream",
                       Registration("taken", sim_), {kForm})
                  .status,
              403);
    EXPECT_EQ(sim_.RequestBodies(), std::vector<std::string>{});
    EXPECT_EQ(Upstreams(), "acme");
    // Loopback peers keep everything.
    EXPECT_EQ(Send("GET", acme_feed).status, 200);
    EXPECT_EQ(Send("GET", "/metrics").status, 200);

    svc->process().Terminate();
    const std::string err = svc->Stderr();
    EXPECT_THAT(err, HasSubstr("ADMIN_TOKEN is not set: registration, removal, "
                               "the listings and /metrics refuse every peer "
                               "beyond loopback"));
    EXPECT_THAT(err, HasSubstr("FEED_KEY is not set: the feeds refuse every "
                               "peer beyond loopback"));
    EXPECT_THAT(err, HasSubstr("Refused a request from beyond loopback "
                               "route=/v1/tickets method=GET "
                               "peer=[::ffff:192.0.2.10]:"));
    EXPECT_THAT(err, HasSubstr("setting=FEED_KEY"));
  }
  {
    auto svc = Start({{"LISTEN_ADDR", ":8080"},
                      {"ADMIN_TOKEN", kToken},
                      {"FEED_KEY", kFeedKey}});
    EXPECT_EQ(SendFrom(kRemote, "GET", acme_feed).status, 403);
    EXPECT_EQ(SendFrom(kRemote, "GET", acme_feed + "&key=" + kAcmeKey).status,
              200);
    EXPECT_EQ(SendFrom(kRemote, "GET", "/metrics").status, 401);
    EXPECT_EQ(SendFrom(kRemote, "GET", "/metrics", "", {kBearer}).status, 200);
    EXPECT_EQ(SendFrom(kRemote, "POST", "/v1/upstream",
                       Registration("second", sim_), {kForm, kBearer})
                  .status,
              201);
    // Required from loopback peers too, once set.
    EXPECT_EQ(Send("GET", acme_feed).status, 403);
    EXPECT_EQ(Send("GET", "/metrics").status, 401);
    svc->process().Terminate();
    EXPECT_THAT(svc->Stderr(), Not(HasSubstr("is not set")));
  }
  {
    auto svc =
        Start({{"LISTEN_ADDR", ":8080"}, {"ALLOW_UNAUTHENTICATED", "yes"}});
    EXPECT_EQ(SendFrom(kRemote, "GET", acme_feed).status, 200);
    EXPECT_EQ(SendFrom(kRemote, "GET", "/metrics").status, 200);
    EXPECT_EQ(SendFrom(kRemote, "GET", "/v1/opml").status, 200);
    EXPECT_EQ(SendFrom(kRemote, "DELETE", "/v1/upstream?whmcs=second").status,
              200);
    svc->process().Terminate();
    EXPECT_THAT(svc->Stderr(),
                HasSubstr("FEED_KEY is not set: the feeds are open to every "
                          "peer without a credential "
                          "(ALLOW_UNAUTHENTICATED=yes)"));
  }
}

// A peer beyond loopback learns that the database is not ready, not its
// error; a loopback peer gets the whole text.
TEST_F(AccessTest, ReadinessBeyondLoopbackHidesTheDatabaseError) {
  ASSERT_NO_FATAL_FAILURE(AddRemoteAddress());
  Service svc({"DBSTRING='host=/nonexistent-tf-socket dbname=x user=x'\n",
               {{"LISTEN_ADDR", ":8080"}},
               true});
  HttpReply remote = SendFrom(kRemote, "GET", "/readyz");
  EXPECT_EQ(remote.status, 503);
  EXPECT_EQ(remote.body, "database is not ready\n");
  HttpReply local = Send("GET", "/readyz");
  EXPECT_EQ(local.status, 503);
  EXPECT_THAT(local.body,
              HasSubstr("database is not ready: connection to server on "
                        "socket \"/nonexistent-tf-socket/.s.PGSQL.5432\""));
}

// A start-up setting that cannot be used stops the start, naming it.
TEST_F(AccessTest, CredentialSettingsThatCannotBeUsedStopTheStart) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {{{"ADMIN_TOKEN", kToken}, {"ADMIN_TOKEN_FILE", "/etc/hostname"}},
       "ADMIN_TOKEN and ADMIN_TOKEN_FILE are both set: set only one of them"},
      {{{"FEED_KEY_FILE", "/nonexistent-tf/key"}},
       "FEED_KEY_FILE is not usable: \"/nonexistent-tf/key\": cannot open it: "
       "No such file or directory"},
      {{{"ALLOW_UNAUTHENTICATED", "true"}},
       "ALLOW_UNAUTHENTICATED is not usable: \"true\": want yes or no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Service svc({"DBSTRING='" + db_.dbstring() + "'\n", c.env, false});
    EXPECT_EQ(svc.process().Wait(), 1);
    EXPECT_THAT(svc.Stderr(), HasSubstr(c.message));
    EXPECT_THAT(svc.Stderr(), Not(HasSubstr(kToken)));
  }
}

// The key covers the name only: the new-reply feed's URL is the plain one
// with newreplies=1 added, and without the key it is refused alike.
TEST_F(AccessTest, KeyedNewRepliesUrl) {
  auto svc = Start({{"ADMIN_TOKEN", kToken}, {"FEED_KEY", kFeedKey}});
  ASSERT_EQ(
      Send("POST", "/v1/upstream", Registration("acme", sim_), {kForm, kBearer})
          .status,
      201);
  const HttpReply variant =
      Send("GET", std::string("/v1/tickets?whmcs=acme&key=") + kAcmeKey +
                      "&newreplies=1");
  ASSERT_EQ(variant.status, 200) << variant.body;
  EXPECT_THAT(variant.body, HasSubstr("<guid isPermaLink=\"false\">"));
  const HttpReply refused =
      Send("GET", std::string("/v1/tickets?whmcs=acme&key=") + kOtherKey +
                      "&newreplies=1");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Forbidden: this feed needs its key\n");
  EXPECT_EQ(Send("GET", "/v1/tickets?whmcs=acme&newreplies=1").status, 403);
}

}  // namespace
}  // namespace tf::testing

// The new-reply feed end to end: a ticket a customer writes to again comes
// back as a new unread item in real feed software, where the told feed keeps
// it read.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>

#include "tests/integration/harness.h"

namespace tf::testing {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// Two tickets awaiting a reply; the second has no replies.
constexpr const char* kBefore = R"({"tickets": [
  {"id": "7", "tid": "AB-7", "date": "2024-03-05 07:08:09",
   "subject": "Printer on fire", "status": "Awaiting Reply", "priority": "High",
   "lastreply": "2024-03-05 07:08:09",
   "replies": [
     {"replyid": "0", "name": "Alice", "email": "alice@example.com",
      "date": "2024-03-05 07:08:09", "message": "It burns\nstill"}]},
  {"id": "9", "tid": "AB-9", "date": "2024-03-05 08:00:00", "subject": "Second",
   "status": "Awaiting Reply", "priority": "Low",
   "lastreply": "2024-03-05 08:00:00", "replies": []}
]})";

// Staff answered ticket 7, and its customer wrote again: it is back in the
// list with the same link and date.
constexpr const char* kAfter = R"({"tickets": [
  {"id": "7", "tid": "AB-7", "date": "2024-03-05 07:08:09",
   "subject": "Printer on fire", "status": "Awaiting Reply", "priority": "High",
   "lastreply": "2024-03-07 08:00:00",
   "replies": [
     {"replyid": "0", "name": "Alice", "email": "alice@example.com",
      "date": "2024-03-05 07:08:09", "message": "It burns\nstill"},
     {"replyid": "51", "name": "Bob Admin", "email": "",
      "date": "2024-03-06 09:00:00", "message": "Unplug it.", "admin": "Bob"},
     {"replyid": "52", "name": "Alice", "email": "alice@example.com",
      "date": "2024-03-07 08:00:00", "message": "Done\r\nstill burns"}]},
  {"id": "9", "tid": "AB-9", "date": "2024-03-05 08:00:00", "subject": "Second",
   "status": "Awaiting Reply", "priority": "Low",
   "lastreply": "2024-03-05 08:00:00", "replies": []}
]})";

constexpr const char* kBackend = "https://billing.example.com/admin";
constexpr const char* kPlainUrl = "http://localhost:8080/v1/tickets?whmcs=acme";
constexpr const char* kNewRepliesUrl =
    "http://localhost:8080/v1/tickets?whmcs=acme&newreplies=1";

fs::path WriteData() {
  const fs::path path = fs::temp_directory_path() / "tf_new_replies.json";
  std::ofstream(path) << kBefore;
  return path;
}

std::vector<std::string> Guids(const std::string& body) {
  static const std::regex kGuid(
      R"re(<guid isPermaLink="false">([0-9a-f]{64})</guid>)re");
  std::vector<std::string> out;
  for (std::sregex_iterator it(body.begin(), body.end(), kGuid), end; it != end;
       ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

class NewRepliesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"acme", "acme2"}) {
      // Two names on one endpoint: two upstreams.
      HttpReply reply = RegisterUpstream(name, sim_.Endpoint(), kBackend);
      ASSERT_EQ(reply.status, 201) << reply.body;
    }
    dir_ = fs::temp_directory_path() / "tf_new_replies";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The customer's new reply, and the service's cached rows of acme made
  // old enough to be fetched again (as five minutes later).
  void CustomerRepliesAgain() {
    sim_.SetTickets(kAfter);
    AgeRows("1 hour");
  }
  // Moves the cached rows `age` (an SQL interval) into the past.
  void AgeRows(const std::string& age) {
    db_.Exec("UPDATE requestlog SET lastupdated = lastupdated - interval '" +
             age + "'");
    db_.Exec("UPDATE ticketlog SET lastupdated = lastupdated - interval '" +
             age + "'");
  }

  // Each entry of the feed at `url` as feedparser reads it:
  // "link|id|guidislink".
  std::string FeedparserEntries(const std::string& url) {
    std::ofstream(dir_ / "ids.py") << R"(import sys, feedparser
d = feedparser.parse(sys.argv[1])
print("bozo", int(d.bozo))
for e in d.entries:
    print(e.link + "|" + e.get("id", "-") + "|" + str(e.get("guidislink")))
)";
    Process feedparser({"/usr/bin/python3", (dir_ / "ids.py").string(), url},
                       dir_);
    EXPECT_EQ(feedparser.Wait(), 0) << feedparser.Stderr();
    return feedparser.Stdout();
  }

  // newsboat reloads every feed of its url file, unattended, and says how
  // many items it has unread.
  std::string NewsboatReload() {
    Process newsboat(
        {"newsboat", "-u", (dir_ / "urls").string(), "-C",
         (dir_ / "config").string(), "-c", (dir_ / "cache.db").string(), "-x",
         "reload", "print-unread"},
        dir_, {{"HOME", dir_.string()}});
    EXPECT_EQ(newsboat.Wait(std::chrono::seconds(60)), 0) << newsboat.Stderr();
    return newsboat.Stdout();
  }
  std::string NewsboatQuery(const std::string& sql) {
    Process sqlite({"sqlite3", (dir_ / "cache.db").string(), sql}, dir_);
    EXPECT_EQ(sqlite.Wait(), 0) << sqlite.Stderr();
    return sqlite.Stdout();
  }

  Simulator sim_{"sim-id", "sim-secret", WriteData().string()};
  TestDatabase db_;
  Service service_{
      {"DBSTRING='" + db_.dbstring() + "'\n", {{"TZ", "UTC"}}, true}};
  fs::path dir_;
};

// The variant is its own document: the told one is unchanged beside it, and
// each is kept, tagged and answered conditionally on its own.
TEST_F(NewRepliesTest, VariantBesideTheToldDocument) {
  const HttpReply plain = Send("GET", "/v1/tickets?whmcs=acme");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_THAT(plain.body, Not(HasSubstr("<guid")));
  EXPECT_THAT(plain.body, HasSubstr("It burns&#xA;still"));

  const HttpReply variant = Send("GET", "/v1/tickets?whmcs=acme&newreplies=1");
  ASSERT_EQ(variant.status, 200) << variant.body;
  EXPECT_EQ(variant.Header("Content-Type"), "application/rss+xml");
  EXPECT_EQ(variant.Header("Content-Length"),
            std::to_string(variant.body.size()));
  EXPECT_THAT(variant.body, HasSubstr("It burns&lt;br&gt;still"));
  const std::vector<std::string> guids = Guids(variant.body);
  ASSERT_EQ(guids.size(), 2u) << variant.body;
  EXPECT_NE(guids[0], guids[1]);
  // Without its guids and line breaks it is the told document.
  std::string stripped = std::regex_replace(
      variant.body,
      std::regex(R"(\n      <guid isPermaLink="false">[0-9a-f]+</guid>)"), "");
  stripped = std::regex_replace(stripped, std::regex("&lt;br&gt;"), "&#xA;");
  EXPECT_EQ(stripped, plain.body);

  // Other values of newreplies ask for the told document.
  for (const char* other : {"0", "", "yes", "true"}) {
    SCOPED_TRACE(other);
    const HttpReply told =
        Send("GET", std::string("/v1/tickets?whmcs=acme&newreplies=") + other);
    EXPECT_EQ(told.status, 200);
    EXPECT_EQ(told.body, plain.body);
    EXPECT_EQ(told.Header("ETag"), plain.Header("ETag"));
  }

  const std::string plain_tag = plain.Header("ETag");
  const std::string variant_tag = variant.Header("ETag");
  ASSERT_FALSE(variant_tag.empty());
  EXPECT_NE(variant_tag, plain_tag);
  EXPECT_EQ(Send("GET", "/v1/tickets?whmcs=acme&newreplies=1", "",
                 {"If-None-Match: " + variant_tag})
                .status,
            304);
  EXPECT_EQ(Send("GET", "/v1/tickets?whmcs=acme&newreplies=1", "",
                 {"If-None-Match: " + plain_tag})
                .status,
            200);
  EXPECT_EQ(
      Send("GET", "/v1/tickets?whmcs=acme", "", {"If-None-Match: " + plain_tag})
          .status,
      304);
  // Served again from memory, byte for byte.
  EXPECT_EQ(Send("GET", "/v1/tickets?whmcs=acme&newreplies=1").body,
            variant.body);

  // The same tickets of another upstream on the same endpoint have other
  // guids.
  const HttpReply other = Send("GET", "/v1/tickets?whmcs=acme2&newreplies=1");
  ASSERT_EQ(other.status, 200) << other.body;
  const std::vector<std::string> other_guids = Guids(other.body);
  ASSERT_EQ(other_guids.size(), 2u);
  EXPECT_NE(other_guids[0], guids[0]);
  EXPECT_NE(other_guids[1], guids[1]);
}

// feedparser keys entries on the guid: ticket 7's changes with the new
// reply, ticket 9's stays.
TEST_F(NewRepliesTest, FeedparserSeesANewIdAfterANewReply) {
  const std::string before = FeedparserEntries(kNewRepliesUrl);
  // The told feed's entries have no id of their own.
  EXPECT_THAT(FeedparserEntries(kPlainUrl),
              HasSubstr("supporttickets.php?action=view&id=7|-|None\n"));
  CustomerRepliesAgain();
  const std::string after = FeedparserEntries(kNewRepliesUrl);

  const std::regex entry(R"re((\S+)\|([0-9a-f]{64})\|False\n)re");
  std::map<std::string, std::string> ids_before, ids_after;
  for (auto [text, ids] :
       {std::pair{&before, &ids_before}, std::pair{&after, &ids_after}}) {
    SCOPED_TRACE(*text);
    EXPECT_THAT(*text, StartsWith("bozo 0\n"));
    for (std::sregex_iterator it(text->begin(), text->end(), entry), end;
         it != end; ++it) {
      (*ids)[(*it)[1]] = (*it)[2];
    }
    ASSERT_EQ(ids->size(), 2u);
  }
  const std::string link7 =
      std::string(kBackend) + "/supporttickets.php?action=view&id=7";
  const std::string link9 =
      std::string(kBackend) + "/supporttickets.php?action=view&id=9";
  EXPECT_NE(ids_before.at(link7), ids_after.at(link7));
  EXPECT_EQ(ids_before.at(link9), ids_after.at(link9));
}

// newsboat, having read everything, shows the returning ticket as one new
// unread item of the new-reply feed; in the told feed it stays read.
TEST_F(NewRepliesTest, NewsboatShowsAReturningTicketAsUnread) {
  std::ofstream(dir_ / "urls") << kPlainUrl << "\n" << kNewRepliesUrl << "\n";
  std::ofstream(dir_ / "config") << "";
  // The feeds were last changed a while ago: newsboat asks by date, and its
  // HTTP client takes an answer dated within the same second as unchanged.
  ASSERT_EQ(Send("GET", "/v1/tickets?whmcs=acme").status, 200);
  AgeRows("2 minutes");
  EXPECT_THAT(NewsboatReload(), StartsWith("4 unread"));
  // The reader reads them all.
  NewsboatQuery("UPDATE rss_item SET unread = 0");
  EXPECT_THAT(NewsboatReload(), StartsWith("0 unread"));

  CustomerRepliesAgain();
  EXPECT_THAT(NewsboatReload(), StartsWith("1 unread"));
  EXPECT_EQ(NewsboatQuery("SELECT feedurl, url FROM rss_item WHERE unread = 1"),
            std::string(kNewRepliesUrl) + "|" + kBackend +
                "/supporttickets.php?action=view&id=7\n");
  // The new item holds the new reply, its lines apart.
  EXPECT_THAT(NewsboatQuery("SELECT content FROM rss_item WHERE unread = 1"),
              HasSubstr("Done<br>still burns"));
  // The told feed updated ticket 7 in place, still read.
  EXPECT_THAT(NewsboatQuery("SELECT unread, content FROM rss_item WHERE "
                            "feedurl = '" +
                            std::string(kPlainUrl) + "' AND url LIKE '%id=7'"),
              AllOf(StartsWith("0|"), HasSubstr("still burns")));
}

}  // namespace
}  // namespace tf::testing

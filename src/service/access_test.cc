/*
 * Checks the access rules from the smallest part up to a wrapped route. IsLoopbackPeer and
 * FeedUrlKey are tested alone first, then CheckAccess as a table of policies, route classes and
 * requests, and last Guarded with a real handler, reply and log. Requests are built in memory by
 * MakeRequest, so the peer address is just a string and no socket is opened. The feed cases rest
 * on kAcmeKey, which the FeedUrlKey test ties to the same feed key and name that they use.
 */
#include "service/access.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/message.h"
#include "http/router.h"
#include "http/test_support.h"
#include "log/capture.h"
#include "log/log.h"

namespace tf::service {
namespace {

using http::Access;
using http::test::Headers;
using http::test::HeadersOf;

constexpr std::string_view kLoopback = "127.0.0.1:40000";
// An address from a block reserved for documentation, standing for a peer that is not loopback.
constexpr std::string_view kRemote = "192.0.2.10:40000";
// The key for name "acme" under feed key "feed-key". Cases that expect it to pass must use both,
// and changing either means changing this value.
const std::string kAcmeKey = "2cd1174feea96f8c25a2ae053e55c458";

// Builds a GET request as if it came from `peer`. A case that needs another method changes it
// afterwards, as the DELETE one below does.
http::Request MakeRequest(std::string_view peer, std::string target,
                          std::vector<http::Header> headers = {}) {
  http::Request r;
  r.method = "GET";
  r.target = std::move(target);
  r.version = "HTTP/1.1";
  r.headers = std::move(headers);
  r.remote_addr = std::string(peer);
  return r;
}

TEST(AccessTest, LoopbackPeers) {
  struct Case {
    std::string peer;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:40000", true},
      {"127.1.2.3:1", true},
      {"127.255.255.255:65535", true},
      {"[::1]:8080", true},
      {"[::ffff:127.0.0.1]:8080", true},
      {"[::ffff:127.9.9.9]:8080", true},
      {"192.0.2.10:40000", false},
      {"128.0.0.1:1", false},
      {"10.127.0.1:1", false},
      {"[::2]:8080", false},
      {"[2001:db8::1]:8080", false},
      {"[::ffff:192.0.2.10]:8080", false},
      {"[::127.0.0.1]:8080", false},  // IPv4-compatible, not mapped
      {"", false},
      {"127.0.0.1", false},
      {"localhost:80", false},
      {"[::1:8080", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(IsLoopbackPeer(c.peer), c.loopback);
  }
}

// Pinned against another HMAC implementation (Python's hmac module).
TEST(AccessTest, FeedUrlKeyIsTheHexOfTheMacsFirstHalf) {
  // The four calls vary the name and the feed key in turn, so a result that ignored either input
  // would fail here.
  EXPECT_EQ(FeedUrlKey("feed-key", "acme"), kAcmeKey);
  EXPECT_EQ(FeedUrlKey("feed-key", "other"),
            "62ceac71fa3761d5890ff5efbff2986e");
  EXPECT_EQ(FeedUrlKey("k", "acme"), "eb2d29123bbb2a25be7ff91749165d7a");
  // The name goes into the MAC as raw bytes; these are the UTF-8 form of an accented letter.
  EXPECT_EQ(FeedUrlKey("feed-key", "caf\xC3\xA9"),
            "2d9493d23861ec1639a9a06e6838d0ce");
}

TEST(AccessTest, Verdicts) {
  // No credential and no permission, so the peer address alone decides for the protected classes.
  const AccessPolicy none;
  // The third member is allow_unauthenticated, which opens both classes to remote peers while
  // their credentials are empty.
  const AccessPolicy allow{"", "", true};
  // Only the admin class has a credential here and only the feed class in the next policy, which
  // shows that setting one leaves the other on the loopback rule.
  const AccessPolicy admin{"s3cr3t-token", "", false};
  const AccessPolicy keyed{"", "feed-key", false};
  // Permission is given here too, to show that it has no effect on a class whose credential is
  // set.
  const AccessPolicy both{.admin_token = "s3cr3t-token",
                          .feed_key = "feed-key",
                          .allow_unauthenticated = true};
  // Already has a query, so cases add their key with "&key=".
  const std::string feed = "/v1/tickets?whmcs=acme";
  const http::Header bearer{"Authorization", "Bearer s3cr3t-token"};
  // One row for each call of CheckAccess. `text` and `reason` default to empty because rows that
  // expect status 0 leave them out. The policies are held by pointer and must stay in scope as
  // long as the table.
  struct Case {
    std::string name;
    const AccessPolicy* policy;
    Access access;
    http::Request request;
    int status;
    std::string_view text = {};
    std::string_view reason = {};
  } cases[] = {
      // Without credentials: loopback only, unless allowed.
      {"open, remote", &none, Access::kOpen, MakeRequest(kRemote, "/livez"), 0},
      {"admin, loopback", &none, Access::kAdmin,
       MakeRequest(kLoopback, "/metrics"), 0},
      {"admin, ::1", &none, Access::kAdmin, MakeRequest("[::1]:1", "/metrics"),
       0},
      {"admin, remote", &none, Access::kAdmin, MakeRequest(kRemote, "/metrics"),
       403, kAdminLoopbackOnly, "beyond loopback"},
      {"admin, remote, forwarded from loopback", &none, Access::kAdmin,
       MakeRequest(kRemote, "/metrics", {{"X-Forwarded-For", "127.0.0.1"}}),
       403, kAdminLoopbackOnly, "beyond loopback"},
      {"feed, loopback", &none, Access::kFeed, MakeRequest(kLoopback, feed), 0},
      {"feed, remote", &none, Access::kFeed, MakeRequest(kRemote, feed), 403,
       kFeedLoopbackOnly, "beyond loopback"},
      {"admin, remote, allowed", &allow, Access::kAdmin,
       MakeRequest(kRemote, "/metrics"), 0},
      {"feed, remote, allowed", &allow, Access::kFeed,
       MakeRequest(kRemote, feed), 0},
      // The admin token, from every peer.
      {"token, loopback, none", &admin, Access::kAdmin,
       MakeRequest(kLoopback, "/metrics"), 401, kAdminTokenNeeded, "missing"},
      {"token, remote, right", &admin, Access::kAdmin,
       MakeRequest(kRemote, "/metrics", {bearer}), 0},
      {"token, scheme in lower case", &admin, Access::kAdmin,
       MakeRequest(kRemote, "/metrics",
                   {{"authorization", "bearer   s3cr3t-token "}}),
       0},
      {"token, wrong", &admin, Access::kAdmin,
       MakeRequest(kLoopback, "/metrics",
                   {{"Authorization", "Bearer s3cr3t-tokem"}}),
       401, kAdminTokenNeeded, "wrong"},
      {"token, a prefix", &admin, Access::kAdmin,
       MakeRequest(kLoopback, "/metrics", {{"Authorization", "Bearer s3cr3t"}}),
       401, kAdminTokenNeeded, "wrong"},
      {"token, longer", &admin, Access::kAdmin,
       MakeRequest(kLoopback, "/metrics",
                   {{"Authorization", "Bearer s3cr3t-token2"}}),
       401, kAdminTokenNeeded, "wrong"},
      {"token, basic scheme", &admin, Access::kAdmin,
       MakeRequest(kLoopback, "/metrics",
                   {{"Authorization", "Basic s3cr3t-token"}}),
       401, kAdminTokenNeeded, "missing"},
      {"token, no credentials", &admin, Access::kAdmin,
       MakeRequest(kLoopback, "/metrics", {{"Authorization", "Bearer"}}), 401,
       kAdminTokenNeeded, "missing"},
      {"token, in the query", &admin, Access::kAdmin,
       MakeRequest(kLoopback, "/metrics?token=s3cr3t-token"), 401,
       kAdminTokenNeeded, "missing"},
      {"token set, feeds still loopback only", &admin, Access::kFeed,
       MakeRequest(kRemote, feed, {bearer}), 403, kFeedLoopbackOnly,
       "beyond loopback"},
      // Feed keys, from every peer.
      {"key, right, remote", &keyed, Access::kFeed,
       MakeRequest(kRemote, feed + "&key=" + kAcmeKey), 0},
      {"key, right, first", &keyed, Access::kFeed,
       MakeRequest(kRemote, "/v1/tickets?key=" + kAcmeKey + "&whmcs=acme"), 0},
      {"key, missing, loopback", &keyed, Access::kFeed,
       MakeRequest(kLoopback, feed), 403, kFeedKeyNeeded, "missing"},
      {"key, empty", &keyed, Access::kFeed,
       MakeRequest(kLoopback, feed + "&key="), 403, kFeedKeyNeeded, "missing"},
      {"key, another feed's", &keyed, Access::kFeed,
       MakeRequest(kLoopback, "/v1/tickets?whmcs=other&key=" + kAcmeKey), 403,
       kFeedKeyNeeded, "wrong"},
      {"key, upper case", &keyed, Access::kFeed,
       MakeRequest(kLoopback, feed + "&key=2CD1174FEEA96F8C25A2AE053E55C458"),
       403, kFeedKeyNeeded, "wrong"},
      {"key, cut short", &keyed, Access::kFeed,
       MakeRequest(kLoopback, feed + "&key=" + kAcmeKey.substr(0, 31)), 403,
       kFeedKeyNeeded, "wrong"},
      {"key, the whole MAC", &keyed, Access::kFeed,
       MakeRequest(kLoopback, feed + "&key=" + kAcmeKey + "00"), 403,
       kFeedKeyNeeded, "wrong"},
      // The key is for the name the handler serves: its first "whmcs".
      {"key, for a second name", &keyed, Access::kFeed,
       MakeRequest(kLoopback,
                   "/v1/tickets?whmcs=other&whmcs=acme&key=" + kAcmeKey),
       403, kFeedKeyNeeded, "wrong"},
      {"key, form that does not parse", &keyed, Access::kFeed,
       MakeRequest(kLoopback, feed + "&key=" + kAcmeKey + "&x=%zz"), 403,
       kFeedKeyNeeded, "missing"},
      {"key set, admin still loopback only", &keyed, Access::kAdmin,
       MakeRequest(kRemote, "/metrics"), 403, kAdminLoopbackOnly,
       "beyond loopback"},
      // Allowing the unauthenticated opens nothing that has a credential.
      {"both, allowed, no token", &both, Access::kAdmin,
       MakeRequest(kRemote, "/metrics"), 401, kAdminTokenNeeded, "missing"},
      {"both, allowed, no key", &both, Access::kFeed,
       MakeRequest(kRemote, feed), 403, kFeedKeyNeeded, "missing"},
      {"both, open", &both, Access::kOpen, MakeRequest(kRemote, "/readyz"), 0},
  };
  // Some refusals turn on details. The "Basic" row gives "missing", not "wrong", because another
  // scheme counts as no token at all. In the row with two names the first "whmcs" is "other", so
  // the expected key is made for "other" and acme's does not match. In the row with "%zz" the key
  // is right, but the bad escape spoils the whole form and the reason is "missing". The
  // X-Forwarded-For row stays refused because only remote_addr is looked at.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AccessVerdict got = CheckAccess(*c.policy, c.access, c.request);
    EXPECT_EQ(got.status, c.status);
    // Text and reason have a meaning only for refused requests.
    if (c.status != 0) {
      EXPECT_EQ(got.text, c.text);
      EXPECT_EQ(got.reason, c.reason);
    }
  }
}

// The wrapper answers refused requests itself, logs them without the value
// presented, and leaves the handler alone.
TEST(AccessTest, GuardedRefusesBeforeTheHandler) {
  log::Logger logger;
  log::ScopedCapture capture(logger);
  // Both credentials are set, so even the loopback peer below needs a valid key.
  auto policy = std::make_shared<const AccessPolicy>(
      AccessPolicy{"s3cr3t-token", "feed-key", false});
  // Shared by the handlers of all the routes below, so it has to be set back before each request.
  int called = 0;
  // Wraps a handler that counts its calls and answers 200. It captures the locals by reference, so
  // the routes it makes must not outlive this test.
  auto route = [&](std::string method, std::string path, Access access) {
    return Guarded(
        http::Route{std::move(method), std::move(path),
                    [&](http::ResponseWriter& w, const http::Request&) {
                      ++called;
                      w.WriteHeader(200);
                    },
                    false, access},
        policy, &logger);
  };
  // What the error reply itself sets; a 403 is expected to carry these and nothing more.
  const Headers error_headers = {{"Content-Type", "text/plain; charset=utf-8"},
                                 {"X-Content-Type-Options", "nosniff"}};
  // The challenge stands first because Guarded sets it before the error reply adds its own
  // headers. Headers are compared in order, so the two lists are joined in that order.
  Headers unauthorized_headers = {
      {"Www-Authenticate", "Bearer realm=\"ticketfeed\""}};
  unauthorized_headers.insert(unauthorized_headers.end(), error_headers.begin(),
                              error_headers.end());

  // One request through a guarded route, with all that can be seen of it afterwards: status,
  // headers, body and log.
  struct Case {
    std::string name;
    http::Route route;
    http::Request request;
    int status;
    Headers headers;
    std::string body;
    std::string log;  // "" for none
  } cases[] = {
      {"wrong token", route("DELETE", "/v1/upstream", Access::kAdmin),
       [] {
         http::Request r = MakeRequest(kRemote, "/v1/upstream?whmcs=acme",
                                       {{"Authorization", "Bearer guess-1"}});
         // Set to something other than GET to show that the log record takes the method from the
         // request.
         r.method = "DELETE";
         return r;
       }(),
       401, unauthorized_headers,
       "Unauthorized: this route needs the admin token\n",
       "WARN Refused a request without a valid admin token "
       "route=/v1/upstream method=DELETE peer=192.0.2.10:40000 "
       "credential=wrong\n"},
      {"right token",
       route("GET", "/metrics", Access::kAdmin),
       MakeRequest(kRemote, "/metrics",
                   {{"Authorization", "Bearer s3cr3t-token"}}),
       200,
       {},
       "",
       ""},
      {"wrong key", route("GET", "/v1/tickets", Access::kFeed),
       MakeRequest(kLoopback, "/v1/tickets?whmcs=acme&key=guess-2"), 403,
       error_headers, "Forbidden: this feed needs its key\n",
       "WARN Refused a feed request without a valid key route=/v1/tickets "
       "method=GET peer=127.0.0.1:40000 credential=wrong\n"},
      {"open",
       route("GET", "/livez", Access::kOpen),
       MakeRequest(kRemote, "/livez"),
       200,
       {},
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count must start from zero in each round, or the call of an earlier row would be counted
    // again.
    called = 0;
    http::ResponseWriter w;
    c.route.handler(w, c.request);
    // The handler runs exactly once when the request is let through and not at all when it is
    // refused.
    EXPECT_EQ(called, c.status == 200 ? 1 : 0);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(HeadersOf(w), c.headers);
    EXPECT_EQ(w.body(), c.body);
    std::vector<std::string> lines;
    // The expected log is this row's alone, so what earlier rows logged must have been taken out
    // by now.
    for (const std::string& line : capture.Take()) {
      lines.emplace_back(log::StripStamp(line));
      // Both wrong credentials in the table contain "guess" and the right token contains "s3cr3t".
      // The whole line is searched, stamp included, so neither value may turn up anywhere in a
      // record.
      EXPECT_EQ(line.find("guess"), std::string::npos) << line;
      EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    }
    // An empty `log` demands that nothing was written, and any other value exactly one record.
    EXPECT_EQ(lines, c.log.empty() ? std::vector<std::string>{}
                                   : std::vector<std::string>{c.log});
  }

  // Protected mode names the setting that would open the route.
  auto open_policy = std::make_shared<const AccessPolicy>();
  // The default policy has no admin token and gives no permission, so the refusal comes from the
  // peer address and takes the other branch of the log.
  http::Route metrics = Guarded(
      http::Route{
          "GET", "/metrics",
          [&](http::ResponseWriter&, const http::Request&) { ++called; }, false,
          Access::kAdmin},
      open_policy, &logger);
  // The last row above was let through and left the count at 1.
  called = 0;
  http::ResponseWriter w;
  metrics.handler(w, MakeRequest(kRemote, "/metrics"));
  EXPECT_EQ(called, 0);
  EXPECT_EQ(w.status(), 403);
  // The reply's body is the message with a line feed added.
  EXPECT_EQ(w.body(), std::string(kAdminLoopbackOnly) + "\n");
  std::vector<std::string> lines;
  for (const std::string& line : capture.Take()) {
    lines.emplace_back(log::StripStamp(line));
  }
  // The setting is ADMIN_TOKEN because the route is of the admin class; for a feed route it would
  // be FEED_KEY.
  EXPECT_EQ(lines, std::vector<std::string>{
                       "WARN Refused a request from beyond loopback "
                       "route=/metrics method=GET peer=192.0.2.10:40000 "
                       "setting=ADMIN_TOKEN\n"});
}

}  // namespace
}  // namespace tf::service

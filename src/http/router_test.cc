/*
 * Checks which handler, if any, takes a request and what the router replies when none does. The
 * fixture builds handlers that append their name to a shared list and write it as the body, so a
 * test can tell from either that a handler ran. The cases are tables of requests, run in a loop
 * against one router: full replies through Serve, route indexes through Dispatch, and the inline
 * policy through RunsInline, which must leave the list empty.
 */
#include "http/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/test_support.h"

namespace tf::http {
namespace {

using test::Headers;
using test::HeadersOf;

// What an ErrorReply carries. Header lists are compared whole, so a case that expects {} also
// asserts that these are absent, as for 405.
const Headers kErrorHeaders = {{"Content-Type", "text/plain; charset=utf-8"},
                               {"X-Content-Type-Options", "nosniff"}};

// The service's route table, with handlers that name themselves.
class RouterTest : public testing::Test {
 protected:
  // 299 is a status the router does not send itself, so it marks a reply as a handler's. The
  // handler keeps a pointer to the fixture and must not be called after the test ends.
  Handler Named(std::string name) {
    return [this, name](ResponseWriter& w, const Request&) {
      called_.push_back(name);
      w.WriteHeader(299);
      w.Write(name);
    };
  }

  // The order of the rows matters: the Dispatch test expects their positions, 0 to 2, as results.
  Router MakeRouter() {
    return Router({{"GET", "/v1/tickets", Named("GetTickets")},
                   {"POST", "/v1/upstream", Named("AddUpstream")},
                   {"DELETE", "/v1/upstream", Named("DelUpstream")}});
  }

  std::vector<std::string> called_;
};

TEST_F(RouterTest, Table) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    Headers headers;
    std::string body;
    std::vector<std::string> called;
  };
  const Case cases[] = {
      {"GET", "/v1/tickets?whmcs=a", 299, {}, "GetTickets", {"GetTickets"}},
      {"POST", "/v1/upstream", 299, {}, "AddUpstream", {"AddUpstream"}},
      {"DELETE", "/v1/upstream", 299, {}, "DelUpstream", {"DelUpstream"}},
      // Escapes are decoded before matching.
      {"GET", "/v1/tick%65ts", 299, {}, "GetTickets", {"GetTickets"}},
      // Paths not in canonical form, for every method.
      {"GET",
       "/v1//tickets?whmcs=a",
       301,
       {{"Location", "/v1/tickets?whmcs=a"}},
       "",
       {}},
      {"GET", "/v1/./tickets", 301, {{"Location", "/v1/tickets"}}, "", {}},
      {"POST",
       "/v1/x/../upstream?a=1&b",
       301,
       {{"Location", "/v1/upstream?a=1&b"}},
       "",
       {}},
      {"GET", "/v1//tickets?", 301, {{"Location", "/v1/tickets?"}}, "", {}},
      {"GET", "/v1//a%20b%3F", 301, {{"Location", "/v1/a%20b%3F"}}, "", {}},
      {"GET", "/v1//%2e%2e/x", 301, {{"Location", "/x"}}, "", {}},
      {"GET", "/v1/%2F/tickets", 301, {{"Location", "/v1/tickets"}}, "", {}},
      {"GET", "/v1/tickets/..", 301, {{"Location", "/v1"}}, "", {}},
      {"GET",
       "http://h:1//v1/tickets?q",
       301,
       {{"Location", "http://h:1/v1/tickets?q"}},
       "",
       {}},
      {"GET", "http://h", 301, {{"Location", "http://h/"}}, "", {}},
      // Known path, other method.
      {"POST", "/v1/tickets", 405, {}, "", {}},
      {"HEAD", "/v1/tickets", 405, {}, "", {}},
      {"get", "/v1/tickets", 405, {}, "", {}},
      {"GET", "/v1/upstream", 405, {}, "", {}},
      // Unknown paths.
      {"GET", "/v1", 404, kErrorHeaders, "404 page not found\n", {}},
      {"GET", "/", 404, kErrorHeaders, "404 page not found\n", {}},
      {"GET", "/v1x", 404, kErrorHeaders, "404 page not found\n", {}},
      {"GET", "/v1/tickets/", 404, kErrorHeaders, "404 page not found\n", {}},
      {"GET", "/V1/tickets", 404, kErrorHeaders, "404 page not found\n", {}},
      {"GET", "*", 301, {{"Location", "/%2A"}}, "", {}},
      // Targets that cannot be routed.
      {"GET",
       "/v1/%zz",
       400,
       kErrorHeaders,
       "invalid URL escape \"%zz\"\n",
       {}},
      {"GET", "/v1/x%4", 400, kErrorHeaders, "invalid URL escape \"%4\"\n", {}},
      {"GET", "foo", 400, kErrorHeaders, "invalid URI for request\n", {}},
  };
  const Router router = MakeRouter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The list outlives each case, so names from the one before would otherwise fail the
    // comparison below.
    called_.clear();
    Request r;
    r.method = c.method;
    r.target = c.target;
    r.version = "HTTP/1.1";
    ResponseWriter w;
    router.Serve(w, r);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(HeadersOf(w), c.headers);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(called_, c.called);
  }
}

// DELETE "/v1/upstream" gives 2 although row 1 has the same path: the method differs there and the
// search moves on. The last five cases cover 301, 405, 404 and both kinds of 400, which share one
// result.
TEST_F(RouterTest, DispatchNamesTheRouteThatTookTheRequest) {
  const Router router = MakeRouter();
  struct Case {
    std::string method, target;
    std::size_t taken;
  } cases[] = {
      {"GET", "/v1/tickets?whmcs=a", 0},
      {"DELETE", "/v1/upstream", 2},
      {"GET", "/v1//tickets", Router::kAnsweredItself},
      {"POST", "/v1/tickets", Router::kAnsweredItself},
      {"GET", "/v1", Router::kAnsweredItself},
      {"GET", "/v1/%zz", Router::kAnsweredItself},
      {"GET", "foo", Router::kAnsweredItself},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request r;
    r.method = c.method;
    r.target = c.target;
    ResponseWriter w;
    EXPECT_EQ(router.Dispatch(w, r), c.taken);
  }
}

TEST_F(RouterTest, FirstMatchingRouteWins) {
  // Both rows have the same method and path, so nothing but their order can decide.
  const Router router(
      {{"GET", "/a", Named("first")}, {"GET", "/a", Named("second")}});
  Request r;
  r.method = "GET";
  r.target = "/a";
  ResponseWriter w;
  // Goes through the call operator, which forwards to Serve.
  router(w, r);
  EXPECT_THAT(called_, testing::ElementsAre("first"));
}

// The server asks before the handler runs; the answer is the policy of the
// route Dispatch would give the request to, found the same way.
TEST_F(RouterTest, RunsInlineAsTheRouteThatWouldTakeTheRequest) {
  // The fourth value of a row is runs_inline; the POST row leaves it out and gets the default,
  // false. The two "/v1/upstream" rows disagree on purpose: the expected false shows that the
  // first match sets the policy, not a later one that says true.
  const Router router({{"GET", "/v1/tickets", Named("GetTickets"), true},
                       {"POST", "/v1/tickets", Named("PostTickets")},
                       {"GET", "/v1/upstream", Named("GetUpstream"), false},
                       {"GET", "/v1/upstream", Named("shadowed"), true}});
  struct Case {
    std::string method, target;
    bool runs_inline;
  } cases[] = {
      {"GET", "/v1/tickets?whmcs=a", true},
      {"GET", "/v1/tick%65ts", true},
      {"GET", "http://h:1/v1/tickets?q", true},
      {"POST", "/v1/tickets", false},
      {"GET", "/v1/upstream", false},
      // The router answers these itself (405, 301, 404, 400).
      {"HEAD", "/v1/tickets", false},
      {"GET", "/v1//tickets", false},
      {"GET", "/v1/tickets/", false},
      {"GET", "/v1/%zz", false},
      {"GET", "foo", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request r;
    r.method = c.method;
    r.target = c.target;
    EXPECT_EQ(router.RunsInline(r), c.runs_inline);
  }
  // Checked once after the loop, as the list is not cleared between cases: asking for the policy
  // must not run a handler for any of them.
  EXPECT_EQ(called_, std::vector<std::string>{});
}

}  // namespace
}  // namespace tf::http

/*
 * Tests the masking of secrets on plain strings, then the logging wrapper around real handlers.
 * The wrapper tests collect lines in a vector instead of writing them out, and build the expected
 * line with the same formatter the wrapper uses, so they check which values are recorded and not
 * how a line is laid out. Since the arrival time cannot be known exactly, the clock is read before
 * and after each call and ExpectLine accepts either reading.
 */
#include "http/access_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/router.h"
#include "log/access.h"
#include "util/time.h"

namespace tf::http {
namespace {

TEST(RedactSecretsTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Keys are compared decoded but written back as received: "s%65cret" counts as "secret" and
  // keeps its spelling. "secret+", "Secret" and "keys" are other keys, a key without "=" has
  // nothing to mask, and "secret=x" in the path is left alone because there is no "?".
  const Case cases[] = {
      {"/v1/upstream?whmcs=a&secret=hunter2",
       "/v1/upstream?whmcs=a&secret=REDACTED"},
      {"/v1/upstream?secret=a&secret=b&x=secret",
       "/v1/upstream?secret=REDACTED&secret=REDACTED&x=secret"},
      {"/v1/upstream?s%65cret=p%20w&secret+=x&Secret=y",
       "/v1/upstream?s%65cret=REDACTED&secret+=x&Secret=y"},
      {"/v1/upstream?a=1;secret=x=y&&secret",
       "/v1/upstream?a=1;secret=REDACTED&&secret"},
      {"/v1/upstream?secret=&secret%zz=1", "/v1/upstream?secret=&secret%zz=1"},
      {"/v1/secret=x", "/v1/secret=x"},
      {"/v1/upstream?", "/v1/upstream?"},
      {"/a?b=\"\\\xff&secret=\"", "/a?b=\"\\\xff&secret=REDACTED"},
      // A feed URL's key, as the secret.
      {"/v1/tickets?whmcs=acme&key=2cd1174feea96f8c",
       "/v1/tickets?whmcs=acme&key=REDACTED"},
      {"/v1/tickets?k%65y=abc&key=&keys=x&Key=y;key=z",
       "/v1/tickets?k%65y=REDACTED&key=&keys=x&Key=y;key=REDACTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactSecrets(c.in), c.want);
  }
}

Request MakeRequest(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.version = "HTTP/1.1";
  r.remote_addr = "127.0.0.1:54321";
  return r;
}

// The line is exactly the formatted record for some time between the two
// readings of the clock around the request.
void ExpectLine(const std::vector<std::string>& lines, log::AccessRecord want,
                const Time& before, const Time& after) {
  // `want` is a copy, so setting its time here does not reach the caller.
  want.received = before;
  const std::string at_before = log::FormatAccessLine(want);
  want.received = after;
  const std::string at_after = log::FormatAccessLine(want);
  // This must be the fatal form: it leaves the function when no line was written, before lines[0]
  // is read.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0] == at_before || lines[0] == at_after)
      << "got  " << lines[0] << "want " << at_before;
}

// The wrapper around the router and a handler that answers 201, as served.
TEST(WithAccessLogTest, OneLinePerRequest) {
  struct Case {
    Request request;
    std::string user, logged_target;
    int status;
    std::uint64_t size;
  };
  Request v6 = MakeRequest("DELETE", "/v1/upstream");
  v6.remote_addr = "[::1]:8080";
  v6.version = "HTTP/1.0";
  // Covers replies made by the router itself as well as by handlers: 404 with a body of 19 bytes,
  // 405 and 301 with none. In the absolute-form case the user is logged decoded as "bob", while
  // the target keeps its "b%6fb".
  const Case cases[] = {
      {MakeRequest("GET", "/nowhere"), "", "/nowhere", 404, 19},
      {MakeRequest("POST", "/v1/tickets"), "", "/v1/tickets", 405, 0},
      {MakeRequest("GET", "/v1//tickets?x=%41"), "", "/v1//tickets?x=%41", 301,
       0},
      {MakeRequest("POST", "/v1/upstream?whmcs=a&secret=hunter2"), "",
       "/v1/upstream?whmcs=a&secret=REDACTED", 201, 0},
      {MakeRequest("GET", "/a\"b\\c"), "", "/a\"b\\c", 404, 19},
      {MakeRequest("POST", "http://b%6fb:pw@h/v1/upstream"), "bob",
       "http://b%6fb:pw@h/v1/upstream", 201, 0},
      {v6, "", "/v1/upstream", 201, 0},
  };
  const Router router(
      {{"POST", "/v1/upstream",
        [](ResponseWriter& w, const Request&) { w.WriteHeader(201); }},
       {"DELETE", "/v1/upstream",
        [](ResponseWriter& w, const Request&) { w.WriteHeader(201); }},
       {"GET", "/v1/tickets", [](ResponseWriter&, const Request&) {}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.method + " " + c.request.target);
    std::vector<std::string> lines;
    // Both lambdas hold references, to the router and to this round's lines, which outlive the
    // wrapper. A fresh vector each round lets ExpectLine insist on exactly one line.
    const Handler logged = WithAccessLog(
        [&router](ResponseWriter& w, const Request& r) { router.Serve(w, r); },
        [&lines](std::string_view line) { lines.emplace_back(line); });
    const Time before = Now();
    ResponseWriter w;
    logged(w, c.request);
    const Time after = Now();

    log::AccessRecord want;
    want.remote_addr = c.request.remote_addr;
    want.user = c.user;
    want.method = c.request.method;
    want.target = c.logged_target;
    want.protocol = c.request.version;
    want.status = c.status;
    want.size = c.size;
    ExpectLine(lines, want, before, after);
    // What the client gets is untouched by the wrapper.
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.size(), c.size);
  }
}

TEST(WithAccessLogTest, LastStatusAndSummedWrites) {
  std::vector<std::string> lines;
  const Handler logged = WithAccessLog(
      [](ResponseWriter& w, const Request&) {
        // A second status replaces the one that is logged but not the one sent: status() ends at
        // 202, while sent_status() stays at 500.
        w.WriteHeader(500);
        w.WriteHeader(202);
        w.Write("abc");
        w.Write("");
        w.Write("de");
      },
      [&lines](std::string_view line) { lines.emplace_back(line); });
  const Time before = Now();
  ResponseWriter w;
  logged(w, MakeRequest("GET", "/x"));
  const Time after = Now();
  log::AccessRecord want;
  want.remote_addr = "127.0.0.1:54321";
  want.method = "GET";
  want.target = "/x";
  want.protocol = "HTTP/1.1";
  want.status = 202;
  // The three writes add 3, 0 and 2 bytes.
  want.size = 5;
  ExpectLine(lines, want, before, after);
  // Shows that the wrapper leaves the reply itself as the handler made it.
  EXPECT_EQ(w.sent_status(), 500);
  EXPECT_EQ(w.body(), "abcde");
}

}  // namespace
}  // namespace tf::http

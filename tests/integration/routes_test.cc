// The HTTP surface answered by the router itself, error replies, form errors
// and the access log, through the real binary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "tests/integration/harness.h"

namespace tf::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Sends requests to a running service and compares status, headers, body and log text with exact
// expectations. Replies are checked as they come back, while the log tests read what the service
// has written: access lines on standard output, application lines on standard error. db_ is
// declared before service_, which needs its connection string and is destroyed before it. The last
// test sets up the same pair by hand, since it changes an option before the service starts.
class RoutesTest : public ::testing::Test {
 protected:
  TestDatabase db_;
  Service service_{{"DBSTRING='" + db_.dbstring() + "'\n", {}, true}};
};

TEST_F(RoutesTest, RouterAnswers) {
  // An empty body or location is itself an expectation. Paths with doubled slashes or dot segments
  // are redirected to the cleaned path with the query kept, whatever the method, so
  // /v1/x/../upstream leads to /v1/upstream. A trailing slash is not cleaned away and gives 404.
  struct Case {
    std::string method, target;
    long status;
    std::string body, location;
  } cases[] = {
      {"GET", "/v1/tickets/", 404, "404 page not found\n", ""},
      {"GET", "/v1", 404, "404 page not found\n", ""},
      {"GET", "/", 404, "404 page not found\n", ""},
      {"GET", "/v1x", 404, "404 page not found\n", ""},
      {"POST", "/v1/tickets", 405, "", ""},
      {"HEAD", "/v1/tickets", 405, "", ""},
      {"GET", "/v1/upstream", 405, "", ""},
      {"GET", "/v1//tickets?whmcs=a", 301, "", "/v1/tickets?whmcs=a"},
      {"GET", "/v1/./tickets", 301, "", "/v1/tickets"},
      {"DELETE", "/v1/x/../upstream?whmcs=b", 301, "", "/v1/upstream?whmcs=b"},
      {"GET", "/v1/tickets", 400,
       "No WHMCS upstream name provided. Please provide one as a urlencoded "
       "form\n",
       ""},
      {"GET", "/v1/tickets?whmcs=", 400,
       "No WHMCS upstream name provided. Please provide one as a urlencoded "
       "form\n",
       ""},
      {"GET", "/v1/tickets?whmcs=a;b", 400,
       "invalid semicolon separator in query\n", ""},
      {"GET", "/v1/tickets?whmcs=%zz", 400, "invalid URL escape \"%zz\"\n", ""},
      {"GET", "/v1/tickets?whmcs=nobody", 400,
       "Server nobody not in my database\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpReply reply = Send(c.method, c.target);
    EXPECT_EQ(reply.status, c.status);
    // By the protocol a reply to HEAD carries no body, so only its status and headers are
    // compared.
    if (c.method != "HEAD") {
      EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_EQ(reply.Header("Location"), c.location);
    if (c.status == 404 || c.status == 400) {
      EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
    }
    if (c.status == 405 || c.status == 301) {
      EXPECT_EQ(reply.Header("Content-Type"), "");
      EXPECT_EQ(reply.Header("Allow"), "");
    }
  }
}

TEST_F(RoutesTest, MultipartBodyIsNotRead) {
  // A well-formed form that does name an upstream, so the complaint about a missing name shows
  // that its fields were not used.
  const std::string body =
      "--b\r\nContent-Disposition: form-data; "
      "name=\"whmcs\"\r\n\r\nacme\r\n--b--\r\n";
  HttpReply reply = Send("POST", "/v1/upstream", body,
                         {"Content-Type: multipart/form-data; boundary=b"});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body,
            "No WHMCS upstream name provided. Please provide one as a "
            "urlencoded form\n");
}

TEST_F(RoutesTest, AccessLines) {
  Send("GET", "/nope");
  Send("POST", "/v1/tickets");
  // After C++ unescaping the query ends in a bare quote, b and a bare backslash. The log puts a
  // backslash before each of those two and leaves %22 and %5C as they were sent.
  Send("GET", "/v1/tickets?q=%22a%5C\"b\\");
  Send("POST", "/v1/upstream?whmcs=a&secret=hunter2&x=1", "",
       {"Content-Type: application/x-www-form-urlencoded"});
  // A reply can reach the client before its access line is seen here, so the test waits for all
  // four lines before comparing.
  ASSERT_TRUE(Eventually(
      [&] { return LinesWith(service_.Stdout(), "HTTP/1.1").size() == 4; }));
  const std::string out = service_.Stdout();
  const std::string stamp =
      R"(\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\])";
  // The last number is the body size in bytes: "404 page not found" and its newline make 19, the
  // missing-name message makes 73, and a 405 has 0.
  const std::string expected =
      "127\\.0\\.0\\.1 - - " + stamp + " \"GET /nope HTTP/1\\.1\" 404 19\n" +
      "127\\.0\\.0\\.1 - - " + stamp +
      " \"POST /v1/tickets HTTP/1\\.1\" 405 0\n" + "127\\.0\\.0\\.1 - - " +
      stamp + R"( "GET /v1/tickets\?q=%22a%5C\\"b\\\\ HTTP/1\.1" 400 73)" +
      "\n" + "127\\.0\\.0\\.1 - - " + stamp +
      R"( "POST /v1/upstream\?whmcs=a&secret=REDACTED&x=1 HTTP/1\.1" 400 73)" +
      "\n";
  // regex_match has to cover the whole output, so an extra line or a different order fails too.
  EXPECT_TRUE(std::regex_match(out, std::regex(expected))) << out;
  EXPECT_THAT(out + service_.Stderr(), Not(HasSubstr("hunter2")));
}

TEST_F(RoutesTest, ApplicationLogLineForm) {
  const auto lines = LinesWith(service_.Stderr(), "Listening");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO Listening on localhost port=8080)")))
      << lines[0];
}

// Writing to a pipe that nobody reads raises SIGPIPE, which by default ends the process. Hence the
// check at the end that the service is still running, besides the replies.
TEST(LogReaderGoneTest, ServiceKeepsAnswering) {
  TestDatabase db;
  Service::Options options{"DBSTRING='" + db.dbstring() + "'\n", {}, true};
  options.stdout_reader_gone = true;
  Service service(options);
  // Each request's access line now fails to be written; that is ignored.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Send("GET", "/nope").status, 404);
  }
  EXPECT_TRUE(service.process().Running());
}

}  // namespace
}  // namespace tf::testing

// Requests whose body framing two HTTP readers could disagree on, through
// the real binary: a request hidden in such a body must never run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/integration/harness.h"

namespace tf::testing {
namespace {

constexpr const char* kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";

class SmugglingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Exec(
        "INSERT INTO upstream VALUES ('victim', 'https://b.example.com', "
        "'http://127.0.0.1:9/includes/api.php', 'id', 'secret')");
  }
  std::string Victims() {
    return db_.Scalar("SELECT count(*) FROM upstream WHERE server = 'victim'");
  }

  TestDatabase db_;
  Service service_{{"DBSTRING='" + db_.dbstring() + "'\n", {}, true}};
};

TEST_F(SmugglingTest, RequestHiddenInBodyNeverRuns) {
  // The hidden request closes the connection itself, so that a server that
  // runs it answers at once instead of keeping the connection open.
  const std::string hidden =
      "DELETE /v1/upstream?whmcs=victim HTTP/1.1\r\nHost: localhost\r\n"
      "Connection: close\r\n\r\n";
  const std::string codings[] = {"gzip", "xchunked", "chunked, identity"};
  for (const std::string& coding : codings) {
    SCOPED_TRACE(coding);
    EXPECT_EQ(SendRaw("POST /v1/tickets HTTP/1.1\r\nHost: localhost\r\n"
                      "Transfer-Encoding: " +
                      coding + "\r\n\r\n" + hidden),
              kBadRequest);
    EXPECT_EQ(Victims(), "1");
  }
  // Neither request reached the router, so neither has an access line.
  EXPECT_THAT(service_.Stdout(),
              ::testing::Not(::testing::HasSubstr("HTTP/1.1\"")));

  // The same request sent in the open does remove the upstream.
  const std::string reply = SendRaw(hidden);
  EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(Victims(), "0");
}

}  // namespace
}  // namespace tf::testing

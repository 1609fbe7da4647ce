// Start-up: settings, fatal messages and exit status, observed on the real
// binary.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "tests/integration/harness.h"

namespace tf::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char* kStamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

// Runs the service, expects it to stop with status 1, gives its stderr.
std::string FatalStderr(Service::Options options) {
  options.wait_ready = false;
  Service service(std::move(options));
  EXPECT_EQ(service.process().Wait(), 1);
  return service.Stderr();
}

TEST(StartupTest, FatalMessages) {
  TestDatabase db(false);
  struct Case {
    const char* name;
    Service::Options options;
    std::string expected_regex;  // the whole of stderr
  } cases[] = {
      {"no .env, DBSTRING in the environment",
       {std::nullopt, {{"DBSTRING", db.dbstring()}}, false},
       std::string("^") + kStamp +
           R"(\.env not found, please place \.env in the current working directory
error: open \.env: No such file or directory
cwd: /.*/tf_svc_\d+
$)"},
      {"syntax error in .env",
       {"MY-NAME=1\n", {}, false},
       std::string("^") + kStamp +
           R"(\.env not found, please place \.env in the current working directory
error: unexpected character "-" in variable name near "MY-NAME=1\\n"
cwd: /.*
$)"},
      {"no DBSTRING",
       {"OTHER=1\n", {}, false},
       std::string("^") + kStamp +
           "DBSTRING not defined in environment! Please ensure all required "
           "fields are defined\\.\n$"},
      {"pool_max_conns of 0",
       {"DBSTRING='" + db.dbstring() + " pool_max_conns=0'\n", {}, false},
       std::string("^") + kStamp +
           "Failed to connect to database! .*pool_max_conns.*\n$"},
      {"the environment wins over .env",
       {"DBSTRING='" + db.dbstring() + "'\n",
        {{"DBSTRING", "port=notanumber"}},
        false},
       std::string("^") + kStamp +
           "Failed to connect to database! .*notanumber.*\n$"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err = FatalStderr(c.options);
    EXPECT_TRUE(std::regex_match(err, std::regex(c.expected_regex))) << err;
  }
}

TEST(StartupTest, BadConnectionStringIsQuotedWithPasswordMasked) {
  const std::string err = FatalStderr(
      {"DBSTRING=postgres://bob:hunter2@localhost:abc/app\n", {}, false});
  EXPECT_THAT(err, HasSubstr("Failed to connect to database! "));
  EXPECT_THAT(err, HasSubstr("postgres://bob:xxxxx@localhost:abc/app"));
  EXPECT_THAT(err, Not(HasSubstr("hunter2")));
}

TEST(StartupTest, PortTakenStopsAfterListening) {
  TestDatabase db;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8080);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);

  const std::string err =
      FatalStderr({"DBSTRING='" + db.dbstring() + "'\n", {}, false});
  close(fd);
  EXPECT_TRUE(std::regex_match(
      err,
      std::regex(std::string("^") + kStamp +
                 "INFO Listening on localhost port=8080\n" + kStamp +
                 "Server stopped\\. reason = listen tcp 127\\.0\\.0\\.1:8080: "
                 "bind: address already in use\n$")))
      << err;
}

TEST(StartupTest, StartsWhileDatabaseIsDown) {
  // A well-formed string naming a socket directory where no server runs.
  Service service(
      {"DBSTRING='host=/nonexistent-socket-dir port=5999 user=x "
       "dbname=x connect_timeout=2'\n",
       {},
       true});
  ASSERT_TRUE(service.process().Running()) << service.Stderr();
  EXPECT_EQ(LinesWith(service.Stderr(), "INFO Listening on localhost port=8080")
                .size(),
            1u);

  // Mended: a database that cannot be reached is the service's failure,
  // answered 500 and logged, not an unknown upstream.
  HttpReply feed = Send("GET", "/v1/tickets?whmcs=acme");
  EXPECT_EQ(feed.status, 500);
  EXPECT_THAT(feed.body, ::testing::HasSubstr("/nonexistent-socket-dir"));
  EXPECT_EQ(LinesWith(service.Stderr(),
                      "ERROR Unable to read upstream from database whmcs=acme")
                .size(),
            1u);
}

}  // namespace
}  // namespace tf::testing

// Start-up: settings, fatal messages and exit status, observed on the real
// binary.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>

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

// Under systemd, journald reads a priority from the start of each line of
// the application log; the access log and fatal lines' shapes stay as they
// are otherwise.
TEST(StartupTest, JournalPrioritiesOnlyWhenJournalStreamNamesStderr) {
  TestDatabase db(false);
  {
    Service::Options options{
        std::nullopt, {{"DBSTRING", db.dbstring()}}, false};
    options.stderr_is_journal = true;
    const std::string err = FatalStderr(options);
    EXPECT_TRUE(std::regex_match(
        err,
        std::regex(
            std::string("^<3>") + kStamp +
            R"(\.env not found, please place \.env in the current working directory
<3>error: open \.env: No such file or directory
<3>cwd: /.*/tf_svc_\d+
$)"))) << err;
  }
  {
    // Another file named: the lines stay bare.
    const std::string err =
        FatalStderr({"OTHER=1\n", {{"JOURNAL_STREAM", "1:1"}}, false});
    EXPECT_TRUE(std::regex_match(err, std::regex(std::string("^") + kStamp +
                                                 "DBSTRING not defined.*\n$")))
        << err;
  }
}

TEST(StartupTest, JournalPrioritiesOnServedLines) {
  TestDatabase db;
  Service::Options options{"DBSTRING='" + db.dbstring() + "'\n", {}, true};
  options.stderr_is_journal = true;
  Service service(options);
  EXPECT_EQ(Send("GET", "/v1/tickets?whmcs=nosuch").status, 400);
  service.process().Terminate();
  const std::string err = service.Stderr();
  EXPECT_TRUE(std::regex_search(
      err, std::regex(std::string("(^|\n)<6>") + kStamp +
                      "INFO Listening on localhost port=8080\n")))
      << err;
  EXPECT_TRUE(std::regex_search(
      err, std::regex(std::string("\n<6>") + kStamp + "INFO Shutting down")))
      << err;
  const std::regex line(std::string("<([3467])>") + kStamp +
                        "(DEBUG|INFO|WARN|ERROR) .*");
  const std::map<std::string, std::string> word = {
      {"7", "DEBUG"}, {"6", "INFO"}, {"4", "WARN"}, {"3", "ERROR"}};
  std::istringstream lines(err);
  for (std::string text; std::getline(lines, text);) {
    SCOPED_TRACE(text);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line));
    EXPECT_EQ(word.at(m[1].str()), m[2].str());
  }
  // The access log is not the journal's to rank.
  const std::string out = service.Stdout();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.find('<'), std::string::npos) << out;
  EXPECT_THAT(out, HasSubstr("\"GET /v1/tickets?whmcs=nosuch HTTP/1.1\" 400"));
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

// The optional settings (LISTEN_ADDR, LOG_LEVEL and the rest) taking effect
// on the real binary, and unusable values stopping its start.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <regex>

#include "tests/integration/harness.h"

namespace tf::testing {
namespace {

using ::testing::HasSubstr;

const char* kStamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

// GET /livez over IPv4 or IPv6 loopback; the whole raw reply, "" when the
// connection cannot be made.
std::string RawLivez(int family, std::uint16_t port) {
  const int fd = socket(family, SOCK_STREAM, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  std::string raw;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    const std::string request =
        "GET /livez HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (write(fd, request.data(), request.size()) ==
        static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        raw.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  close(fd);
  return raw;
}

// Expects `err` to be exactly one log line: the date and time, then `text`.
void ExpectOneLine(const std::string& err, const std::string& text) {
  ASSERT_GE(err.size(), 20u) << err;
  EXPECT_TRUE(std::regex_match(err.substr(0, 20), std::regex(kStamp))) << err;
  EXPECT_EQ(err.substr(20), text + "\n");
}

// Expects `err` to be exactly the log lines `texts`, each after its date and
// time.
void ExpectLines(const std::string& err,
                 const std::vector<std::string>& texts) {
  std::vector<std::string> got;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    ASSERT_GE(line.size(), 20u) << err;
    EXPECT_TRUE(std::regex_match(line.substr(0, 20), std::regex(kStamp)))
        << err;
    got.push_back(line.substr(20));
  }
  EXPECT_EQ(got, texts) << err;
}

const std::string kLivez =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 3\r\nConnection: close\r\n\r\nok\n";

TEST(SettingsTest, ListenAddr) {
  TestDatabase db(false);
  struct Case {
    std::string value;
    std::uint16_t port;
    std::string log;  // the Info line after the stamp
    bool v4, v6;      // reachable on 127.0.0.1, on ::1
    // Warn lines before it: every address reaches beyond loopback, where
    // neither class of routes has its credential.
    std::vector<std::string> warnings = {};
  } cases[] = {
      {"127.0.0.1:18081", 18081,
       "INFO Listening on localhost port=18081 host=127.0.0.1", true, false},
      {"localhost:18082", 18082, "INFO Listening on localhost port=18082", true,
       false},
      {"[::1]:18083", 18083, "INFO Listening on localhost port=18083 host=::1",
       false, true},
      {":18084",
       18084,
       "INFO Listening on localhost port=18084 host=::",
       true,
       true,
       {"WARN ADMIN_TOKEN is not set: registration, removal, the listings and "
        "/metrics refuse every peer beyond loopback",
        "WARN FEED_KEY is not set: the feeds refuse every peer beyond "
        "loopback"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Service service({"DBSTRING='" + db.dbstring() + "'\n",
                     {{"LISTEN_ADDR", c.value}},
                     false});
    ASSERT_TRUE(Eventually([&] {
      return !service.process().Running() ||
             !RawLivez(c.v4 ? AF_INET : AF_INET6, c.port).empty();
    })) << service.Stderr();
    ASSERT_TRUE(service.process().Running()) << service.Stderr();
    EXPECT_EQ(RawLivez(AF_INET, c.port), c.v4 ? kLivez : "");
    EXPECT_EQ(RawLivez(AF_INET6, c.port), c.v6 ? kLivez : "");
    // Nothing listens on the default port.
    EXPECT_EQ(RawLivez(AF_INET, 8080), "");
    std::vector<std::string> lines = c.warnings;
    lines.push_back(c.log);
    ExpectLines(service.Stderr(), lines);
  }
}

TEST(SettingsTest, LogLevel) {
  TestDatabase db;
  Simulator sim;
  const auto fields = [&](const std::string& secret) {
    return Urlencode({{"whmcs", "acme"},
                      {"endpoint", sim.Endpoint()},
                      {"backend", "https://billing.example.com/admin"},
                      {"identifier", "sim-id"},
                      {"secret", secret}});
  };
  const std::vector<std::string> form = {
      "Content-Type: application/x-www-form-urlencoded"};
  struct Case {
    const char* level;
    bool debug, info, error;  // which levels' lines are written
  } cases[] = {
      {"debug", true, true, true},
      {"info", false, true, true},
      {"warn", false, false, true},
      {"error", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    db.Exec("DELETE FROM upstream");
    Service service(
        {"DBSTRING='" + db.dbstring() + "'\nLOG_LEVEL=" + c.level + "\n",
         {},
         true});
    // An Error line (refused credentials), then Debug and Info lines (a
    // feed), then Info "Shutting down".
    EXPECT_EQ(Send("POST", "/v1/upstream", fields("wrong"), form).status, 400);
    EXPECT_EQ(Send("POST", "/v1/upstream", fields("sim-secret"), form).status,
              201);
    EXPECT_EQ(Send("GET", "/v1/tickets?whmcs=acme").status, 200);
    service.process().Terminate();
    const std::string err = service.Stderr();
    EXPECT_EQ(LinesWith(err, " DEBUG GetTickets handler ").size(),
              c.debug ? 1u : 0u)
        << err;
    EXPECT_EQ(LinesWith(err, " INFO Listening on localhost port=8080").size(),
              c.info ? 1u : 0u)
        << err;
    EXPECT_EQ(LinesWith(err, " INFO Shutting down signal=SIGTERM").size(),
              c.info ? 1u : 0u)
        << err;
    EXPECT_EQ(LinesWith(err, " ERROR Unable to add server, credentials invalid")
                  .size(),
              c.error ? 1u : 0u)
        << err;
    if (!c.debug) {
      EXPECT_THAT(err, ::testing::Not(HasSubstr(" DEBUG ")));
    }
    if (!c.info) {
      EXPECT_THAT(err, ::testing::Not(HasSubstr(" INFO ")));
    }
    // The access log does not depend on the level.
    EXPECT_EQ(LinesWith(service.Stdout(), " HTTP/1.1\" ").size(), 3u);
  }
}

TEST(SettingsTest, UnusableValuesStopTheStart) {
  TestDatabase db(false);
  const std::string dbstring = "DBSTRING='" + db.dbstring() + "'\n";
  struct Case {
    std::string dotenv;  // after DBSTRING
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {"LISTEN_ADDR=localhost\n",
       {},
       R"(LISTEN_ADDR is not usable: "localhost": missing port in address)"},
      {"",
       {{"LISTEN_ADDR", "example.com:80"}},
       R"(LISTEN_ADDR is not usable: "example.com:80": host "example.com" is )"
       "not localhost, an IPv4 address or an IPv6 address in brackets"},
      {"LOG_LEVEL=loud\n",
       {},
       R"(LOG_LEVEL is not usable: "loud": want debug, info, warn or error)"},
      {"UPSTREAM_CONCURRENCY=0\n",
       {},
       R"(UPSTREAM_CONCURRENCY is not usable: "0": want a whole number from 1 )"
       "to 256"},
      {"",
       {{"FEED_CACHE_MAX_BYTES", "-1"}},
       R"(FEED_CACHE_MAX_BYTES is not usable: "-1": want a whole number of )"
       "bytes (0 turns the cache off)"},
      {"FEED_TIMEOUT=30\n",
       {},
       R"(FEED_TIMEOUT is not usable: "30": want a duration from 1ms to 24h, )"
       "such as 500ms, 30s or 1m30s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Service service({dbstring + c.dotenv, c.env, false});
    EXPECT_EQ(service.process().Wait(), 1);
    ExpectOneLine(service.Stderr(), c.message);
  }
}

}  // namespace
}  // namespace tf::testing

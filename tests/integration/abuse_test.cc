// What one client can make the service spend: the memory of a feed whose
// upstream row holds a huge backend, and the workers held by registrations
// to an upstream that never answers.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/harness.h"

namespace tf::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A field of /proc/PID/status in KiB ("VmHWM", "VmRSS"); -1 when absent.
long StatusKib(pid_t pid, const std::string& field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) {
      std::istringstream rest(line.substr(field.size() + 1));
      long kib = -1;
      rest >> kib;
      return kib;
    }
  }
  return -1;
}

// A row stored before registration bounded its values: a 3 MB backend,
// which every item link repeats. Readers at once get the feed refused, and
// the service's peak memory stays far below the 300 MB such a document
// would take (several times that while it is built and sent).
TEST(LargeDocumentTest, HugeBackendOfAStoredRowIsBoundedInMemory) {
  Simulator sim{"sim-id", "sim-secret",
                WriteTickets(100, "tf_abuse_tickets.json").string()};
  TestDatabase db;
  Service service{{"DBSTRING='" + db.dbstring() + "'\n", {{"TZ", "UTC"}}}};
  ASSERT_EQ(RegisterUpstream("big", sim.Endpoint()).status, 201);
  db.Exec(
      "UPDATE upstream SET backend = 'https://' || repeat('h', 3000000) "
      "WHERE server = 'big'");

  std::vector<HttpReply> replies(3);
  {
    std::vector<std::jthread> readers;
    for (HttpReply& reply : replies) {
      readers.emplace_back([&reply] {
        reply = Send("GET", "/v1/tickets?whmcs=big&disallowcache=1");
      });
    }
  }
  for (const HttpReply& reply : replies) {
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body,
              "The feed is too large: its items hold more than 8388608 bytes "
              "of text\n");
  }
  const long peak = StatusKib(service.process().pid(), "VmHWM");
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, 256 * 1024) << "peak RSS in KiB";
}

// A client connection that sent a registration and reads its reply, if
// any, without waiting.
class PendingRegistration {
 public:
  explicit PendingRegistration(const std::string& body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8080);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
              0);
    const std::string request = fmt::format(
        "POST /v1/upstream HTTP/1.1\r\nHost: localhost\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: {}\r\n\r\n{}",
        body.size(), body);
    EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  ~PendingRegistration() { HangUp(); }
  PendingRegistration(const PendingRegistration&) = delete;
  PendingRegistration& operator=(const PendingRegistration&) = delete;

  // What has arrived of the reply so far.
  const std::string& Read() {
    pollfd p{fd_, POLLIN, 0};
    while (fd_ >= 0 && ::poll(&p, 1, 0) > 0) {
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply_.append(buf, static_cast<std::size_t>(n));
    }
    return reply_;
  }
  void HangUp() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string reply_;
};

// Registrations to an upstream that never answers: eight trials at most run
// at once, the others are refused at once and never reach the upstream; the
// health checks and the metrics answer meanwhile; once their clients hang
// up the trials end (long before their own 60 s bound) and registering
// works again.
TEST(HangingRegistrationTest, BoundedAndEndedWhenTheirClientsLeave) {
  Simulator sim;
  TestDatabase db;
  Service service{{"DBSTRING='" + db.dbstring() + "'\n", {{"TZ", "UTC"}}}};
  const std::string body = Urlencode({{"whmcs", "stuck"},
                                      {"endpoint", sim.Endpoint("/hang")},
                                      {"backend", "https://b.example/admin"},
                                      {"identifier", "sim-id"},
                                      {"secret", "sim-secret"}});
  sim.Clear();
  std::vector<std::unique_ptr<PendingRegistration>> clients;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(std::make_unique<PendingRegistration>(body));
  }
  auto refused = [&] {
    int n = 0;
    for (auto& client : clients) {
      if (client->Read().find("\r\n\r\n") != std::string::npos) ++n;
    }
    return n;
  };
  ASSERT_TRUE(Eventually([&] {
    return sim.RequestBodies().size() == 8 && refused() == 4;
  })) << sim.RequestBodies().size()
      << " trials, " << refused() << " refused";
  for (auto& client : clients) {
    const std::string& reply = client->Read();
    if (reply.empty()) continue;
    EXPECT_THAT(reply, HasSubstr("HTTP/1.1 503 Service Unavailable\r\n"));
    EXPECT_THAT(reply, HasSubstr("\r\nRetry-After: 10\r\n"));
    EXPECT_THAT(reply, HasSubstr("\r\n\r\nToo many registrations in "
                                 "progress: try again later\n"));
  }
  EXPECT_EQ(Send("GET", "/livez").status, 200);
  EXPECT_EQ(Send("GET", "/readyz").status, 200);
  EXPECT_EQ(Send("GET", "/metrics").status, 200);
  EXPECT_EQ(sim.RequestBodies().size(), 8u);

  for (auto& client : clients) client->HangUp();
  const std::string ended =
      R"(ticketfeed_upstream_requests_total{action="GetTickets",outcome="error"} 8)";
  EXPECT_TRUE(Eventually(
      [&] {
        return Send("GET", "/metrics").body.find(ended) != std::string::npos;
      },
      std::chrono::seconds(30)))
      << Send("GET", "/metrics").body;
  EXPECT_EQ(RegisterUpstream("good", sim.Endpoint()).status, 201);
}

}  // namespace
}  // namespace tf::testing

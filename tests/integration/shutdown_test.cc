// Stopping the real binary with a signal: requests in progress finish, the
// process ends by that signal, and systemd is told when it is ready and when
// it stops.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/harness.h"

namespace tf::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A service with one upstream, `acme`, whose every call takes 1.5 s, and a
// feed request of it in progress: its upstream call has arrived.
struct FeedInProgress {
  explicit FeedInProgress(const std::string& tag)
      : data(fs::temp_directory_path() /
             ("tf_" + tag + "_tickets_" + std::to_string(getpid()))) {
    std::ofstream(data) << R"({"tickets": []})";
    sim.emplace("sim-id", "sim-secret", data.string());
    service.emplace(
        Service::Options{"DBSTRING='" + db.dbstring() + "'\n", {}, true});
    EXPECT_EQ(RegisterUpstream("acme", sim->Endpoint("/slow/1500"),
                               "https://billing.example.com/admin")
                  .status,
              201);
    sim->Clear();
    feed = std::async(std::launch::async, [] {
      return Send("GET", "/v1/tickets?whmcs=acme&disallowcache=1");
    });
    EXPECT_TRUE(Eventually([&] { return !sim->RequestBodies().empty(); }));
  }
  ~FeedInProgress() {
    std::error_code ec;
    fs::remove(data, ec);
  }

  TestDatabase db;
  const fs::path data;
  std::optional<Simulator> sim;
  std::optional<Service> service;
  std::future<HttpReply> feed;
};

TEST(ShutdownTest, SigtermLetsARequestInProgressFinish) {
  FeedInProgress f("no");
  ASSERT_FALSE(::testing::Test::HasFailure());
  Service& service = *f.service;
  ASSERT_EQ(kill(service.process().pid(), SIGTERM), 0);

  const HttpReply reply = f.feed.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Content-Type"), "application/rss+xml");
  EXPECT_THAT(reply.body, StartsWith("<?xml"));
  EXPECT_EQ(service.process().Wait(), 128 + SIGTERM);
  EXPECT_TRUE(service.process().KilledBySignal());
  EXPECT_EQ(
      LinesWith(service.Stderr(), " INFO Shutting down signal=SIGTERM").size(),
      1u)
      << service.Stderr();
  EXPECT_EQ(LinesWith(service.Stdout(),
                      "\"GET /v1/tickets?whmcs=acme&disallowcache=1 "
                      "HTTP/1.1\" 200 ")
                .size(),
            1u);
}

// SIGHUP (log rotation, a closed terminal) changes nothing: the request in
// progress is answered, the service goes on serving, and a stop after it is
// the usual one.
TEST(ShutdownTest, SighupIsLoggedAndIgnoredWhileServing) {
  FeedInProgress f("hup");
  ASSERT_FALSE(::testing::Test::HasFailure());
  Service& service = *f.service;
  ASSERT_EQ(kill(service.process().pid(), SIGHUP), 0);
  ASSERT_TRUE(Eventually([&] {
    return !LinesWith(service.Stderr(), " INFO Ignoring a signal signal=SIGHUP")
                .empty();
  })) << service.Stderr();

  const HttpReply reply = f.feed.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_THAT(reply.body, StartsWith("<?xml"));
  EXPECT_TRUE(service.process().Running());
  EXPECT_EQ(Send("GET", "/livez").status, 200);
  EXPECT_THAT(service.Stderr(), Not(HasSubstr("Shutting down")));

  ASSERT_EQ(kill(service.process().pid(), SIGTERM), 0);
  EXPECT_EQ(service.process().Wait(), 128 + SIGTERM);
  EXPECT_TRUE(service.process().KilledBySignal());
  EXPECT_EQ(LinesWith(service.Stderr(), " INFO Ignoring a signal signal=SIGHUP")
                .size(),
            1u);
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  NotifySocket() {
    path_ =
        fs::temp_directory_path() / ("tf_notify_" + std::to_string(getpid()));
    fs::remove(path_);
    fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() {
    close(fd_);
    std::error_code ec;
    fs::remove(path_, ec);
  }
  std::string path() const { return path_.string(); }
  // The next message, "" after 30 s without one.
  std::string Next() {
    char buf[512];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Mended: the stop signals were held back until start-up was over, and a
// start-up stuck reading a file could not be stopped.
// The service started in a folder whose .env is a pipe nobody writes:
// opening it waits for a writer that never comes.
struct StuckStartUp {
  explicit StuckStartUp(const std::string& tag)
      : dir(fs::temp_directory_path() /
            ("tf_" + tag + "_fifo_" + std::to_string(getpid()))) {
    fs::create_directories(dir);
    EXPECT_EQ(mkfifo((dir / ".env").c_str(), 0600), 0);
    process.emplace(std::vector<std::string>{TICKETFEED_BINARY_PATH}, dir);
  }
  ~StuckStartUp() { fs::remove_all(dir); }

  // The process's threads; the second is the one that waits for signals.
  long Threads() const {
    std::error_code ec;
    auto it = fs::directory_iterator(
        fs::path("/proc") / std::to_string(process->pid()) / "task", ec);
    return ec ? 0 : std::distance(it, fs::directory_iterator());
  }

  const fs::path dir;
  std::optional<Process> process;
};

TEST(ShutdownTest, SignalEndsAStartUpStuckReadingAFile) {
  StuckStartUp stuck("stop");
  ASSERT_FALSE(::testing::Test::HasFailure());
  Process& process = *stuck.process;
  // The signal is sent once the thread that waits for it runs, and the
  // start-up is then there or on its way.
  for (int i = 0; i < 1000 && stuck.Threads() < 2; ++i) usleep(10'000);
  usleep(200'000);
  ASSERT_TRUE(process.Running());
  ASSERT_EQ(kill(process.pid(), SIGTERM), 0);
  EXPECT_EQ(process.Wait(std::chrono::seconds(5)), 128 + SIGTERM);
  EXPECT_TRUE(process.KilledBySignal());
  EXPECT_THAT(process.Stderr(), HasSubstr("INFO Shutting down signal=SIGTERM"));
}

// Before the server runs, too, SIGHUP changes nothing; a stop signal after
// it still ends the start-up at once.
TEST(ShutdownTest, SighupDuringStartUpIsIgnored) {
  StuckStartUp stuck("hup");
  ASSERT_FALSE(::testing::Test::HasFailure());
  Process& process = *stuck.process;
  // The signal is sent once the thread that waits for it runs: the signals
  // are blocked by then.
  ASSERT_TRUE(Eventually([&] { return stuck.Threads() >= 2; }));
  ASSERT_EQ(kill(process.pid(), SIGHUP), 0);
  ASSERT_TRUE(Eventually([&] {
    return process.Stderr().find("INFO Ignoring a signal signal=SIGHUP") !=
               std::string::npos ||
           !process.Running();
  }));
  ASSERT_TRUE(process.Running()) << process.Stderr();
  ASSERT_EQ(kill(process.pid(), SIGTERM), 0);
  EXPECT_EQ(process.Wait(std::chrono::seconds(5)), 128 + SIGTERM);
  EXPECT_TRUE(process.KilledBySignal());
  EXPECT_THAT(process.Stderr(), HasSubstr("INFO Shutting down signal=SIGTERM"));
}

TEST(ShutdownTest, TellsSystemdWhenReadyAndWhenStopping) {
  TestDatabase db(false);
  NotifySocket notify;
  Service service({"DBSTRING='" + db.dbstring() + "'\n",
                   {{"NOTIFY_SOCKET", notify.path()}},
                   false});
  EXPECT_EQ(notify.Next(), "READY=1");
  // Ready means listening.
  EXPECT_EQ(Send("GET", "/livez").status, 200);
  ASSERT_EQ(kill(service.process().pid(), SIGINT), 0);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  EXPECT_EQ(service.process().Wait(), 128 + SIGINT);
  EXPECT_TRUE(service.process().KilledBySignal());
  EXPECT_EQ(
      LinesWith(service.Stderr(), " INFO Shutting down signal=SIGINT").size(),
      1u);
}

}  // namespace
}  // namespace tf::testing

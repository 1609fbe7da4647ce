#include "service/health.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "db/test_db.h"
#include "http/test_support.h"
#include "store/ping.h"

namespace tf::service {
namespace {

using http::Request;
using http::ResponseWriter;
using http::test::Headers;
using http::test::HeadersOf;
using Clock = std::chrono::steady_clock;

struct Reply {
  int status;
  Headers headers;
  std::string body;
};

// A request from `peer`, loopback unless told.
template <class H>
Reply Call(const H& handler, std::string peer = "127.0.0.1:40000") {
  ResponseWriter w;
  handler(
      w, Request{
             "GET", "/readyz", "HTTP/1.1", {}, "", false, std::move(peer), {}});
  return {w.status(), HeadersOf(w), std::string(w.body())};
}

const Headers kOkHeaders = {{"Content-Type", "text/plain; charset=utf-8"}};
const Headers kErrorHeaders = {{"Content-Type", "text/plain; charset=utf-8"},
                               {"X-Content-Type-Options", "nosniff"}};

// The service's check: SELECT 1 through a pool for `conninfo`.
ReadinessCheck MakePool(const std::string& conninfo) {
  Result<std::shared_ptr<db::Pool>> pool = db::Pool::Create(conninfo);
  EXPECT_TRUE(pool.has_value()) << pool.error().message;
  if (!pool) return [] { return Status(Fail("no pool")); };
  return [pool = *pool] { return store::Ping(*pool); };
}

// A TCP listener that takes connections and never says a word, as a
// database server that hangs would.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;  // the listener was shut down
        std::lock_guard lock(mu_);
        accepted_.push_back(c);
      }
    });
  }
  ~SilentServer() { Close(); }

  std::uint16_t port() const { return port_; }
  std::size_t accepted() {
    std::lock_guard lock(mu_);
    return accepted_.size();
  }
  // Stops listening and closes every connection taken.
  void Close() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    fd_ = -1;
    std::lock_guard lock(mu_);
    for (int c : accepted_) ::close(c);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> accepted_;
};

TEST(HealthTest, ReadyWhenTheDatabaseAnswers) {
  std::string dbstring;
  ASSERT_NO_FATAL_FAILURE(db::test::ReadTestDbString(dbstring));
  Readiness readyz(MakePool(dbstring));
  for (int i = 0; i < 2; ++i) {  // the second runs a check of its own
    SCOPED_TRACE(i);
    const Reply reply = Call(readyz);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers, kOkHeaders);
    EXPECT_EQ(reply.body, "ok\n");
  }
}

TEST(HealthTest, NotReadyNamesTheDatabaseError) {
  Readiness readyz(
      MakePool("host=/nonexistent-socket-dir port=5999 user=x password=hunter2 "
               "dbname=x"));
  const Reply reply = Call(readyz);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.headers, kErrorHeaders);
  EXPECT_EQ(reply.body,
            "database is not ready: connection to server on socket "
            "\"/nonexistent-socket-dir/.s.PGSQL.5999\" failed: No such file "
            "or directory\n");
}

// The database's error names its socket, host and role: a peer beyond
// loopback learns the status alone, whichever way the check failed.
TEST(HealthTest, PeerBeyondLoopbackGetsTheStatusAlone) {
  Readiness readyz(
      MakePool("host=/nonexistent-socket-dir port=5999 user=x dbname=x"));
  struct Case {
    std::string peer;
    bool detailed;
  } cases[] = {
      {"127.0.0.1:40000", true},
      {"127.255.0.9:1", true},
      {"[::1]:40000", true},
      {"[::ffff:127.0.0.1]:5", true},
      {"192.0.2.10:40000", false},
      {"[2001:db8::1]:40000", false},
      {"[::ffff:192.0.2.10]:5", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    const Reply reply = Call(readyz, c.peer);
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.headers, kErrorHeaders);
    if (c.detailed) {
      EXPECT_THAT(reply.body,
                  ::testing::StartsWith("database is not ready: connection to "
                                        "server on socket"));
    } else {
      EXPECT_EQ(reply.body, "database is not ready\n");
    }
  }
}

TEST(HealthTest, DatabaseThatNeverAnswersHoldsNoRequest) {
  SilentServer silent;
  Readiness readyz(
      MakePool(fmt::format("host=127.0.0.1 port={} user=x password=hunter2 "
                           "dbname=x",
                           silent.port())),
      std::chrono::milliseconds(300));
  const std::string no_answer =
      "database is not ready: no answer within 300ms\n";

  // Requests at the same time, and one after them while the first check
  // still hangs: each gives up at the deadline, far below the 120 s the
  // connect itself could take; together they opened one connection.
  const Clock::time_point start = Clock::now();
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 4; ++i) {
    replies.push_back(
        std::async(std::launch::async, [&] { return Call(readyz); }));
  }
  for (auto& f : replies) {
    const Reply reply = f.get();
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.headers, kErrorHeaders);
    EXPECT_EQ(reply.body, no_answer);
  }
  EXPECT_EQ(Call(readyz).body, no_answer);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(silent.accepted(), 1u);

  // Once the hung check ends, the next request runs a new one.
  silent.Close();
  const std::string refused = fmt::format(
      "database is not ready: connection to server at \"127.0.0.1\", port {} "
      "failed: Connection refused\n",
      silent.port());
  std::string body;
  for (int i = 0; i < 100 && body != refused; ++i) body = Call(readyz).body;
  EXPECT_EQ(body, refused);
  EXPECT_EQ(body.find("hunter2"), std::string::npos);
}

// A deferral as the socket thread's: a wait for a descriptor polls it on a
// thread of its own until the deadline.
class PollingDeferral final : public http::Deferral {
 public:
  ResponseWriter& writer() override { return writer_; }
  void Finish() override {
    std::lock_guard lock(mu_);
    ++finished_;
    changed_.notify_all();
  }
  void Offload(std::function<void()> work) override {
    ADD_FAILURE() << "readiness hands nothing to the workers";
    work();
  }
  void AwaitReadable(int fd, Clock::time_point deadline,
                     std::function<void(bool)> ready) override {
    waits_.emplace_back([fd, deadline, ready = std::move(ready)] {
      pollfd p{fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - Clock::now());
      ready(::poll(&p, 1,
                   static_cast<int>(std::max<std::int64_t>(left.count(), 0))) >
            0);
    });
  }

  int finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }
  // Joins the waits. Called by the test's thread before it lets go: the
  // waits hold the reply, and must not be the ones that destroy it (a thread
  // cannot join itself).
  void JoinWaits() {
    for (std::jthread& t : waits_) t.join();
  }
  // The reply once finished.
  Reply Wait() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return finished_ > 0; });
    return {writer_.status(), HeadersOf(writer_), std::string(writer_.body())};
  }

 private:
  ResponseWriter writer_;
  std::mutex mu_;
  std::condition_variable changed_;
  int finished_ = 0;
  std::vector<std::jthread> waits_;  // last: joined before the rest goes
};

// On the socket thread the handler never waits: it defers the reply and
// returns, and the reply is finished once the check lands or the deadline
// passes.
TEST(HealthTest, OnTheSocketThreadTheReplyIsDeferred) {
  struct Case {
    std::string name;
    Status result;
    bool lands;  // before the deadline
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"ready", Status(), true, 200, "ok\n"},
      {"failed", Fail("connection refused"), true, 503,
       "database is not ready: connection refused\n"},
      {"no answer", Status(), false, 503,
       "database is not ready: no answer within 300ms\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    // The check may end after this case: it holds what it uses.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    Readiness readyz(
        [ran, released, result = c.result] {
          released.wait();
          *ran = true;
          return result;
        },
        std::chrono::milliseconds(c.lands ? 10'000 : 300));
    auto reply = std::make_shared<PollingDeferral>();
    reply->writer().AllowDefer(reply);
    readyz(reply->writer(), Request{"GET",
                                    "/readyz",
                                    "HTTP/1.1",
                                    {},
                                    "",
                                    false,
                                    "127.0.0.1:40000",
                                    {}});
    // Returned while the check still waits.
    ASSERT_TRUE(reply->writer().deferred());
    EXPECT_EQ(reply->finished(), 0);
    EXPECT_FALSE(*ran);
    if (c.lands) go.set_value();
    const Reply got = reply->Wait();
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
    if (!c.lands) go.set_value();
    reply->JoinWaits();
    reply.reset();
  }
}

}  // namespace
}  // namespace tf::service

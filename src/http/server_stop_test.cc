// Stopping the server: what happens to connections and requests in progress
// when a stop is requested.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "http/server.h"

namespace tf::http {
namespace {

using Clock = std::chrono::steady_clock;

// A client socket whose reads give up after 10 s.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ =
        ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  bool Send(std::string_view data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(data.size());
  }

  // Everything until the server closes; `closed` is false when the read
  // timed out instead. A connection still waiting in the listen queue when
  // the listener closes is reset, which counts as closed.
  std::string ReadToEnd(bool& closed) {
    std::string out;
    char buffer[4096];
    closed = false;
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) closed = true;
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // One reply of known length `size`, or what came before the end.
  std::string Read(std::size_t size) {
    std::string out;
    char buffer[4096];
    while (out.size() < size) {
      const ssize_t n =
          ::recv(fd_, buffer, std::min(sizeof buffer, size - out.size()), 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Serves on a thread of its own: "/slow" waits until Release(), any other
// path answers "done" at once.
class StoppableServer {
 public:
  explicit StoppableServer(int slow_requests, ServeOptions options = {})
      : entered_(slow_requests) {
    std::promise<std::uint16_t> listening;
    std::future<std::uint16_t> bound = listening.get_future();
    options.host = "127.0.0.1";
    options.port = 0;
    options.workers = 4;
    options.on_listening = [&listening](std::uint16_t port) {
      listening.set_value(port);
    };
    options.stop = stop_.get_token();
    served_ = std::async(std::launch::async, [this, options] {
      return Serve(options, [this](ResponseWriter& w, const Request& r) {
        if (r.target == "/slow") {
          entered_.count_down();
          release_.wait();
        }
        w.Write("done");
      });
    });
    if (bound.wait_for(std::chrono::seconds(30)) == std::future_status::ready)
      port_ = bound.get();
  }
  ~StoppableServer() {
    Release();
    stop_.request_stop();
    if (served_.valid()) served_.wait();
  }

  std::uint16_t port() const { return port_; }
  void WaitForSlowHandlers() { entered_.wait(); }
  void Release() {
    if (!released_) release_.count_down();
    released_ = true;
  }
  void Stop() { stop_.request_stop(); }
  std::future<Status>& served() { return served_; }

 private:
  std::stop_source stop_;
  std::latch entered_;
  std::latch release_{1};
  bool released_ = false;
  std::future<Status> served_;
  std::uint16_t port_ = 0;
};

bool Refused(std::uint16_t port) {
  Client c(port);
  return !c.connected();
}

TEST(ServeStopTest, RequestsInProgressFinishIdleConnectionsClose) {
  // With several socket threads, the connections and their drain are
  // spread over them.
  for (const int io_threads : {1, 3}) {
    SCOPED_TRACE(io_threads);
    ServeOptions options;
    options.io_threads = io_threads;
    // Serve returns once the last reply is out, long before this.
    options.drain_timeout = std::chrono::seconds(120);
    StoppableServer server(2, options);
    ASSERT_NE(server.port(), 0);

    // Two requests that will be in their handlers when the stop comes: an
    // HTTP/1.1 one and an HTTP/1.0 keep-alive one.
    Client slow11(server.port()), slow10(server.port());
    ASSERT_TRUE(slow11.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(
        slow10.Send("GET /slow HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    // An idle keep-alive connection after one reply, and one that never sent.
    Client idle(server.port()), silent(server.port());
    ASSERT_TRUE(idle.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n"));
    const std::string done = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone";
    ASSERT_EQ(idle.Read(done.size()), done);
    server.WaitForSlowHandlers();

    server.Stop();
    for (Client* c : {&idle, &silent}) {
      bool closed = false;
      EXPECT_EQ(c->ReadToEnd(closed), "");
      EXPECT_TRUE(closed);
    }
    // Eventually no connection is taken any more.
    bool refused = false;
    for (const auto until = Clock::now() + std::chrono::seconds(10);
         !refused && Clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
      refused = Refused(server.port());
    }
    EXPECT_TRUE(refused);
    // The handlers still hold Serve.
    EXPECT_EQ(server.served().wait_for(std::chrono::seconds(0)),
              std::future_status::timeout);

    server.Release();
    struct Case {
      const char* name;
      Client* client;
      std::string want;
    } cases[] = {
        {"HTTP/1.1", &slow11,
         "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\n"
         "done"},
        {"HTTP/1.0", &slow10,
         "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      bool closed = false;
      EXPECT_EQ(c.client->ReadToEnd(closed), c.want);
      EXPECT_TRUE(closed);
    }
    ASSERT_EQ(server.served().wait_for(std::chrono::seconds(30)),
              std::future_status::ready);
    const Status status = server.served().get();
    EXPECT_TRUE(status.has_value()) << status.error().message;
  }
}

TEST(ServeStopTest, StalledRequestIsDroppedAfterTheDrainTimeout) {
  ServeOptions options;
  options.drain_timeout = std::chrono::milliseconds(200);
  StoppableServer server(0, options);
  Client stalled(server.port());
  // The 100 Continue shows that the server holds the header and waits for
  // the body, which never comes.
  ASSERT_TRUE(
      stalled.Send("POST /fast HTTP/1.1\r\nContent-Length: 10\r\nExpect: "
                   "100-continue\r\n\r\n"));
  const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
  ASSERT_EQ(stalled.Read(go_on.size()), go_on);

  const Clock::time_point stop = Clock::now();
  server.Stop();
  // Without the drain timeout the body's idle timeout (120 s) would end it.
  ASSERT_EQ(server.served().wait_for(std::chrono::seconds(30)),
            std::future_status::ready);
  EXPECT_GE(Clock::now() - stop, options.drain_timeout);
  const Status status = server.served().get();
  EXPECT_TRUE(status.has_value()) << status.error().message;
  bool closed = false;
  EXPECT_EQ(stalled.ReadToEnd(closed), "");
  EXPECT_TRUE(closed);
}

// A reply deferred beyond the server's end (its handler waits for something
// that holds no thread of the server's) may still offload its work and
// finish: the work runs, on a thread of its own, and nothing of the server
// that has gone is touched (the sanitizers tell).
TEST(ServeStopTest, RepliesDeferredPastTheEndStillRunTheirWork) {
  std::promise<std::uint16_t> listening;
  std::future<std::uint16_t> bound = listening.get_future();
  std::promise<std::shared_ptr<Deferral>> deferred;
  std::future<std::shared_ptr<Deferral>> reply = deferred.get_future();
  std::stop_source stop;
  ServeOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.workers = 2;
  options.drain_timeout = std::chrono::milliseconds(100);
  options.runs_inline = [](const Request&) { return true; };
  options.on_listening = [&](std::uint16_t port) { listening.set_value(port); };
  options.stop = stop.get_token();
  std::future<Status> served = std::async(std::launch::async, [&] {
    return Serve(options, [&](ResponseWriter& w, const Request&) {
      deferred.set_value(w.Defer());
    });
  });
  ASSERT_EQ(bound.wait_for(std::chrono::seconds(30)),
            std::future_status::ready);
  Client client(bound.get());
  ASSERT_TRUE(client.Send("GET /later HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(30)),
            std::future_status::ready);
  std::shared_ptr<Deferral> late = reply.get();
  stop.request_stop();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(30)),
            std::future_status::ready);
  EXPECT_TRUE(served.get().has_value());

  std::promise<std::thread::id> ran;
  std::future<std::thread::id> ran_on = ran.get_future();
  late->Offload([&] {
    late->writer().Write("late");
    late->Finish();
    ran.set_value(std::this_thread::get_id());
  });
  ASSERT_EQ(ran_on.wait_for(std::chrono::seconds(30)),
            std::future_status::ready);
  EXPECT_NE(ran_on.get(), std::this_thread::get_id());
  std::promise<bool> waited;
  late->AwaitReadable(0, Clock::now() + std::chrono::seconds(30),
                      [&](bool ready) { waited.set_value(ready); });
  std::future<bool> readable = waited.get_future();
  ASSERT_EQ(readable.wait_for(std::chrono::seconds(0)),
            std::future_status::ready);
  EXPECT_FALSE(readable.get());
  late.reset();
  bool closed = false;
  EXPECT_EQ(client.ReadToEnd(closed), "");
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace tf::http

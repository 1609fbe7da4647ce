// The call loop against a loopback server of the test's own that holds
// requests until the test lets them go, so that calls in flight, queued and
// ended can be observed without timing them.

#include "upstream/call_loop.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "upstream/client.h"

namespace tf {
namespace {

using std::chrono::milliseconds;

constexpr auto kPatience = std::chrono::seconds(60);

std::size_t ThreadsOfThisProcess() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// An HTTP/1.1 server on one thread of its own that keeps every complete
// request pending until `answer` says the oldest may be answered (asked
// with the number pending and the number received so far), and counts what
// it sees. Connections stay open between requests.
class HoldingServer {
 public:
  using Policy = std::function<bool(std::size_t pending, std::size_t seen)>;

  explicit HoldingServer(Policy answer) : answer_(std::move(answer)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listener_, 1024) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~HoldingServer() {
    thread_.request_stop();
    thread_.join();
    for (const Conn& c : conns_) close(c.fd);
    close(listener_);
  }
  HoldingServer(const HoldingServer&) = delete;
  HoldingServer& operator=(const HoldingServer&) = delete;

  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Waits until `done(pending, seen)` holds; gives whether it did.
  bool WaitFor(const std::function<bool(std::size_t, std::size_t)>& done) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience,
                             [&] { return done(pending_, seen_); });
  }
  std::size_t max_pending() const {
    std::lock_guard lock(mu_);
    return max_pending_;
  }
  std::size_t seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  struct Conn {
    int fd;
    std::string in;
    std::optional<std::uint64_t> pending;  // arrival number of its request
  };

  // Whether `c.in` holds a whole request; takes it out then.
  bool TakeRequest(Conn& c, std::string& target) {
    const std::size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::size_t body = 0;
    std::smatch m;
    const std::string head = c.in.substr(0, end);
    if (std::regex_search(head, m,
                          std::regex(R"(\r\n[Cc]ontent-[Ll]ength: *(\d+))"))) {
      body = std::stoul(m[1].str());
    }
    if (c.in.size() < end + 4 + body) return false;
    const std::size_t first_space = head.find(' ');
    target = head.substr(first_space + 1,
                         head.find(' ', first_space + 1) - first_space - 1);
    c.in.erase(0, end + 4 + body);
    return true;
  }

  void Serve(const std::stop_token& stop) {
    std::uint64_t arrivals = 0;
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const Conn& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      poll(fds.data(), fds.size(), 20);
      if (fds[0].revents & POLLIN) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) conns_.push_back(Conn{fd, "", std::nullopt});
      }
      std::vector<std::size_t> gone;
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Conn& c = conns_[i - 1];
        char buf[4096];
        const ssize_t n = read(c.fd, buf, sizeof buf);
        if (n <= 0) {
          gone.push_back(i - 1);
          continue;
        }
        c.in.append(buf, static_cast<std::size_t>(n));
        std::string target;
        if (!c.pending && TakeRequest(c, target)) {
          c.pending = arrivals++;
          std::lock_guard lock(mu_);
          ++seen_;
          ++pending_;
          max_pending_ = std::max(max_pending_, pending_);
          targets_.push_back(target);
        }
      }
      for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
        Conn& c = conns_[*it];
        close(c.fd);
        if (c.pending) {
          std::lock_guard lock(mu_);
          --pending_;
        }
        conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(*it));
      }
      AnswerWhileAllowed();
      changed_.notify_all();
    }
  }

  void AnswerWhileAllowed() {
    for (;;) {
      Conn* oldest = nullptr;
      for (Conn& c : conns_) {
        if (c.pending && (!oldest || *c.pending < *oldest->pending)) {
          oldest = &c;
        }
      }
      if (oldest == nullptr) return;
      std::size_t pending = 0;
      std::size_t seen = 0;
      {
        std::lock_guard lock(mu_);
        pending = pending_;
        seen = seen_;
      }
      if (!answer_(pending, seen)) return;
      const std::string body = R"({"result":"success"})";
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      if (write(oldest->fd, reply.data(), reply.size()) !=
          static_cast<ssize_t>(reply.size())) {
        ADD_FAILURE() << "short write";
      }
      oldest->pending.reset();
      std::lock_guard lock(mu_);
      --pending_;
    }
  }

  Policy answer_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<Conn> conns_;  // the server thread's
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::size_t pending_ = 0;  // guarded by mu_, as the three below
  std::size_t max_pending_ = 0;
  std::size_t seen_ = 0;
  std::vector<std::string> targets_;
  std::jthread thread_;  // last: started once the rest is set
};

// The results of calls sent with SendAsync, and where their `done` ran.
class Results {
 public:
  upstream::SendDone Done(std::size_t i) {
    return [this, i](Result<upstream::HttpResponse> result) {
      std::lock_guard lock(mu_);
      if (got_[i]) ADD_FAILURE() << "done called twice for call " << i;
      got_[i] = std::move(result);
      threads_.insert(std::this_thread::get_id());
      ++ended_;
      ended_cv_.notify_all();
    };
  }
  explicit Results(std::size_t n) : got_(n) {}

  bool WaitForEnded(std::size_t n) {
    std::unique_lock lock(mu_);
    return ended_cv_.wait_for(lock, kPatience, [&] { return ended_ >= n; });
  }
  std::optional<Result<upstream::HttpResponse>> at(std::size_t i) const {
    std::lock_guard lock(mu_);
    return got_[i];
  }
  std::set<std::thread::id> threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }
  // Every call ended with a 200 reply; gives their bodies.
  std::vector<std::string> Bodies() const {
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < got_.size(); ++i) {
      SCOPED_TRACE(i);
      const auto got = at(i);
      EXPECT_TRUE(got && got->has_value())
          << (got ? got->error().message : "no result");
      if (!got || !got->has_value()) continue;
      EXPECT_EQ((*got)->status, 200);
      bodies.push_back((*got)->body);
    }
    return bodies;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable ended_cv_;
  std::vector<std::optional<Result<upstream::HttpResponse>>> got_;
  std::set<std::thread::id> threads_;
  std::size_t ended_ = 0;
};

upstream::HttpRequest Get(const HoldingServer& server, std::string_view path,
                          CallContext context = {}) {
  upstream::HttpRequest request;
  request.method = "GET";
  request.url = server.Url(path);
  request.context = std::move(context);
  return request;
}

class CallsLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { upstream::GlobalInit(); }
  void TearDown() override {
    upstream::SetCallsMax(upstream::kDefaultCallsMax);
  }
};

// 200 calls at once: the server answers none before it holds all 200, so
// they are all in flight together, on no thread but the loop's.
TEST_F(CallsLoopTest, ManyCallsInFlightOnOneThread) {
  constexpr std::size_t kCalls = 200;
  std::atomic<bool> release{false};
  HoldingServer server(
      [&](std::size_t, std::size_t) { return release.load(); });
  const std::size_t threads_before = ThreadsOfThisProcess();
  Results results(kCalls);
  for (std::size_t i = 0; i < kCalls; ++i) {
    upstream::SendAsync(
        Get(server, "/call/" + std::to_string(i),
            CallContext{}.Within(std::chrono::milliseconds(kPatience))),
        results.Done(i));
  }
  ASSERT_TRUE(server.WaitFor(
      [](std::size_t pending, std::size_t) { return pending == kCalls; }));
  // The loop's thread and its executor's reaper, at most, are new.
  EXPECT_LE(ThreadsOfThisProcess(), threads_before + 2);
  release.store(true);
  ASSERT_TRUE(results.WaitForEnded(kCalls));
  EXPECT_EQ(results.Bodies(),
            std::vector<std::string>(kCalls, R"({"result":"success"})"));
  // Every `done` ran on one thread, not the caller's.
  const std::set<std::thread::id> threads = results.threads();
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  EXPECT_EQ(server.seen(), kCalls);
}

// With a bound of 2, the server answering the oldest request whenever it
// holds two (or the last), never more than two are sent at once, the rest
// are sent in the order added, and all end well.
TEST_F(CallsLoopTest, TheBoundQueuesCallsBeyondIt) {
  constexpr std::size_t kCalls = 12;
  upstream::SetCallsMax(2);
  HoldingServer server([](std::size_t pending, std::size_t seen) {
    return pending >= 2 || seen == kCalls;
  });
  Results results(kCalls);
  for (std::size_t i = 0; i < kCalls; ++i) {
    upstream::SendAsync(Get(server, "/call/" + std::to_string(i)),
                        results.Done(i));
  }
  ASSERT_TRUE(results.WaitForEnded(kCalls));
  EXPECT_EQ(results.Bodies().size(), kCalls);
  EXPECT_EQ(server.max_pending(), 2u);
  EXPECT_EQ(server.seen(), kCalls);
  // A call waiting is sent only after every call added before it: each
  // target arrives within two places of where it was added.
  const std::vector<std::string> targets = server.targets();
  ASSERT_EQ(targets.size(), kCalls);
  for (std::size_t i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(targets[i]);
    const std::size_t added = std::stoul(targets[i].substr(6));
    EXPECT_LE(added, i + 1);
    EXPECT_LE(i, added + 1);
  }
}

// Behind a call that the server never answers, with a bound of 1: a queued
// call whose deadline passes and one whose stop is requested fail unsent,
// as a timed-out and a stopped call fail; then a stop ends the call in
// flight.
TEST_F(CallsLoopTest, StopsAndDeadlinesEndQueuedAndSentCalls) {
  upstream::SetCallsMax(1);
  HoldingServer server([](std::size_t, std::size_t) { return false; });
  Results results(3);
  std::stop_source held_stop;
  upstream::SendAsync(
      Get(server, "/held", CallContext{.stop = held_stop.get_token()}),
      results.Done(0));
  ASSERT_TRUE(server.WaitFor(
      [](std::size_t pending, std::size_t) { return pending == 1; }));

  upstream::SendAsync(Get(server, "/late",
                          CallContext{}.Within(std::chrono::milliseconds(200))),
                      results.Done(1));
  std::stop_source queued_stop;
  upstream::SendAsync(
      Get(server, "/left", CallContext{.stop = queued_stop.get_token()}),
      results.Done(2));
  queued_stop.request_stop();
  ASSERT_TRUE(results.WaitForEnded(2));
  const auto late = results.at(1);
  ASSERT_TRUE(late && !late->has_value());
  EXPECT_TRUE(std::regex_match(
      late->error().message,
      std::regex(R"(Operation timed out after \d+ milliseconds with 0 bytes )"
                 R"(received)")))
      << late->error().message;
  const auto left = results.at(2);
  ASSERT_TRUE(left && !left->has_value());
  EXPECT_EQ(left->error().message, "the call was stopped: nobody waits for it");
  EXPECT_FALSE(results.at(0).has_value());

  held_stop.request_stop();
  ASSERT_TRUE(results.WaitForEnded(3));
  const auto held = results.at(0);
  ASSERT_TRUE(held && !held->has_value());
  EXPECT_EQ(held->error().message, "the call was stopped: nobody waits for it");
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/held"});
}

// A loop of its own, destroyed with a call still in flight and one queued:
// both end as stopped.
TEST_F(CallsLoopTest, ALoopEndsItsCallsWhenDestroyed) {
  std::vector<std::string> ended;
  std::mutex mu;
  auto job = [&](const std::string& name, CURL* easy) {
    upstream::CallLoop::Job j;
    j.open = [easy] { return easy; };
    j.ended = [&, name](upstream::CallLoop::End end, CURLcode) {
      std::lock_guard lock(mu);
      ended.push_back(name + (end == upstream::CallLoop::End::kStopped
                                  ? " stopped"
                                  : " other"));
    };
    return j;
  };
  HoldingServer server([](std::size_t, std::size_t) { return false; });
  CURL* first = curl_easy_init();
  CURL* second = curl_easy_init();
  const std::string url = server.Url("/held");
  curl_easy_setopt(first, CURLOPT_URL, url.c_str());
  curl_easy_setopt(second, CURLOPT_URL, url.c_str());
  {
    upstream::CallLoop loop(1);
    loop.Add(job("first", first));
    loop.Add(job("second", second));
    ASSERT_TRUE(server.WaitFor(
        [](std::size_t pending, std::size_t) { return pending == 1; }));
  }
  EXPECT_THAT(ended, ::testing::UnorderedElementsAre("first stopped",
                                                     "second stopped"));
  curl_easy_cleanup(first);
  curl_easy_cleanup(second);
}

}  // namespace
}  // namespace tf

/*
 * Drives Serve over real loopback sockets and compares what comes back, in many tests byte for
 * byte. A TestServer runs Serve on its own thread on a port the system picks, and a Client sends
 * raw request text and cuts the replies out of the stream, so framing, keep-alive, limits,
 * timeouts and deferred replies are checked as a peer sees them. Handlers run on the server's
 * threads, so state they share with a test is atomic, guarded by a mutex or passed through a
 * promise. Such state is declared before the TestServer, whose destructor joins the serving thread
 * before that state goes away.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/form.h"
#include "log/capture.h"
#include "log/log.h"
#include "util/time.h"

namespace tf::http {
namespace {

// Values of up to 64 bytes are echoed as they are and longer ones as their size, so a 1096-byte
// body reads "<1096 bytes>". This keeps the expected replies short in the tests with large bodies.
std::string Shown(const std::string& value) {
  return value.size() <= 64 ? value : fmt::format("<{} bytes>", value.size());
}

// Tells the test what the server handed over, byte for byte.
void TestHandler(ResponseWriter& w, const Request& r) {
  // An exception that leaves the handler: the tests expect a closed connection and no reply.
  if (r.target == "/panic") throw std::runtime_error("boom");
  // Writes no body, which lets the tests check that the server still sends "Content-Length: 0",
  // without which a keep-alive client could not tell where the reply ends.
  if (r.target == "/created") {
    w.WriteHeader(201);
    return;
  }
  if (r.target == "/form") {
    // A failed parse becomes a 400 that carries the parser's message. BodyLimit relies on this:
    // its "http: POST too large" text travels this way, so the handler did run for that request.
    Result<Form> form = ParseForm(r);
    if (!form) return ErrorReply(w, form.error().message, 400);
    for (const std::string& key : form->Keys())
      w.Write(key + "=" + Shown(form->Get(key)) + "\n");
    return;
  }
  // The echo starts with the request line's parts and then the header fields in the order the
  // server stored them. Names and values go out unchanged, so any trimming or merging by the
  // server shows in the reply.
  std::string out = fmt::format("{} {} {}\n", r.method, r.target, r.version);
  for (const Header& h : r.headers) out += h.name + ": " + h.value + "\n";
  out += fmt::format("body={} too_large={} remote={}\n", Shown(r.body),
                     r.body_too_large, r.remote_addr);
  w.SetHeader("Content-Type", "text/plain");
  w.Write(out);
}

// Runs Serve in the background for the lifetime of the object. The constructor returns once the
// server listens, has failed or 30 s have passed; port() is 0 in the last two cases. The
// destructor stops the server and waits for it.
class TestServer {
 public:
  explicit TestServer(ServeOptions options = {},
                      Handler handler = TestHandler) {
    // Shared because the callback and the serving thread both use the promise, and both can
    // outlive the constructor when its 30 s wait runs out.
    auto listening = std::make_shared<std::promise<std::uint16_t>>();
    std::future<std::uint16_t> bound = listening->get_future();
    // Records that the port was announced. A promise takes one value and throws on a second, so
    // the thread below may set 0 only when on_listening never ran.
    auto told = std::make_shared<std::atomic<bool>>(false);
    options.host = "127.0.0.1";
    // Port 0 makes the system choose a free port, so tests can run side by side; on_listening
    // reports the number chosen.
    options.port = 0;
    // Fills in a worker count only where the test left it at 0; IdleConnectionsHoldNoThreads keeps
    // its 2.
    if (options.workers == 0) options.workers = 4;
    options.on_listening = [listening, told](std::uint16_t port) {
      *told = true;
      listening->set_value(port);
    };
    // Has to be set before the thread below copies the options, or the destructor's stop request
    // would not reach Serve.
    options.stop = stop_.get_token();
    // Started in the constructor's body rather than its initializer list: the thread writes
    // status_, which is declared after thread_ and so is constructed later.
    thread_ = std::thread(
        [this, options, handler = std::move(handler), listening, told] {
          status_ = Serve(options, handler);
          // Serve returned without ever listening. Port 0 wakes the constructor at once instead of
          // leaving it to wait out its 30 s.
          if (!*told) listening->set_value(0);
        });
    if (bound.wait_for(std::chrono::seconds(30)) == std::future_status::ready)
      port_ = bound.get();
  }

  ~TestServer() {
    // The stop has to come first: join waits for Serve to return, and a server that is still
    // serving returns only when told to stop.
    stop_.request_stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }

 private:
  std::stop_source stop_;
  std::thread thread_;
  Status status_;
  std::uint16_t port_ = 0;
};

// A blocking client socket whose reads give up after 10 s, so that a server
// that never answers fails the test instead of hanging it.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // A server that stops reading would otherwise block Send for good. After 60 s without progress
    // the send fails and Send returns false.
    timeval send_timeout{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_timeout,
                 sizeof send_timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A constructor has no return value to report a failed connect, so the result is kept for
    // connected(). Where a test does not ask, the failure shows at its first Send.
    connected_ =
        ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  // "127.0.0.1:port" as the server sees this client.
  std::string Address() const {
    // The system picks the local port while connecting, so this is meaningful only on a connected
    // socket. The host part is fixed because a connection to the loopback address comes from that
    // same address here. The result has to match the handler's remote_addr exactly.
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));
  }

  // Ends the client's side of the stream; replies can still be read.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }

  // Loops because send may take just part of the data. MSG_NOSIGNAL turns a write to a closed
  // connection into an error; without it SIGPIPE would end the whole test program. Empty data
  // succeeds without a system call, which the "nothing sent" cases use.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything until the server closes; `closed` is false when the read
  // timed out or failed instead.
  std::string ReadToEnd(bool& closed) {
    // The reset flag is dropped here, so a reset leaves `closed` false just as a timeout does.
    // Tests that expect `closed` through this overload therefore insist on an orderly close.
    bool reset = false;
    std::string out = ReadToEnd(closed, reset);
    return out;
  }
  // The same, where a reset (a server that closed with input still unread)
  // is told apart from a timeout: `reset` is true then.
  std::string ReadToEnd(bool& closed, bool& reset) {
    // Starts with what an earlier ReadReply received past the end of its own reply; those bytes
    // are no longer in the socket. The clear is needed because a moved-from string may still hold
    // anything.
    std::string out = std::move(pending_);
    pending_.clear();
    closed = false;
    reset = false;
    while (true) {
      // Zero is the orderly end of the stream. On a timeout the result is negative with errno
      // EAGAIN, which sets neither flag, so a caller can tell the three endings apart. Whatever
      // arrived before the end is returned in each case.
      const ssize_t n = Receive();
      if (n == 0) closed = true;
      if (n < 0 && errno == ECONNRESET) reset = true;
      if (n <= 0) return out;
      out.append(buffer_, static_cast<std::size_t>(n));
    }
  }

  // One reply: the header, and as many body bytes as its Content-Length
  // says (none for a reply to HEAD). "" when the connection ends first.
  std::string ReadReply(bool head = false) {
    // Collects input in pending_ until the blank line that ends a header is there, then until the
    // body is complete, and cuts exactly that many bytes off the front. Pipelined replies that
    // arrive in one read are thus handed out one per call.
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return "";
    }
    // Moves past the four bytes of the blank line, so `end` is the size of the header and the
    // offset of the body.
    end += 4;
    std::size_t length = 0;
    std::string header = pending_.substr(0, end);
    // Field names are case-insensitive, so the search runs on a lowered copy. The cast to unsigned
    // char matters because tolower is undefined for negative values, which a plain char can hold.
    for (char& c : header)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A header without this field, such as "100 Continue", counts as a reply with no body and ends
    // at its blank line. For HEAD the field is ignored, since it gives a length that no bytes
    // follow.
    if (const std::size_t at = header.find("\r\ncontent-length: ");
        at != std::string::npos && !head) {
      // 18 is the length of the search text: 2 for the line break, 14 for the name, 2 for the
      // colon and space. stoul stops at the carriage return after the digits.
      length = std::stoul(header.substr(at + 18));
    }
    // With a header of 40 bytes and a length of 7, for instance, this reads until 47 bytes are
    // there. A connection that ends earlier gives "", and the partial reply stays in pending_.
    while (pending_.size() < end + length) {
      if (!Fill()) return "";
    }
    std::string reply = pending_.substr(0, end + length);
    pending_.erase(0, end + length);
    return reply;
  }

 private:
  ssize_t Receive() { return ::recv(fd_, buffer_, sizeof buffer_, 0); }

  // A close, an error and a timeout all give false; ReadReply does not tell them apart.
  bool Fill() {
    const ssize_t n = Receive();
    if (n <= 0) return false;
    pending_.append(buffer_, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  // Bytes received but not yet returned to the test. ReadReply and ReadToEnd both take from here
  // before they read the socket, so the two can be mixed on one connection.
  std::string pending_;
  char buffer_[65536];
};

// A reply as the server writes it: the handler's headers, then the length.
std::string Reply(std::string_view status_line, std::string_view headers,
                  std::string_view body) {
  // `headers` is either empty or whole lines that each end in a line break, since it is placed
  // directly before Content-Length.
  return fmt::format("HTTP/1.1 {}\r\n{}Content-Length: {}\r\n\r\n{}",
                     status_line, headers, body.size(), body);
}

// The answer to a request the handler never sees.
std::string PlainError(std::string_view status) {
  // The status serves as both the status line and the body. There is no Content-Length, so the
  // body ends where the connection does, and tests read such a reply with ReadToEnd: ReadReply
  // would return its header alone.
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n{}",
      status, status);
}

// What the server sends for TestHandler's echo. `after_length` holds whole header lines, such as a
// Connection field, that the server puts after the length; the handler's own fields come before
// it.
std::string EchoReply(std::string_view body,
                      std::string_view after_length = "") {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
      "{}\r\n{}\r\n{}",
      body.size(), after_length, body);
}

// Sends five requests over one connection and expects five replies in order, the last of which
// closes it. A wrong length anywhere would shift the replies after it.
TEST(ServeTest, KeepAliveAndPipelining) {
  TestServer server;
  ASSERT_NE(server.port(), 0);
  Client c(server.port());
  ASSERT_TRUE(c.connected());
  const std::string remote = c.Address();
  // Two requests in one write; the target keeps escapes, quotes,
  // backslashes and bytes that are not UTF-8.
  const std::string odd_target = "/a%zz\"\\\xff//b?x=1&y";
  ASSERT_TRUE(
      c.Send("GET " + odd_target +
             " HTTP/1.1\r\nHost: h\r\nX-Dup: 1\r\nx-dup:  2 \r\n\r\n"
             "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"));
  // The two X-Dup fields stay separate, in order and with their own spelling, while the blanks
  // around the value 2 are gone.
  EXPECT_EQ(c.ReadReply(), EchoReply("GET " + odd_target +
                                     " HTTP/1.1\nHost: h\nX-Dup: 1\nx-dup: 2\n"
                                     "body= too_large=false remote=" +
                                     remote + "\n"));
  EXPECT_EQ(c.ReadReply(),
            EchoReply("POST /b HTTP/1.1\nHost: h\nContent-Length: 5\n"
                      "body=hello too_large=false remote=" +
                      remote + "\n"));

  // The same connection goes on: a bodiless reply still has a length.
  ASSERT_TRUE(c.Send("PUT /created HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(c.ReadReply(), "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");

  // HEAD gets the length without the body; the next reply follows at once.
  ASSERT_TRUE(
      c.Send("HEAD /h HTTP/1.1\r\n\r\nGET /created HTTP/1.1\r\nConnection: "
             "close\r\n\r\n"));
  // The body the handler wrote for HEAD, which the client never gets. It is built here only for
  // its size, which the reply has to announce.
  const std::string head_body =
      "HEAD /h HTTP/1.1\nbody= too_large=false remote=" + remote + "\n";
  // Passing true keeps ReadReply from waiting for the announced body and from taking the next
  // reply's bytes for it.
  EXPECT_EQ(c.ReadReply(true),
            fmt::format("HTTP/1.1 200 OK\r\nContent-Type: "
                        "text/plain\r\nContent-Length: {}\r\n\r\n",
                        head_body.size()));
  bool closed = false;
  EXPECT_EQ(
      c.ReadToEnd(closed),
      "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(closed);
}

// An HTTP/1.0 connection stays open only when the client asks for it, and the reply then says so.
// The second request does not ask, so its reply has no Connection field and the server closes
// after it. The status line says HTTP/1.1 in both.
TEST(ServeTest, Http10Connections) {
  TestServer server;
  Client c(server.port());
  const std::string remote = c.Address();
  ASSERT_TRUE(c.Send("GET /k HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(c.ReadReply(),
            EchoReply("GET /k HTTP/1.0\nConnection: keep-alive\nbody= "
                      "too_large=false remote=" +
                          remote + "\n",
                      "Connection: keep-alive\r\n"));
  ASSERT_TRUE(c.Send("GET /c HTTP/1.0\r\n\r\n"));
  bool closed = false;
  EXPECT_EQ(c.ReadToEnd(closed),
            EchoReply("GET /c HTTP/1.0\nbody= too_large=false remote=" +
                      remote + "\n"));
  EXPECT_TRUE(closed);
}

TEST(ServeTest, ExpectContinue) {
  TestServer server;
  Client c(server.port());
  ASSERT_TRUE(
      c.Send("POST /form HTTP/1.1\r\nHost: h\r\n"
             "Content-Type: application/x-www-form-urlencoded\r\n"
             "Content-Length: 7\r\nExpect: 100-continue\r\n\r\n"));
  // The body is held back until this interim reply is here. If the server waited for the body
  // first, the read would time out and give "".
  EXPECT_EQ(c.ReadReply(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("a=1&b=2"));
  EXPECT_EQ(c.ReadReply(), Reply("200 OK", "", "a=1\nb=2\n"));
}

TEST(ServeTest, BodyLimit) {
  TestServer server;
  // Ends the header. The "a=" that follows it in the requests is already part of the body, so the
  // later sends are two bytes short of the announced length.
  const std::string tail =
      "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n";
  {
    SCOPED_TRACE("at the limit");
    Client c(server.port());
    ASSERT_TRUE(c.Send(fmt::format(
        "POST /form HTTP/1.1\r\nContent-Length: {}{}a=", kMaxFormBody, tail)));
    // 2 bytes of "a=" and kMaxFormBody - 2 of value make exactly kMaxFormBody, the largest form
    // accepted.
    ASSERT_TRUE(c.Send(std::string(kMaxFormBody - 2, 'x')));
    EXPECT_EQ(
        c.ReadReply(),
        Reply("200 OK", "", fmt::format("a=<{} bytes>\n", kMaxFormBody - 2)));
  }
  {
    SCOPED_TRACE("one byte over");
    Client c(server.port());
    ASSERT_TRUE(c.Send(fmt::format(
        "POST /form HTTP/1.1\r\nContent-Length: {}{}a=", kMaxFormBody + 1,
        tail)));
    // One byte more than above: 2 + (kMaxFormBody - 1) is kMaxFormBody + 1, just as announced.
    ASSERT_TRUE(c.Send(std::string(kMaxFormBody - 1, 'x')));
    bool closed = false;
    EXPECT_EQ(c.ReadToEnd(closed),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
              "charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\nContent-Length: "
              "21\r\nConnection: close\r\n"
              "\r\nhttp: POST too large\n");
    EXPECT_TRUE(closed);
  }
  {
    SCOPED_TRACE(
        "over, announced with 100-continue: the body is never asked for");
    Client c(server.port());
    const std::string remote = c.Address();
    ASSERT_TRUE(
        c.Send("POST /echo HTTP/1.1\r\nContent-Length: 20000000\r\nExpect: "
               "100-continue\r\n\r\n"));
    // Reading to the end shows that no "100 Continue" came before the final reply. The handler
    // still runs, with an empty body and too_large=true, and the connection closes because the
    // announced body was never sent.
    bool closed = false;
    EXPECT_EQ(c.ReadToEnd(closed),
              EchoReply("POST /echo HTTP/1.1\nContent-Length: "
                        "20000000\nExpect: 100-continue\n"
                        "body= too_large=true remote=" +
                            remote + "\n",
                        "Connection: close\r\n"));
    EXPECT_TRUE(closed);
  }
}

TEST(ServeTest, RequestsThatNeverReachTheHandler) {
  // Has no Content-Length, so the close marks its end. None of TestHandler's own output appears in
  // it, which shows that the refusal came from the server.
  const std::string bad =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n400 Bad Request";
  struct Case {
    std::string name;
    std::string request;
    std::string want;
  };
  // Each request but the last has a single fault. The last sends nothing at all and expects no
  // reply, since there is no request to answer.
  const Case cases[] = {
      {"space in target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", bad},
      {"control byte in target", "GET /a\x01 HTTP/1.1\r\nHost: h\r\n\r\n", bad},
      {"bad version", "GET / HTTP/1.x\r\nHost: h\r\n\r\n", bad},
      {"not HTTP", "GET / FTP/1.1\r\n\r\n", bad},
      {"bad header line", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", bad},
      {"not a request target", "GET foo HTTP/1.1\r\nHost: h\r\n\r\n", bad},
      {"bad length", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", bad},
      {"version 2", "GET / HTTP/2.0\r\n\r\n", bad},
      {"header too large",
       "GET / HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: "
       "text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n431 Request Header Fields Too Large"},
      {"closed before a request", "", ""},
  };
  TestServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    ASSERT_TRUE(client.Send(c.request));
    // In the case that sends nothing, this end of input is what the server reacts to; otherwise it
    // would go on waiting for a request.
    client.CloseWrite();
    bool closed = false;
    EXPECT_EQ(client.ReadToEnd(closed), c.want);
    EXPECT_TRUE(closed);
  }
}

TEST(ServeTest, HandlerThatThrowsClosesWithoutReply) {
  // Declared outside the server's scope, so capturing goes on until the serving thread has been
  // joined.
  log::ScopedCapture captured;
  {
    TestServer server;
    Client c(server.port());
    const std::string remote = c.Address();
    // The record is written at some moment between `before` and `after`. Its stamp may therefore
    // match either one if the clock moves on during the request, and both are accepted below.
    const Time before = Now();
    ASSERT_TRUE(c.Send("GET /panic HTTP/1.1\r\nHost: h\r\n\r\n"));
    bool closed = false;
    EXPECT_EQ(c.ReadToEnd(closed), "");
    EXPECT_TRUE(closed);
    const Time after = Now();
    const std::string text = "http: panic serving " + remote + ": boom";
    // Read as soon as the connection has ended, so the test counts on the record being written
    // before the close.
    const std::vector<std::string> lines = captured.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0] == log::FormatPlainLine(before, text) ||
                lines[0] == log::FormatPlainLine(after, text))
        << lines[0];
  }
}

// Serve has to report a failed listen through its Status, with this exact text, and must not call
// on_listening. The running TestServer keeps its port busy for the first two cases.
TEST(ServeTest, ListenFailures) {
  TestServer server;
  ASSERT_NE(server.port(), 0);
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string want;
  };
  // "localhost" appears in the message as the address it resolves to. The third case uses an
  // address reserved for documentation, which the machine is expected not to have; the last fails
  // at the name lookup, before there is an address to show.
  const Case cases[] = {
      {"127.0.0.1", server.port(),
       fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use",
                   server.port())},
      {"localhost", server.port(),
       fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use",
                   server.port())},
      {"192.0.2.1", 1,
       "listen tcp 192.0.2.1:1: bind: cannot assign requested address"},
      {"no-such-host", 80, "listen tcp: lookup no-such-host: no such host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    ServeOptions options;
    options.host = c.host;
    options.port = c.port;
    bool listened = false;
    options.on_listening = [&](std::uint16_t) { listened = true; };
    // Called on the test's own thread with no stop token. The listen has to fail here, as a
    // successful one would leave the test blocked in Serve.
    const Status status = Serve(options, TestHandler);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message, c.want);
    EXPECT_FALSE(listened);
  }
}

// Both timeouts are 1 s, far below the client's 10 s read limit, so `closed` tells a close by the
// server from a client that gave up. The client keeps its side open, which leaves the timeouts as
// the reason for the close.
TEST(ServeTest, SlowAndIdleConnectionsAreClosed) {
  ServeOptions options;
  options.header_timeout = std::chrono::seconds(1);
  options.idle_timeout = std::chrono::seconds(1);
  TestServer server(options);
  struct Case {
    std::string name;
    std::string sent;
    std::string want;
  };
  const Case cases[] = {
      {"nothing sent", "", ""},
      {"header never finished", "GET / HTTP/1.1\r\nHost: h", ""},
      {"idle after a reply", "PUT /created HTTP/1.1\r\n\r\n",
       "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    ASSERT_TRUE(client.Send(c.sent));
    bool closed = false;
    EXPECT_EQ(client.ReadToEnd(closed), c.want);
    EXPECT_TRUE(closed);
  }
}

// Counts the threads of the whole process, test and server together, from the line the Linux
// kernel keeps in this file. The 8 skips "Threads:", and stoi skips the blanks after it. Gives -1
// when the file or the line is not there.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(ServeTest, IdleConnectionsHoldNoThreads) {
  ServeOptions options;
  options.workers = 2;
  TestServer server(options);
  constexpr int kConnections = 300;
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < kConnections; ++i) {
    auto c = std::make_unique<Client>(server.port());
    ASSERT_TRUE(c->Send("PUT /created HTTP/1.1\r\n\r\n"));
    // Waiting for the reply shows that this connection was accepted and served before the next one
    // opens. By the end 300 connections are truly open and idle, not merely queued.
    ASSERT_EQ(c->ReadReply(),
              "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n")
        << i;
    idle.push_back(std::move(c));
  }
  // The test's own thread, the serving thread and the two workers, give or
  // take a few: far fewer than one per connection.
  EXPECT_LT(ThreadCount(), 10);
  // With two workers and 300 idle connections, a new one still has to be answered, so the idle
  // ones must not occupy the workers.
  Client fresh(server.port());
  ASSERT_TRUE(fresh.Send("PUT /created HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(fresh.ReadReply(),
            "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
}

// One chunk with its size in hex, then the closing chunk: "hello" becomes "5", "hello" and "0" on
// lines of their own and a blank line. The body must not be empty, since its size line would then
// already be the closing chunk.
std::string Chunked(std::string_view body) {
  return fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);
}

// A body framed in a way that two readers could disagree on ends the
// connection before any handler runs: whatever follows it, such as a request
// hidden in the body, is never read as a request.
TEST(ServeTest, AmbiguousBodyFramingIsRefused) {
  // A complete request, so that a server that read on after the refused one would run the handler
  // or send a second reply. Either would be noticed below.
  const std::string hidden =
      "DELETE /v1/upstream?whmcs=victim HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string bad = PlainError("400 Bad Request");
  const std::string not_implemented = PlainError("501 Not Implemented");
  struct Case {
    std::string name;
    std::string head;  // request line and framing fields
    std::string body;
    std::string want;
  };
  const std::string post = "POST /first HTTP/1.1\r\nHost: h\r\n";
  // The exact size of `hidden`, so in the cases that send it unchunked the length itself is right
  // and the fault lies in naming a transfer coding as well.
  const std::string length =
      fmt::format("Content-Length: {}\r\n", hidden.size());
  // Where chunked is the last coding and is named once, the end of the body is clear, and a gzip
  // beneath it gives 501 rather than 400. The string with a NUL is built with its length, 17,
  // because a plain literal would end at the NUL.
  const Case cases[] = {
      {"gzip", post + "Transfer-Encoding: gzip\r\n", hidden, bad},
      {"identity", post + "Transfer-Encoding: identity\r\n", hidden, bad},
      {"xchunked", post + "Transfer-Encoding: xchunked\r\n", hidden, bad},
      {"chunked, gzip", post + "Transfer-Encoding: chunked, gzip\r\n", hidden,
       bad},
      {"chunked, then gzip in a second field",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
       hidden, bad},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n",
       Chunked(hidden), bad},
      {"no coding named", post + "Transfer-Encoding: , \r\n", hidden, bad},
      {"gzip and Content-Length", post + "Transfer-Encoding: gzip\r\n" + length,
       hidden, bad},
      {"Content-Length, then gzip",
       post + length + "Transfer-Encoding: gzip\r\n", hidden, bad},
      {"chunked and Content-Length",
       post + "Transfer-Encoding: chunked\r\n" + length, Chunked(hidden), bad},
      {"Content-Length, then chunked",
       post + length + "Transfer-Encoding: chunked\r\n", Chunked(hidden), bad},
      {"chunked in HTTP/1.0",
       "POST /first HTTP/1.0\r\nTransfer-Encoding: chunked\r\n",
       Chunked(hidden), bad},
      // A reader that ends lines at a bare LF draws the chunks elsewhere.
      {"LF in a quoted chunk extension",
       post + "Transfer-Encoding: chunked\r\n",
       "2;a=\"\nx\"\r\nhi\r\n0\r\n\r\n" + hidden, bad},
      {"NUL in a quoted chunk extension",
       post + "Transfer-Encoding: chunked\r\n",
       std::string("1;a=\"\0\"\r\nx\r\n0\r\n\r\n", 17) + hidden, bad},
      {"gzip below the chunks", post + "Transfer-Encoding: gzip, chunked\r\n",
       Chunked(hidden), not_implemented},
      {"gzip below the chunks, in two fields",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       Chunked(hidden), not_implemented},
  };
  // Atomic because the handler counts on the server's threads while the test reads it here.
  std::atomic<int> calls{0};
  TestServer server({}, [&calls](ResponseWriter& w, const Request& r) {
    ++calls;
    TestHandler(w, r);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    ASSERT_TRUE(client.Send(c.head + "\r\n" + c.body));
    bool closed = false;
    // Comparing everything up to the close shows that exactly one reply came and nothing answered
    // the hidden request.
    EXPECT_EQ(client.ReadToEnd(closed), c.want);
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(calls, 0);

  // Chunks alone are read, and the connection goes on.
  Client client(server.port());
  const std::string remote = client.Address();
  // "Chunked" with a capital has to be accepted, as coding names are case-insensitive. The PUT
  // directly behind the last chunk checks that reading stops exactly at the end of the body.
  ASSERT_TRUE(
      client.Send("POST /c HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n" +
                  Chunked("hello") + "PUT /created HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(client.ReadReply(),
            EchoReply("POST /c HTTP/1.1\nTransfer-Encoding: Chunked\n"
                      "body=hello too_large=false remote=" +
                      remote + "\n"));
  EXPECT_EQ(client.ReadReply(),
            "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
  // The POST and the PUT. The refused requests above added nothing.
  EXPECT_EQ(calls, 2);
}

// A body that keeps coming, however slowly, is cut off at the deadline.
TEST(ServeTest, BodyDeadline) {
  ServeOptions options;
  // Far longer than the client's 10 s read limit, so only the body deadline can end the connection
  // in time.
  options.idle_timeout = std::chrono::seconds(60);
  options.body_timeout = std::chrono::seconds(1);
  std::atomic<int> calls{0};
  TestServer server(options, [&calls](ResponseWriter& w, const Request& r) {
    ++calls;
    TestHandler(w, r);
  });
  Client client(server.port());
  ASSERT_TRUE(
      client.Send("POST /slow HTTP/1.1\r\nContent-Length: 100\r\n\r\n"));
  // A byte every 200 ms: the idle timeout never strikes, and the whole body
  // would take 20 s.
  std::atomic<bool> done{false};
  // Sends from a second thread while the test waits in ReadToEnd. The two share the socket but no
  // buffer: Send uses only the descriptor. The loop ends early once a send fails because the
  // server has gone.
  std::thread trickle([&] {
    for (int i = 0; i < 100 && !done; ++i) {
      if (!client.Send("x")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  bool closed = false;
  // A byte may arrive just as the server closes, and closing with unread input resets the
  // connection. Both endings are therefore accepted.
  bool reset = false;
  EXPECT_EQ(client.ReadToEnd(closed, reset), "");
  EXPECT_TRUE(closed || reset) << "the connection is still open";
  // Set before the join, which could otherwise wait for the rest of the 20 s.
  done = true;
  trickle.join();
  EXPECT_EQ(calls, 0);
}

// A request refused for the budget leaves a Warn record in the server's
// log.
TEST(ServeTest, BodyBudgetRefusalIsLogged) {
  log::Logger logger;
  log::ScopedCapture captured(logger);
  ServeOptions options;
  options.body_budget = 100;
  options.log = &logger;
  TestServer server(options);
  Client client(server.port());
  // 101 bytes announced against a budget of 100. No body follows, so the refusal rests on the
  // announced length alone.
  ASSERT_TRUE(client.Send("POST /b HTTP/1.1\r\nContent-Length: 101\r\n\r\n"));
  bool closed = false;
  EXPECT_EQ(client.ReadToEnd(closed), PlainError("503 Service Unavailable"));
  std::vector<std::string> lines;
  // The time stamp differs from run to run and is removed so that the rest can be compared
  // exactly.
  for (const std::string& line : captured.lines()) {
    lines.emplace_back(log::StripStamp(line));
  }
  EXPECT_EQ(lines, std::vector<std::string>{
                       "WARN Refusing request bodies: the body budget is "
                       "spent refused=1\n"});
}

TEST(ServeTest, BodyBudget) {
  ServeOptions options;
  options.body_budget = 4096;
  std::atomic<int> calls{0};
  TestServer server(options, [&calls](ResponseWriter& w, const Request& r) {
    ++calls;
    TestHandler(w, r);
  });
  const std::string unavailable = PlainError("503 Service Unavailable");
  // `extra` is empty or whole header lines with their line breaks; the blank line that ends the
  // header follows it.
  const auto post = [](std::size_t length, std::string_view extra = "") {
    return fmt::format("POST /b HTTP/1.1\r\nContent-Length: {}\r\n{}\r\n",
                       length, extra);
  };

  // The announced length is taken before the body is asked for.
  Client holder(server.port());
  const std::string holder_remote = holder.Address();
  ASSERT_TRUE(holder.Send(post(3000, "Expect: 100-continue\r\n")));
  // The interim reply shows that the 3000 bytes have been taken from the budget. Without waiting
  // for it, the cases below could run against the full 4096 instead of the 1096 that are left.
  ASSERT_EQ(holder.ReadReply(), "HTTP/1.1 100 Continue\r\n\r\n");

  struct Case {
    std::string name;
    std::string request;
  };
  // 1097 is one byte more than the 1096 left. The chunked body announces no total, so it can be
  // refused only as it grows, which 2000 bytes make it do.
  const Case over[] = {
      {"declared length over what is left",
       post(1097) + std::string(1097, 'x')},
      {"chunked body growing over what is left",
       "POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
           Chunked(std::string(2000, 'x'))},
  };
  for (const Case& c : over) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    ASSERT_TRUE(client.Send(c.request));
    bool closed = false;
    EXPECT_EQ(client.ReadToEnd(closed), unavailable);
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(calls, 0);
  {
    SCOPED_TRACE("what is left fits");
    Client client(server.port());
    // Exactly the 4096 - 3000 = 1096 bytes left; a request that uses up the budget to the last
    // byte is accepted.
    ASSERT_TRUE(client.Send(post(1096) + std::string(1096, 'x')));
    EXPECT_EQ(client.ReadReply(),
              EchoReply(fmt::format("POST /b HTTP/1.1\nContent-Length: 1096\n"
                                    "body=<1096 bytes> too_large=false "
                                    "remote={}\n",
                                    client.Address())));
  }

  // The holder's share comes back with its reply: the whole budget is free.
  ASSERT_TRUE(holder.Send(std::string(3000, 'x')));
  EXPECT_EQ(holder.ReadReply(),
            EchoReply(fmt::format(
                "POST /b HTTP/1.1\nContent-Length: 3000\nExpect: "
                "100-continue\nbody=<3000 bytes> too_large=false remote={}\n",
                holder_remote)));
  {
    SCOPED_TRACE("the whole budget");
    Client client(server.port());
    // Succeeds only if the shares of the 3000-byte and the 1096-byte request have both come back
    // by the time their replies are read.
    ASSERT_TRUE(client.Send(post(4096) + std::string(4096, 'x')));
    EXPECT_THAT(client.ReadReply(), ::testing::StartsWith("HTTP/1.1 200 OK"));
  }
  {
    SCOPED_TRACE("more than the whole budget");
    Client client(server.port());
    ASSERT_TRUE(client.Send(post(4097)));
    bool closed = false;
    EXPECT_EQ(client.ReadToEnd(closed), unavailable);
    EXPECT_TRUE(closed);
  }

  // A client that goes away mid-body gives its share back too.
  {
    // Takes 4000 of the 4096 bytes and then closes at the end of this block without sending a
    // body.
    Client quitter(server.port());
    ASSERT_TRUE(quitter.Send(post(4000, "Expect: 100-continue\r\n")));
    ASSERT_EQ(quitter.ReadReply(), "HTTP/1.1 100 Continue\r\n\r\n");
  }
  // The server learns of the close in its own time, so the request is repeated for up to 10 s.
  // While the share is still held only 96 bytes are free, and the 4000-byte request gets a 503.
  bool served = false;
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!served && std::chrono::steady_clock::now() < give_up) {
    Client client(server.port());
    ASSERT_TRUE(client.Send(post(4000) + std::string(4000, 'x')));
    served = client.ReadReply().starts_with("HTTP/1.1 200 OK");
  }
  EXPECT_TRUE(served) << "the share of a connection that went was kept";
}

// Handlers run on the socket thread when the server is told to, and may
// defer their replies: the reply goes out once finished, from any thread,
// with what wrappers do after the handler (WhenFinal) done on the final
// reply. A deferral dropped unfinished closes the connection.
TEST(ServeTest, InlineHandlersDeferTheirReplies) {
  // Guards `finals`, which the WhenFinal callbacks fill from the server's side while the test
  // reads it.
  std::mutex mu;
  std::vector<std::string> finals;
  auto deferring = [&](ResponseWriter& w, const Request& r) {
    if (r.target == "/defer") {
      std::shared_ptr<Deferral> reply = w.Defer();
      // The detached thread owns the deferral through its copy of the pointer and touches none of
      // the test's variables, so it may go on after the handler has returned.
      std::thread([reply] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reply->writer().SetHeader("Content-Type", "text/plain");
        reply->writer().WriteHeader(202);
        reply->writer().Write("later\n");
        reply->Finish();
        reply->Finish();  // the first call counts
      }).detach();
    } else if (r.target == "/offload") {
      std::shared_ptr<Deferral> reply = w.Defer();
      reply->Offload([reply] {
        // The text is handed over as a shared, immutable string. The reply has to look the same as
        // one made with Write.
        reply->writer().WriteShared(
            std::make_shared<const std::string>("shared bytes\n"));
        reply->Finish();
      });
    } else if (r.target == "/drop") {
      (void)w.Defer();
    } else if (r.target == "/panic") {
      // Thrown before WhenFinal is reached, so this request registers no callback.
      throw std::runtime_error("boom");
    } else {
      // Shows where the handler ran: the test expects CanDefer to be true for inline handlers and
      // false on a worker.
      w.Write(w.CanDefer() ? "inline\n" : "on a worker\n");
    }
    // The target is copied because the callback may run after the handler has returned. It is
    // registered after the deferral, and for "/defer" it still has to see the status 202 set later
    // by another thread.
    w.WhenFinal([&mu, &finals, target = r.target](const ResponseWriter& f) {
      std::lock_guard lock(mu);
      finals.push_back(fmt::format("{} {} {}", target, f.status(), f.size()));
    });
  };
  ServeOptions options;
  options.runs_inline = [](const Request& r) { return r.target != "/worker"; };
  // Takes up what the server logs when "/panic" throws, so it stays out of the test's output.
  const log::ScopedCapture quiet;
  TestServer server(options, deferring);

  Client c(server.port());
  // Five requests in one write, handled inline, on a worker or deferred. "/now" could be answered
  // 50 ms before "/defer", but replies have to leave in the order of the requests.
  ASSERT_TRUE(
      c.Send("GET /defer HTTP/1.1\r\nHost: h\r\n\r\n"
             "GET /now HTTP/1.1\r\nHost: h\r\n\r\n"
             "GET /worker HTTP/1.1\r\nHost: h\r\n\r\n"
             "GET /offload HTTP/1.1\r\nHost: h\r\n\r\n"
             "HEAD /offload HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(c.ReadReply(),
            "HTTP/1.1 202 Accepted\r\nContent-Type: text/plain\r\n"
            "Content-Length: 6\r\n\r\nlater\n");
  EXPECT_EQ(c.ReadReply(),
            "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\ninline\n");
  EXPECT_EQ(c.ReadReply(),
            "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\non a worker\n");
  EXPECT_EQ(c.ReadReply(),
            "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nshared bytes\n");
  EXPECT_EQ(c.ReadReply(true), "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n");
  {
    std::lock_guard lock(mu);
    // Read right after the last reply, so each callback has to run before its reply can reach the
    // client. The sizes are what the handler wrote: HEAD counts 13 although no body was sent.
    EXPECT_THAT(finals, ::testing::ElementsAre(
                            "/defer 202 6", "/now 200 7", "/worker 200 12",
                            "/offload 200 13", "/offload 200 13"));
  }

  // Each target gets a connection of its own, since both are expected to end it without a reply.
  for (const char* target : {"/drop", "/panic"}) {
    SCOPED_TRACE(target);
    Client dropped(server.port());
    ASSERT_TRUE(dropped.Send(
        fmt::format("GET {} HTTP/1.1\r\nHost: h\r\n\r\n", target)));
    bool closed = false;
    EXPECT_EQ(dropped.ReadToEnd(closed), "");
    EXPECT_TRUE(closed);
  }
}

// Each socket thread serves the connections it was given, in turn: a
// connection's inline handlers all run on one thread, and connections
// accepted one after another go to different threads.
TEST(ServeTest, SocketThreadsTakeConnectionsInTurn) {
  std::mutex mu;
  std::map<std::thread::id, int> numbers;
  auto numbered = [&](ResponseWriter& w, const Request&) {
    std::lock_guard lock(mu);
    // Numbers threads in the order they first appear. The map's size is taken before the
    // insertion, so the first thread gets 0 and the next new one 1; a thread already known keeps
    // its number.
    const auto [it, added] = numbers.try_emplace(
        std::this_thread::get_id(), static_cast<int>(numbers.size()));
    w.Write(std::to_string(it->second));
  };
  ServeOptions options;
  options.io_threads = 3;
  // With everything inline, the thread that runs the handler is the connection's socket thread,
  // which is what the numbers are meant to show.
  options.runs_inline = [](const Request&) { return true; };
  TestServer server(options, numbered);
  std::vector<std::unique_ptr<Client>> clients;
  std::set<std::string> threads;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    Client& c = *clients.back();
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    const std::string first = c.ReadReply();
    // A second request on the same connection has to name the same thread again.
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(c.ReadReply(), first);
    threads.insert(first);
  }
  // Each connection waits for its replies before the next one opens, so they are accepted one by
  // one. Three connections on three threads taken in turn must give three different numbers.
  EXPECT_EQ(threads.size(), 3u);
}

// A deferred reply may wait for a socket of its handler's own on the socket
// thread that runs it: `ready` says whether the socket read before the
// deadline, and the socket stays open either way.
TEST(ServeTest, DeferredRepliesAwaitTheirOwnSockets) {
  int answering[2];
  int silent[2];
  ASSERT_EQ(::pipe(answering), 0);
  ASSERT_EQ(::pipe(silent), 0);
  // "/answering" and "/silent" wait from the handler, "/from-worker" from
  // a worker thread the handler hands the wait to.
  auto awaiting = [&](ResponseWriter& w, const Request& r) {
    const bool answers = r.target != "/silent";
    const int fd = answers ? answering[0] : silent[0];
    // 60 s is beyond the client's 10 s read limit, so an answering wait cannot pass by running
    // out. 0 s has expired by the time it is used, which makes the silent wait report late without
    // delay.
    const auto deadline =
        std::chrono::steady_clock::now() +
        (answers ? std::chrono::seconds(60) : std::chrono::seconds(0));
    std::shared_ptr<Deferral> reply = w.Defer();
    // Everything is captured by value because the wait outlasts the handler's locals. The thread
    // id is taken here, on the handler's thread, so it still names the socket thread when a worker
    // runs this.
    auto await = [reply, fd, deadline,
                  handler_thread = std::this_thread::get_id()] {
      reply->AwaitReadable(
          fd, deadline, [reply, fd, handler_thread](bool ready) {
            char byte = '-';
            // Reads only when told there is something. On the silent pipe the read would block the
            // socket thread for good.
            if (ready) {
              EXPECT_EQ(::read(fd, &byte, 1), 1);
            }
            reply->writer().Write(fmt::format(
                "{} {} {}\n", ready ? "ready" : "late", byte,
                std::this_thread::get_id() == handler_thread ? "same"
                                                             : "other"));
            reply->Finish();
          });
    };
    // Here a worker asks for the wait, yet the reply is expected to say "same": the callback
    // belongs on the socket thread whichever thread asked.
    if (r.target == "/from-worker") return reply->Offload(await);
    await();
  };
  ServeOptions options;
  options.runs_inline = [](const Request&) { return true; };
  TestServer server(options, awaiting);

  Client c(server.port());
  ASSERT_TRUE(c.Send("GET /answering HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Gives the handler time to start waiting, so the byte normally arrives during the wait rather
  // than before it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(::write(answering[1], "x", 1), 1);
  EXPECT_EQ(c.ReadReply(),
            "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nready x same\n");
  ASSERT_TRUE(c.Send("GET /silent HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(c.ReadReply(),
            "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nlate - same\n");
  // Readable before the wait is asked for: it ends at once, on the socket
  // thread, while the worker that asked may still be returning.
  ASSERT_EQ(::write(answering[1], "y", 1), 1);
  ASSERT_TRUE(c.Send("GET /from-worker HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(c.ReadReply(),
            "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nready y same\n");
  for (int fd : {answering[0], answering[1], silent[0], silent[1]}) {
    // F_GETFD fails on a closed descriptor, so success shows that the server left the handler's
    // sockets open.
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "closed by the wait";
    ::close(fd);
  }
}

// A request's `gone` stops when its client closes the connection while the
// handler works, and not otherwise.
TEST(ServeTest, RequestsLearnThatTheirClientHasGone) {
  // Takes one value, so the test may send "/wait" only once.
  std::promise<bool> stopped;
  auto waiting = [&](ResponseWriter& w, const Request& r) {
    if (r.target == "/wait") {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The predicate is always false, so the wait ends only on the stop or after 20 s. It returns
      // the predicate's value, false either way, and the question to the token behind it tells the
      // two apart.
      stopped.set_value(cv.wait_for(lock, r.gone, std::chrono::seconds(20), [] {
        return false;
      }) || r.gone.stop_requested());
      return;
    }
    w.Write(r.gone.stop_requested() ? "gone\n" : "here\n");
  };
  TestServer server({}, waiting);
  {
    Client staying(server.port());
    ASSERT_TRUE(staying.Send("GET /now HTTP/1.1\r\nHost: h\r\n\r\n"));
    // While its client is still connected, a request must not see itself as abandoned.
    EXPECT_EQ(staying.ReadReply(),
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhere\n");
  }
  std::future<bool> seen = stopped.get_future();
  {
    Client leaving(server.port());
    // The client is destroyed right after sending and closes the connection, with the handler
    // waiting or about to.
    ASSERT_TRUE(leaving.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  // 30 s outlasts the handler's own 20 s, so a stop that never comes shows as a false value below
  // instead of a timeout here.
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(seen.get());
}

// A connection to `port` whose receive buffer is as small as the system
// allows, so that a client that does not read stops the server's writes
// soon. -1 when it cannot connect.
int SmallWindowConnection(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before connecting, because the window is negotiated then. The system raises the value if
  // it is below its minimum.
  const int size = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and has to close it.
  return fd;
}

// Whether the server reset `fd` within `wait`, without the client reading.
bool ResetWithin(int fd, std::chrono::milliseconds wait) {
  // No events are asked for, so arriving data does not end the wait; errors and hang-ups are
  // reported regardless. An orderly close by the server alone raises neither flag, so it does not
  // count as a reset.
  pollfd p{fd, 0, 0};
  const int n = ::poll(&p, 1, static_cast<int>(wait.count()));
  return n == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

TEST(ServeTest, SendStallBoundDefaultsToAMinute) {
  EXPECT_EQ(ServeOptions{}.send_stall_timeout, std::chrono::seconds(60));
}

// A client that stops taking its reply is reset once it has taken nothing
// for send_stall_timeout: while the server still writes the reply, and once
// the whole reply waits in the system's send queue (the connection then
// idle, whose own timeout is far off).
TEST(ServeTest, StalledRepliesAreReset) {
  ServeOptions options;
  // Beyond the 20 s the test waits, so a reset within that time cannot come from the idle timeout.
  options.idle_timeout = std::chrono::seconds(60);
  options.send_stall_timeout = std::chrono::milliseconds(200);
  TestServer server(options, [](ResponseWriter& w, const Request& r) {
    // 32 MiB outlasts every buffer between the two ends; 64 KiB fits in
    // the server's send queue.
    w.Write(std::string(
        r.target == "/large" ? std::size_t{32} << 20 : std::size_t{64} << 10,
        'x'));
  });
  for (const char* target : {"/large", "/small"}) {
    SCOPED_TRACE(target);
    const int fd = SmallWindowConnection(server.port());
    ASSERT_GE(fd, 0);
    const std::string request =
        fmt::format("GET {} HTTP/1.1\r\nHost: h\r\n\r\n", target);
    // Taken before the request goes out and so before any stall can begin. The time measured can
    // only be longer than the stall, which makes the lower bound below hold on a slow machine too.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    EXPECT_TRUE(ResetWithin(fd, std::chrono::seconds(20)));
    // Never before the bound: the reply began after the request was sent.
    EXPECT_GE(std::chrono::steady_clock::now() - sent,
              options.send_stall_timeout);
    ::close(fd);
  }
}

// A client that reads slowly, with pauses well within the bound, keeps its
// connection however long its reply takes in all, and gets it whole.
TEST(ServeTest, SlowReadersThatKeepReadingAreServed) {
  ServeOptions options;
  options.send_stall_timeout = std::chrono::seconds(1);
  // 8 MiB. The slow phase takes at most 25 * 4096 = 102400 bytes of it, so the reply is far from
  // delivered when the 1 s bound has passed.
  const std::string body(std::size_t{8} << 20, 'x');
  TestServer server(
      options, [&body](ResponseWriter& w, const Request&) { w.Write(body); });
  const int fd = SmallWindowConnection(server.port());
  ASSERT_GE(fd, 0);
  const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string got;
  char buffer[4096];
  // Two and a half times the bound in all, a little at a time.
  for (int i = 0; i < 25; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Does not block, so the pace is set by the sleep alone. EAGAIN just means nothing new has
    // arrived; 0 or another error means that the server ended the connection.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    ASSERT_TRUE(n > 0 || (n < 0 && errno == EAGAIN)) << i;
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
  }
  // From here on the rest is read at full speed with blocking calls, and a server that falls
  // silent fails the test after 10 s.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  for (;;) {
    // The total is known once the header has arrived: its offset, 4 bytes of blank line and the
    // body. Counting bytes is needed because the server keeps the connection open after the reply.
    const std::size_t header = got.find("\r\n\r\n");
    if (header != std::string::npos && got.size() >= header + 4 + body.size())
      break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0) << "the connection ended after " << got.size() << " bytes";
    got.append(buffer, static_cast<std::size_t>(n));
  }
  // Compared with == so that a failure prints the size through Shown rather than two strings of 8
  // MiB.
  EXPECT_TRUE(got == Reply("200 OK", "", body)) << Shown(got);
  ::close(fd);
}

}  // namespace
}  // namespace tf::http

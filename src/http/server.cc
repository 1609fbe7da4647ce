// Asio synchronises its handler queues with standalone fences, which
// ThreadSanitizer does not model; GCC then warns at every inlined use. The
// warning says nothing about this file's own code.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "http/server.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http/framing.h"
#include "http/path.h"
#include "log/log.h"
#include "log/refusal.h"
#include "util/ascii.h"
#include "util/budget.h"
#include "util/executor.h"

namespace tf::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A reply as it goes out: its status, its header fields in order, and its
// body, of the reply's own bytes or of bytes shared with a cache
// (ResponseWriter::WriteShared), written as they are in either case.
struct Response {
  unsigned status = 200;
  std::vector<Header> fields;
  std::string own;
  std::shared_ptr<const std::string> shared;
  bool with_body = false;  // HEAD replies and bodiless statuses send none
  std::string head;        // the status line and the fields, once written

  std::string_view body() const {
    if (!with_body) return {};
    return shared ? std::string_view(*shared) : std::string_view(own);
  }
  void Erase(std::string_view name) {
    std::erase_if(
        fields, [&](const Header& h) { return beast::iequals(h.name, name); });
  }
  // Replaces the fields named `name` by one, the last.
  void Set(std::string_view name, std::string value) {
    Erase(name);
    fields.push_back(Header{std::string(name), std::move(value)});
  }
  // Writes `head`.
  void WriteHead() {
    std::string_view reason =
        bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    std::string unknown;
    if (reason == "<unknown-status>") {
      unknown = fmt::format("status code {}", status);
      reason = unknown;
    }
    std::size_t size = 32 + reason.size();
    for (const Header& f : fields) size += f.name.size() + f.value.size() + 4;
    head.clear();
    head.reserve(size);
    head += "HTTP/1.1 ";
    head += fmt::format_int(status).str();
    head += ' ';
    head += reason;
    head += "\r\n";
    for (const Header& f : fields) {
      head += f.name;
      head += ": ";
      head += f.value;
      head += "\r\n";
    }
    head += "\r\n";
  }
};

constexpr std::size_t kReadChunk = 16384;
constexpr std::size_t kIdleReadChunk = 1024;
// A connection that closes after its reply first reads and drops what the
// client still sends (up to these limits): closing a socket with unread
// input resets the connection, and the client may lose the reply with it.
constexpr std::chrono::seconds kLingerRead{5};
constexpr std::chrono::seconds kLingerTotal{30};

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

constexpr std::string_view kBadRequest = "400 Bad Request";
constexpr std::string_view kUnavailable = "503 Service Unavailable";

// The answer to a request that never reaches the handler.
std::string PlainError(std::string_view status) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n{}",
      status, status);
}

std::string HostPort(const tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  if (address.is_v6())
    return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// System texts read "Address already in use"; our messages put them after a
// colon, in lower case.
std::string Cause(const beast::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = AsciiLower(text[0]);
  return text;
}

bool IsFieldName(std::string_view name) {
  if (name.empty()) return false;
  return std::ranges::all_of(name, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7f &&
           std::string_view(R"("(),/:;<=>?@[\]{})").find(c) ==
               std::string_view::npos;
  });
}

// A value with a line break would end the header early and let the rest be
// read as headers of its own.
std::string SafeValue(std::string_view value) {
  std::string out(value);
  std::ranges::replace(out, '\r', ' ');
  std::ranges::replace(out, '\n', ' ');
  return out;
}

// The server's framing rules (http/framing.h) applied to a parsed header.
std::optional<std::string_view> FramingFaultOf(const bhttp::fields& fields,
                                               unsigned version) {
  std::vector<std::string_view> transfer_encodings;
  for (const auto& field : fields) {
    if (field.name() == bhttp::field::transfer_encoding) {
      transfer_encodings.push_back(field.value());
    }
  }
  return FramingFault(transfer_encodings,
                      fields.count(bhttp::field::content_length), version);
}

// Called by the parser for each chunk header; refuses extensions that
// readers could end at another place (http/framing.h).
void CheckChunkExtensions(std::uint64_t, beast::string_view extensions,
                          beast::error_code& ec) {
  if (!ChunkExtensionsSound(extensions)) {
    ec = bhttp::error::bad_chunk_extension;
  }
}

// Bytes of request bodies held in memory by all connections together.
// Thread-safe: shares are given back on worker threads.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}

  // Takes `n` bytes; false (taking nothing) when fewer are left.
  bool Take(std::size_t n) { return TakeWithin(used_, n, limit_); }
  void Give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// One request's part of the budget, given back when the share is released
// or destroyed. Move-only.
class BodyShare {
 public:
  BodyShare() = default;
  explicit BodyShare(std::shared_ptr<BodyBudget> budget)
      : budget_(std::move(budget)) {}
  BodyShare(BodyShare&& other) noexcept
      : budget_(std::move(other.budget_)),
        bytes_(std::exchange(other.bytes_, 0)) {}
  BodyShare& operator=(BodyShare&& other) noexcept {
    if (this != &other) {
      Release();
      budget_ = std::move(other.budget_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~BodyShare() { Release(); }

  // Grows the share to cover `bytes` in all; false when the budget has not
  // that much left (the share then stays as it was).
  bool Cover(std::size_t bytes) {
    if (bytes <= bytes_) return true;
    if (!budget_->Take(bytes - bytes_)) return false;
    bytes_ = bytes;
    return true;
  }

  void Release() {
    if (budget_ && bytes_ > 0) budget_->Give(bytes_);
    bytes_ = 0;
  }

 private:
  std::shared_ptr<BodyBudget> budget_;
  std::size_t bytes_ = 0;
};

// Whether Serve still runs its socket threads and workers. A deferred reply
// may be finished, and its work offloaded, after Serve has returned (a feed
// request waits for its upstream without a thread): it then touches
// neither, and its work runs on a thread of its own.
class Lifeline {
 public:
  // Runs `hand_over` (a post to the server's threads) unless the server has
  // stopped; whether it ran.
  // Reentrant: a hand-over may run another one inline (asio::dispatch).
  template <class HandOver>
  bool WhileServing(HandOver hand_over) {
    handing_.fetch_add(1);
    const bool serving = !stopped_.load();
    if (serving) hand_over();
    handing_.fetch_sub(1);
    return serving;
  }
  // From now on WhileServing runs nothing; returns once no hand-over runs.
  void Stop() {
    stopped_.store(true);
    while (handing_.load() != 0) std::this_thread::yield();
  }

  // Exchanges alive (Exchange counts itself in and out).
  std::atomic<int> exchanges{0};

 private:
  // Sequentially consistent both: either Stop sees a hand-over begun, or
  // the hand-over sees the stop.
  std::atomic<int> handing_{0};
  std::atomic<bool> stopped_{false};
};

struct Context {
  Handler handler;
  std::function<bool(const Request&)> runs_inline;
  asio::thread_pool& workers;
  std::chrono::seconds header_timeout;
  std::chrono::seconds idle_timeout;
  std::chrono::seconds body_timeout;
  std::chrono::milliseconds send_stall_timeout;
  std::shared_ptr<BodyBudget> budget;
  log::Logger& log;
  // Requests refused because the body budget is spent.
  std::shared_ptr<log::RefusalLog> budget_refused;
  std::shared_ptr<Lifeline> lifeline = std::make_shared<Lifeline>();
};

// Turns the recorded reply into the message sent. Gives the failure text
// when the handler asked for what cannot be sent.
std::optional<std::string> BuildResponse(ResponseWriter& w, bool head,
                                         bool close, unsigned request_version,
                                         Response& res) {
  const int status = w.header_written() ? w.sent_status() : 200;
  if (status < 100 || status > 999) {
    return fmt::format("invalid WriteHeader code {}", status);
  }
  res.status = static_cast<unsigned>(status);
  res.fields.reserve(w.headers().size() + 2);
  for (const Header& h : w.headers()) {
    if (!IsFieldName(h.name) || beast::iequals(h.name, "Content-Length") ||
        beast::iequals(h.name, "Transfer-Encoding")) {
      continue;
    }
    res.fields.push_back(Header{h.name, SafeValue(h.value)});
  }
  const bool bodiless = status / 100 == 1 || status == 204 || status == 304;
  if (!bodiless) {
    if (std::shared_ptr<const std::string> shared = w.TakeSharedBody()) {
      res.shared = std::move(shared);
    } else {
      res.own = w.TakeBody();
    }
    // HEAD learns the length of the body it does not get.
    res.with_body = !head;
    const std::size_t size = res.shared ? res.shared->size() : res.own.size();
    res.fields.push_back(Header{"Content-Length", fmt::format_int(size).str()});
  }
  if (close && request_version >= 11) {
    res.Set("Connection", "close");
  } else if (!close && request_version < 11) {
    res.Set("Connection", "keep-alive");
  }
  return std::nullopt;
}

void LogPanic(log::Logger& log, const Request& request,
              std::string_view failure) {
  log.Plain(
      fmt::format("http: panic serving {}: {}", request.remote_addr, failure));
}

// The message sent for a finished reply; null (logged) when the handler
// asked for what cannot be sent.
std::shared_ptr<Response> Reply(const Context& context, ResponseWriter& w,
                                const Request& request, bool head, bool close,
                                unsigned version) {
  auto res = std::make_shared<Response>();
  std::optional<std::string> unsendable =
      BuildResponse(w, head, close, version, *res);
  if (!unsendable) return res;
  LogPanic(context.log, request, *unsendable);
  return nullptr;
}

// Runs `handler` on `w`: false (logged) when it threw.
bool RunHandler(const Context& context, ResponseWriter& w,
                const Request& request) {
  try {
    context.handler(w, request);
    return true;
  } catch (const std::exception& e) {
    LogPanic(context.log, request, e.what());
  } catch (...) {
    LogPanic(context.log, request, "unknown exception");
  }
  return false;
}

// Runs on a worker thread: nothing here touches the connection.
std::shared_ptr<Response> Respond(const Context& context,
                                  const Request& request, bool head, bool close,
                                  unsigned version) {
  ResponseWriter w;
  if (!RunHandler(context, w, request)) return nullptr;
  return Reply(context, w, request, head, close, version);
}

// A wait for a socket that is not the server's (a handler's database
// connection, say) on a connection's thread, bounded by a deadline. The
// socket stays its owner's: the wait only watches it.
class ForeignWait : public std::enable_shared_from_this<ForeignWait> {
 public:
  ForeignWait(const asio::any_io_executor& executor, int fd)
      : socket_(executor, fd), timer_(executor) {}
  ForeignWait(const ForeignWait&) = delete;
  ForeignWait& operator=(const ForeignWait&) = delete;
  // A wait dropped unended (its thread stopped) must not close the socket.
  ~ForeignWait() { (void)socket_.release(); }

  void Start(Clock::time_point deadline, std::function<void(bool)> ready) {
    ready_ = std::move(ready);
    timer_.expires_at(deadline);
    socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                       [self = shared_from_this()](beast::error_code ec) {
                         if (ec != asio::error::operation_aborted) {
                           self->End(!ec);
                         }
                       });
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->End(false);
    });
  }

 private:
  // Both waits run on one thread, and the first to end them counts.
  void End(bool readable) {
    if (std::exchange(over_, true)) return;
    timer_.cancel();
    (void)socket_.release();
    std::function<void(bool)> ready = std::move(ready_);
    ready(readable);
  }

  asio::posix::stream_descriptor socket_;
  asio::steady_timer timer_;
  std::function<void(bool)> ready_;
  bool over_ = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<const Context> context)
      : stream_(std::move(socket)),
        executor_(stream_.get_executor()),
        context_(std::move(context)),
        stall_timer_(executor_) {
    beast::error_code ec;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = HostPort(peer);
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }

  void Start() { ReadHeader(); }

  // Ends the connection once the request in progress, if any, is answered:
  // an idle one closes now, the reply to a request already begun is the
  // last. Callable from any thread.
  void Shutdown() {
    asio::dispatch(executor_,
                   [self = shared_from_this()] { self->OnShutdown(); });
  }

 private:
  enum class Phase { kWaiting, kReading, kHandling, kWriting, kClosing };

  void OnShutdown() {
    draining_ = true;
    const bool nothing_received = phase_ == Phase::kReading &&
                                  buffer_.size() == 0 && parser_ &&
                                  !parser_->got_some();
    if (phase_ == Phase::kWaiting || nothing_received) Close();
  }

  // Between requests of a keep-alive connection only the idle timeout runs;
  // the header timeout starts with the first byte of the next request.
  void WaitForRequest() {
    if (draining_) return LingerClose();
    if (buffer_.size() > 0) {  // a pipelined request is here already
      ReadHeader();
      return;
    }
    // An idle connection keeps only a small buffer.
    buffer_.shrink_to_fit();
    phase_ = Phase::kWaiting;
    stream_.expires_after(context_->idle_timeout);
    stream_.async_read_some(
        buffer_.prepare(kIdleReadChunk),
        [self = shared_from_this()](beast::error_code ec, std::size_t n) {
          if (ec) return self->Close();
          self->buffer_.commit(n);
          self->ReadHeader();
        });
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(kRequestHeaderLimit);
    parser_->body_limit(kRequestBodyLimit);
    parser_->on_chunk_header(CheckChunkExtensions);
    too_large_ = false;
    body_share_ = BodyShare(context_->budget);
    phase_ = Phase::kReading;
    stream_.expires_after(context_->header_timeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) {
          self->OnHeader(ec);
        });
  }

  void OnHeader(beast::error_code ec) {
    // A declared length over the limit fails only after the whole header
    // was read, so the request is still known.
    if (ec == bhttp::error::body_limit) {
      too_large_ = true;
    } else if (ec) {
      return OnReadError(ec);
    }
    const auto& message = parser_->get();
    if (!SplitTarget(message.target()))
      return SendAndClose(PlainError(kBadRequest));
    if (const std::optional<std::string_view> fault =
            FramingFaultOf(message, message.version())) {
      return SendAndClose(PlainError(*fault));
    }
    if (too_large_ || parser_->is_done()) return Dispatch();
    // A declared length is taken whole before a byte of it is read: the
    // body's buffer is allocated at that size at once.
    if (const boost::optional<std::uint64_t> length = parser_->content_length();
        length && !body_share_.Cover(static_cast<std::size_t>(*length))) {
      return RefuseForBudget();
    }
    body_deadline_ = Clock::now() + context_->body_timeout;
    if (message.version() == 11 &&
        beast::iequals(message[bhttp::field::expect], "100-continue")) {
      ArmBodyTimer();
      asio::async_write(stream_,
                        asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code write_ec,
                                                    std::size_t n) {
                          self->written_ += n;
                          if (write_ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  // Each piece of the body must follow the one before within the idle
  // timeout, and the last must arrive before the body's deadline.
  void ArmBodyTimer() {
    stream_.expires_at(
        std::min(Clock::now() + context_->idle_timeout, body_deadline_));
  }

  void ReadBody() {
    ArmBodyTimer();
    bhttp::async_read_some(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) {
          self->OnBodyPiece(ec);
        });
  }

  void OnBodyPiece(beast::error_code ec) {
    const bool over_limit = ec == bhttp::error::body_limit;
    if (ec && !over_limit) return OnReadError(ec);
    // A chunked body takes its share as it grows.
    if (!body_share_.Cover(parser_->get().body().size())) {
      return RefuseForBudget();
    }
    if (over_limit) {
      too_large_ = true;
      return Dispatch();
    }
    if (parser_->is_done()) return Dispatch();
    ReadBody();
  }

  void RefuseForBudget() {
    context_->budget_refused->Refused(context_->log);
    SendAndClose(PlainError(kUnavailable));
  }

  void OnReadError(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) {
      return SendAndClose(PlainError("431 Request Header Fields Too Large"));
    }
    // A peer that went away or timed out gets no answer; a request that
    // cannot be parsed does.
    const bool malformed =
        ec.category() ==
            bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream &&
        ec != bhttp::error::partial_message;
    if (malformed) return SendAndClose(PlainError(kBadRequest));
    Close();
  }

  void Dispatch() {
    // The handler may take long (database, upstream): no timer runs meanwhile.
    stream_.expires_never();
    phase_ = Phase::kHandling;
    auto& message = parser_->get();
    auto request = std::make_shared<Request>();
    request->method = std::string(message.method_string());
    request->target = std::string(message.target());
    request->version = message.version() == 11 ? "HTTP/1.1"
                       : message.version() == 10
                           ? "HTTP/1.0"
                           : fmt::format("HTTP/{}.{}", message.version() / 10,
                                         message.version() % 10);
    request->headers.reserve(static_cast<std::size_t>(
        std::distance(message.begin(), message.end())));
    for (const auto& field : message) {
      request->headers.push_back(
          Header{std::string(field.name_string()), std::string(field.value())});
    }
    request->body = std::move(message.body());
    request->body_too_large = too_large_;
    request->remote_addr = remote_;
    gone_ = std::stop_source();
    request->gone = gone_.get_token();
    const bool head = request->method == "HEAD";
    // The rest of a body over the limit is never read, so the connection
    // cannot carry another request.
    const bool close = too_large_ || !message.keep_alive() || draining_;
    const unsigned version = message.version();
    request_version_ = version;
    parser_.reset();
    // Bytes already here belong to a pipelined request: its client stays.
    const bool watch = buffer_.size() == 0;

    // Counts as work of the io_context until the reply is posted back, so
    // that a stop which drains waits for the handler.
    auto work =
        asio::prefer(executor_, asio::execution::outstanding_work.tracked);
    if (context_->runs_inline && context_->runs_inline(*request)) {
      auto exchange = std::make_shared<Exchange>(
          shared_from_this(), std::move(request), std::move(body_share_), head,
          close, version, std::move(work),
          watch ? gone_ : std::stop_source(std::nostopstate));
      return exchange->Run();
    }
    if (watch) WatchPeer(gone_);
    asio::post(
        context_->workers,
        [self = shared_from_this(), request = std::move(request),
         share = std::move(body_share_), head, close, version, work]() mutable {
          std::shared_ptr<Response> res =
              Respond(*self->context_, *request, head, close, version);
          // The body is done with: its memory and its share go
          // before the reply is written.
          request.reset();
          share.Release();
          asio::post(self->executor_,
                     [self, res = std::move(res), close]() mutable {
                       self->Send(std::move(res), close);
                     });
        });
  }

  // A request whose handler runs on this connection's strand. The reply is
  // sent when the handler returns, or, when it deferred the reply, once it
  // is finished.
  class Exchange final : public Deferral,
                         public std::enable_shared_from_this<Exchange> {
   public:
    Exchange(std::shared_ptr<Connection> connection,
             std::shared_ptr<Request> request, BodyShare share, bool head,
             bool close, unsigned version, asio::any_io_executor work,
             std::stop_source gone)
        : connection_(std::move(connection)),
          request_(std::move(request)),
          share_(std::move(share)),
          head_(head),
          close_(close),
          version_(version),
          work_(std::move(work)),
          gone_(std::move(gone)) {
      ++connection_->context_->lifeline->exchanges;
    }

    ~Exchange() override {
      --connection_->context_->lifeline->exchanges;
      if (!finished_.load()) {
        (void)connection_->context_->lifeline->WhileServing([&] {
          asio::post(connection_->executor_,
                     [connection = connection_] { connection->Close(); });
        });
      }
    }

    void Run() {
      writer_.AllowDefer(weak_from_this());
      if (!RunHandler(*connection_->context_, writer_, *request_)) {
        finished_ = true;
        return connection_->Close();
      }
      const bool deferred = writer_.deferred();
      // From here a Finish on another thread may read the reply.
      returned_ = true;
      if (!deferred) {
        finished_ = true;
        Complete();
      }
    }

    ResponseWriter& writer() override { return writer_; }

    void Finish() override {
      if (finished_.exchange(true)) return;
      // The wrappers' final actions (the access log, counts) run on the
      // finishing thread, so that the replies finished together there log
      // together; while the handler is still returning, they wait for it.
      if (returned_) writer_.RunFinalActions();
      // After the handler has returned, on the connection's strand, and
      // after the reply's log lines are written.
      log::AfterWritten([self = shared_from_this()] {
        (void)self->connection_->context_->lifeline->WhileServing([&] {
          asio::post(self->connection_->executor_,
                     [self] { self->Complete(); });
        });
      });
    }

    // Work handed to the workers may take long: from then on the peer is
    // watched (a reply given at once never needs it).
    void Offload(std::function<void()> work) override {
      Lifeline& lifeline = *connection_->context_->lifeline;
      const bool handed = lifeline.WhileServing([&] {
        if (gone_.stop_possible() && !watching_.exchange(true)) {
          asio::post(connection_->executor_,
                     [connection = connection_, gone = gone_] {
                       if (connection->phase_ == Phase::kHandling &&
                           connection->gone_ == gone) {
                         connection->WatchPeer(gone);
                       }
                     });
        }
        asio::post(connection_->context_->workers, std::move(work));
      });
      if (handed) return;
      auto late = std::make_shared<std::function<void()>>(std::move(work));
      if (!Executor::Default().Spawn([late](std::stop_token) { (*late)(); })) {
        (*late)();
      }
    }

    void AwaitReadable(int fd, Clock::time_point deadline,
                       std::function<void(bool)> ready) override {
      // The wait is made and run on this reply's socket thread, whichever
      // thread asks for it; once the server has stopped, it cannot be.
      const bool handed = connection_->context_->lifeline->WhileServing([&] {
        asio::dispatch(connection_->executor_,
                       [executor = connection_->executor_, fd, deadline,
                        ready = std::move(ready)]() mutable {
                         std::shared_ptr<ForeignWait> wait;
                         try {
                           wait = std::make_shared<ForeignWait>(executor, fd);
                         } catch (const std::exception&) {
                           return ready(false);
                         }
                         wait->Start(deadline, std::move(ready));
                       });
      });
      if (!handed) ready(false);
    }

   private:
    void Complete() {
      // Nothing when Finish ran them already.
      writer_.RunFinalActions();
      std::shared_ptr<Response> res = Reply(*connection_->context_, writer_,
                                            *request_, head_, close_, version_);
      share_.Release();
      connection_->Send(std::move(res), close_);
    }

    const std::shared_ptr<Connection> connection_;
    const std::shared_ptr<Request> request_;
    BodyShare share_;
    const bool head_;
    const bool close_;
    const unsigned version_;
    const asio::any_io_executor work_;
    ResponseWriter writer_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> returned_{false};  // the handler has returned
    const std::stop_source gone_;  // no state: the peer is not to be watched
    std::atomic<bool> watching_{false};
  };

  // While a request is handled, learns whether its client goes: a connection
  // closed or reset by the peer stops the request's `gone`. The first byte
  // of a pipelined request ends the watch; the reply ends it too.
  void WatchPeer(std::stop_source gone) {
    stream_.socket().async_wait(
        tcp::socket::wait_read,
        [self = shared_from_this(), gone](beast::error_code ec) mutable {
          if (ec || self->phase_ != Phase::kHandling || self->gone_ != gone) {
            return;
          }
          char byte;
          const ssize_t n = ::recv(self->stream_.socket().native_handle(),
                                   &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n > 0) return;
          if (n < 0 &&
              (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return self->WatchPeer(std::move(gone));
          }
          gone.request_stop();
        });
  }

  void Send(std::shared_ptr<Response> res, bool close) {
    beast::error_code ignored;
    stream_.socket().cancel(ignored);  // the watch of the peer
    if (!res) return Close();
    if (draining_ && !close) {
      // The stop came while the handler ran: this reply is the last.
      if (request_version_ >= 11) {
        res->Set("Connection", "close");
      } else {
        res->Erase("Connection");
      }
      close = true;
    }
    res->WriteHead();
    phase_ = Phase::kWriting;
    response_ = std::move(res);
    const std::array<asio::const_buffer, 2> bytes = {
        asio::buffer(response_->head),
        asio::buffer(response_->body().data(), response_->body().size())};
    stream_.expires_after(context_->idle_timeout);
    Write(bytes, [self = shared_from_this(), close](beast::error_code ec) {
      self->response_.reset();
      if (ec) return self->Close();
      if (close) return self->LingerClose();
      self->WaitForRequest();
    });
  }

  void SendAndClose(std::string text) {
    phase_ = Phase::kWriting;
    raw_ = std::move(text);
    stream_.expires_after(context_->idle_timeout);
    Write(std::array<asio::const_buffer, 1>{asio::buffer(raw_)},
          [self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->Close();
            self->LingerClose();
          });
  }

  // Writes a reply, counting its bytes as they go to the system, and
  // watches the peer take them (WatchSend).
  template <class Buffers, class Done>
  void Write(const Buffers& bytes, Done done) {
    writing_ = 0;
    in_write_ = true;
    WatchSend();
    asio::async_write(
        stream_, bytes,
        [this](const beast::error_code& ec, std::size_t written) {
          writing_ = written;
          return asio::transfer_all()(ec, written);
        },
        [self = shared_from_this(), done = std::move(done)](
            beast::error_code ec, std::size_t written) mutable {
          self->written_ += written;
          self->writing_ = 0;
          self->in_write_ = false;
          done(ec);
        });
  }

  // Bytes written to the socket that the peer has acknowledged, and whether
  // any byte of a reply is still to go (held here or queued in the system).
  std::uint64_t Delivered(bool& pending) {
    int queued = 0;
    if (::ioctl(stream_.socket().native_handle(), TIOCOUTQ, &queued) != 0) {
      queued = 0;
    }
    const std::uint64_t out = written_ + writing_;
    const auto unacknowledged = static_cast<std::uint64_t>(std::max(queued, 0));
    pending = in_write_ || unacknowledged > 0;
    return out - std::min(out, unacknowledged);
  }

  // Once a reply is written the system still holds what the peer has not
  // taken, and may hold it long after: a peer that stops reading is told
  // only by the send queue that no longer shrinks. So the queue is looked
  // at on a timer while any byte is pending, and a connection whose peer
  // has taken nothing for send_stall_timeout is reset (its queue dropped
  // with it, which a plain close would leave to the system).
  void WatchSend() {
    if (stall_watched_) return;
    stall_watched_ = true;
    bool pending = false;
    delivered_ = Delivered(pending);
    last_progress_ = Clock::now();
    ArmStallCheck();
  }

  void ArmStallCheck() {
    const auto period = std::max<std::chrono::milliseconds>(
        context_->send_stall_timeout / 16, std::chrono::milliseconds(1));
    stall_timer_.expires_at(std::min(
        Clock::now() + period, last_progress_ + context_->send_stall_timeout));
    stall_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      self->CheckSend(ec);
    });
  }

  void CheckSend(beast::error_code ec) {
    if (ec || !stream_.socket().is_open()) {
      stall_watched_ = false;
      return;
    }
    bool pending = false;
    const std::uint64_t delivered = Delivered(pending);
    const Clock::time_point now = Clock::now();
    if (delivered != delivered_) {
      delivered_ = delivered;
      last_progress_ = now;
    }
    if (!pending) {
      stall_watched_ = false;
      return;
    }
    if (now - last_progress_ >= context_->send_stall_timeout) {
      stall_watched_ = false;
      beast::error_code ignored;
      stream_.socket().set_option(asio::socket_base::linger(true, 0), ignored);
      return Close();
    }
    ArmStallCheck();
  }

  void LingerClose() {
    // Whatever part of a body was read is never used now.
    parser_.reset();
    body_share_.Release();
    beast::error_code ec;
    phase_ = Phase::kClosing;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    linger_end_ = Clock::now() + kLingerTotal;
    buffer_.consume(buffer_.size());
    Drain();
  }

  void Drain() {
    stream_.expires_at(std::min(Clock::now() + kLingerRead, linger_end_));
    stream_.async_read_some(
        buffer_.prepare(kReadChunk),
        [self = shared_from_this()](beast::error_code ec, std::size_t) {
          if (ec) return self->Close();
          self->Drain();
        });
  }

  void Close() {
    stall_timer_.cancel();
    stream_.close();
  }

  beast::tcp_stream stream_;
  const asio::any_io_executor executor_;
  const std::shared_ptr<const Context> context_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bool too_large_ = false;
  BodyShare body_share_;
  Clock::time_point body_deadline_;
  std::shared_ptr<Response> response_;
  std::string raw_;
  Clock::time_point linger_end_;
  std::stop_source gone_;  // of the request being handled
  // The send watch (WatchSend): bytes of replies handed to the system
  // before the write under way, and of that write so far; the bytes the
  // peer had taken at the last progress, and when that was seen.
  asio::steady_timer stall_timer_;
  std::uint64_t written_ = 0;
  std::uint64_t writing_ = 0;
  bool in_write_ = false;
  bool stall_watched_ = false;
  std::uint64_t delivered_ = 0;
  Clock::time_point last_progress_;
  Phase phase_ = Phase::kReading;
  bool draining_ = false;
  unsigned request_version_ = 11;
};

// Accept errors that pass (out of descriptors, a connection aborted before
// it was taken) are retried after a growing pause; any other ends serving.
bool IsTemporary(const beast::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::interrupted || ec == errc::too_many_files_open ||
         ec == errc::too_many_files_open_in_system ||
         ec == errc::connection_reset || ec == errc::connection_aborted ||
         ec == errc::resource_unavailable_try_again ||
         ec == errc::operation_would_block || ec == errc::timed_out ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory ||
         ec == errc::protocol_error;
}

class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  AcceptLoop(std::span<const std::unique_ptr<asio::io_context>> contexts,
             tcp::acceptor& acceptor, std::shared_ptr<const Context> context,
             std::string where)
      : contexts_(contexts),
        acceptor_(acceptor),
        retry_(acceptor.get_executor()),
        context_(std::move(context)),
        where_(std::move(where)) {}

  void Accept() {
    asio::io_context& next = *contexts_[next_++ % contexts_.size()];
    acceptor_.async_accept(next, [self = shared_from_this()](
                                     beast::error_code ec, tcp::socket socket) {
      self->OnAccept(ec, std::move(socket));
    });
  }

  const std::optional<std::string>& failure() const { return failure_; }

  // Closes the listening socket and shuts every connection down.
  // REQUIRES: no thread runs the io_context.
  void Stop() {
    stopped_ = true;
    retry_.cancel();
    beast::error_code ec;
    acceptor_.close(ec);
    for (const std::weak_ptr<Connection>& weak : connections_) {
      if (std::shared_ptr<Connection> c = weak.lock()) c->Shutdown();
    }
    connections_.clear();
  }

 private:
  void OnAccept(beast::error_code ec, tcp::socket socket) {
    // A connection taken just before the stop is closed with the socket.
    if (ec == asio::error::operation_aborted || stopped_) return;
    if (ec && IsTemporary(ec)) {
      delay_ = delay_.count() == 0
                   ? std::chrono::milliseconds(5)
                   : std::min(delay_ * 2, std::chrono::milliseconds(1000));
      context_->log.Plain(
          fmt::format("http: Accept error: {}; retrying in {}ms", Cause(ec),
                      delay_.count()));
      retry_.expires_after(delay_);
      retry_.async_wait([self = shared_from_this()](beast::error_code wait_ec) {
        if (!wait_ec && !self->stopped_) self->Accept();
      });
      return;
    }
    if (ec) {
      failure_ = fmt::format("accept tcp {}: accept4: {}", where_, Cause(ec));
      for (const auto& ioc : contexts_) ioc->stop();
      return;
    }
    delay_ = std::chrono::milliseconds(0);
    auto connection = std::make_shared<Connection>(std::move(socket), context_);
    Track(connection);
    connection->Start();
    Accept();
  }

  // Connections are known by weak references, dropped in batches once they
  // are gone, so the list stays within twice the live count.
  void Track(const std::shared_ptr<Connection>& connection) {
    if (connections_.size() >= prune_at_) {
      std::erase_if(connections_, [](const std::weak_ptr<Connection>& weak) {
        return weak.expired();
      });
      prune_at_ = std::max<std::size_t>(64, 2 * connections_.size());
    }
    connections_.push_back(connection);
  }

  const std::span<const std::unique_ptr<asio::io_context>> contexts_;
  std::size_t next_ = 0;
  tcp::acceptor& acceptor_;
  asio::steady_timer retry_;
  const std::shared_ptr<const Context> context_;
  const std::string where_;
  std::chrono::milliseconds delay_{0};
  std::optional<std::string> failure_;
  bool stopped_ = false;
  std::vector<std::weak_ptr<Connection>> connections_;
  std::size_t prune_at_ = 64;
};

// Thousands of keep-alive connections need as many descriptors; the soft
// limit is often far below what the system grants.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
    return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

Status Serve(const ServeOptions& options, Handler handler) {
  RaiseOpenFileLimit();
  beast::error_code ec;
  asio::ip::address address;
  if (options.host == "localhost") {
    address = asio::ip::address_v4::loopback();
  } else {
    address = asio::ip::make_address(options.host, ec);
    if (ec)
      return Fail(
          fmt::format("listen tcp: lookup {}: no such host", options.host));
  }
  const tcp::endpoint endpoint(address, options.port);
  const std::string where = HostPort(endpoint);
  auto failed = [&](std::string_view step) {
    return Fail(fmt::format("listen tcp {}: {}: {}", where, step, Cause(ec)));
  };

  const int io_threads =
      options.io_threads != 0
          ? options.io_threads
          : std::clamp(
                static_cast<int>(std::thread::hardware_concurrency()) / 2, 1,
                4);
  // One io_context a thread: a connection stays on the thread that took
  // it, so its handlers need no strand and the threads share no queue.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int i = 0; i < io_threads; ++i)
    contexts.push_back(std::make_unique<asio::io_context>(1));
  asio::io_context& ioc = *contexts.front();
  tcp::acceptor acceptor(ioc);
  if (acceptor.open(endpoint.protocol(), ec); ec) return failed("socket");
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec)
    return failed("setsockopt");
  if (acceptor.bind(endpoint, ec); ec) return failed("bind");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
    return failed("listen");
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return failed("getsockname");

  const std::size_t workers =
      options.workers != 0
          ? options.workers
          : std::max<std::size_t>(
                64, 8 * std::size_t{std::thread::hardware_concurrency()});
  asio::thread_pool pool(workers);
  auto context = std::make_shared<const Context>(Context{
      std::move(handler), options.runs_inline, pool, options.header_timeout,
      options.idle_timeout, options.body_timeout, options.send_stall_timeout,
      std::make_shared<BodyBudget>(options.body_budget), *options.log,
      std::make_shared<log::RefusalLog>(
          "Refusing request bodies: the body budget is spent")});
  auto accept_loop =
      std::make_shared<AcceptLoop>(contexts, acceptor, context, where);
  accept_loop->Accept();

  auto stop_all = [&contexts] {
    for (const auto& c : contexts) c->stop();
  };
  std::optional<std::stop_callback<decltype(stop_all)>> on_stop;
  if (options.stop.stop_possible()) on_stop.emplace(options.stop, stop_all);

  if (options.on_listening) options.on_listening(bound.port());
  std::optional<std::string> broke;
  std::mutex broke_mu;
  // Runs every context, each on a thread of its own (this one the first's).
  auto run_all = [&](auto run) {
    auto serve = [&](asio::io_context& c) {
      try {
        run(c);
      } catch (const std::exception& e) {
        std::lock_guard lock(broke_mu);
        if (!broke) broke = fmt::format("http: serving failed: {}", e.what());
        stop_all();
      }
    };
    std::vector<std::jthread> others;
    for (std::size_t i = 1; i < contexts.size(); ++i)
      others.emplace_back([&, i] { serve(*contexts[i]); });
    serve(*contexts.front());
  };
  {
    // The contexts without the acceptor would run out of work between
    // connections.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>>
        idle;
    for (const auto& c : contexts) idle.push_back(asio::make_work_guard(*c));
    run_all([](asio::io_context& c) { c.run(); });
  }
  on_stop.reset();
  if (!broke && !accept_loop->failure() && options.stop.stop_requested()) {
    // A context runs out of work once every connection on it has closed and
    // no handler of it is in progress.
    accept_loop->Stop();
    for (const auto& c : contexts) c->restart();
    run_all([&](asio::io_context& c) { c.run_for(options.drain_timeout); });
  }
  // Handlers still in progress finish; their replies are dropped with the
  // connections left when the io_context goes. Replies deferred and not
  // finished yet may still finish, without the threads here.
  context->lifeline->Stop();
  pool.join();
  acceptor.close(ec);
  // An exchange still alive (a reply deferred past the end) holds its
  // connection and keeps its io_context's work count: that io_context must
  // outlive it, and stays, reachable, for as long as the process.
  if (context->lifeline->exchanges.load() > 0) {
    static std::mutex kept_mu;
    static auto* const kept =
        new std::vector<std::unique_ptr<asio::io_context>>();
    std::lock_guard lock(kept_mu);
    for (auto& c : contexts) kept->push_back(std::move(c));
  }
  if (broke) return Fail(std::move(*broke));
  if (accept_loop->failure()) return Fail(*accept_loop->failure());
  return {};
}

}  // namespace tf::http

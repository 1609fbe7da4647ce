#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace tf::http {

struct Header {
  std::string name;
  std::string value;
};

// A request as the server read it.
struct Request {
  std::string method;   // as received, e.g. "GET"
  std::string target;   // the request target byte for byte, e.g. "/v1/x?a=b"
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  std::vector<Header> headers;
  std::string body;
  bool body_too_large = false;  // the body was cut at the server's read limit
  std::string remote_addr;      // "127.0.0.1:54321", "[::1]:54321"
  // Stops once the client has closed its side of the connection (or reset
  // it) before its reply is written: work done only for the reply may end.
  std::stop_token gone;

  // The first value of header `name` (case-insensitive), or "" when absent.
  std::string_view HeaderValue(std::string_view name) const;
  // The path part of the target (before '?'), and the query (after '?').
  std::string_view RawPath() const;
  std::string_view RawQuery() const;
};

class Deferral;

// Records the reply a handler gives; the server sends it after the handler
// returns, or, when the handler deferred it, once it is finished. Mirrors a
// streaming writer: headers may change until the status is written; the
// first WriteHeader fixes the status sent, `status()` is the last one asked
// for (what the access log shows).
class ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string value);  // replaces
  void AddHeader(std::string_view name, std::string value);
  void DelHeader(std::string_view name);
  std::string_view GetHeader(std::string_view name) const;

  void WriteHeader(int status);
  // Appends body bytes (sending status 200 first when none was written);
  // gives the count written.
  std::size_t Write(std::string_view data);
  // Writes `bytes` as the whole body without copying them; they are kept
  // alive until sent. Before any other body bytes only (else it appends a
  // copy, as Write).
  std::size_t WriteShared(std::shared_ptr<const std::string> bytes);

  bool header_written() const { return header_written_; }
  int sent_status() const { return sent_status_; }
  int status() const { return last_status_; }
  const std::vector<Header>& headers() const { return headers_; }
  std::string_view body() const {
    return shared_body_ ? std::string_view(*shared_body_) : body_;
  }
  // Gives the body away (the writer is left without one): the server sends
  // it without copying it once more.
  std::string TakeBody() { return std::move(body_); }
  std::shared_ptr<const std::string> TakeSharedBody() {
    return std::move(shared_body_);
  }
  std::size_t size() const { return body().size(); }

  // Whether the handler may defer its reply: only where the server runs it
  // on a thread that serves sockets, which it must not hold.
  bool CanDefer() const { return !deferral_.expired(); }
  // Defers the reply: the handler returns before the reply is made, and
  // finishes it later through the deferral, from any thread.
  // REQUIRES: CanDefer().
  std::shared_ptr<Deferral> Defer();
  bool deferred() const { return deferred_; }
  // Runs `action` on the final reply: at once, or for a deferred reply not
  // yet finished, when it is (in the order registered). Wrappers that act
  // after their handler (logs, counts) read the reply here.
  void WhenFinal(std::function<void(const ResponseWriter&)> action);
  // For the server: the reply of a deferred handler is final now.
  void RunFinalActions();
  // For the server: lets handlers defer through `deferral`.
  void AllowDefer(std::weak_ptr<Deferral> deferral) {
    deferral_ = std::move(deferral);
  }

 private:
  std::vector<Header> headers_;
  std::string body_;
  std::shared_ptr<const std::string> shared_body_;
  bool header_written_ = false;
  int sent_status_ = 200;
  int last_status_ = 200;
  std::weak_ptr<Deferral> deferral_;
  bool deferred_ = false;
  std::vector<std::function<void(const ResponseWriter&)>> final_actions_;
};

// A deferred reply, as its handler finishes it. Thread-safe.
class Deferral {
 public:
  virtual ~Deferral() = default;
  // The reply. Written by one thread at a time, and not after Finish.
  virtual ResponseWriter& writer() = 0;
  // Sends the reply; the first call counts. A deferral dropped unfinished
  // closes the connection without a reply.
  virtual void Finish() = 0;
  // Runs `work` on one of the server's handler threads, where it may block.
  virtual void Offload(std::function<void()> work) = 0;
  // Calls `ready(true)` on the reply's socket thread once `fd` (a socket of
  // the handler's own) reads, or `ready(false)` once `deadline` has passed
  // first or when the socket cannot be waited for. Nothing there may block.
  // The socket stays the caller's, and must stay open until `ready` runs.
  virtual void AwaitReadable(int fd,
                             std::chrono::steady_clock::time_point deadline,
                             std::function<void(bool)> ready) = 0;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// The one form of an error answer: drops Content-Length, sets
// "text/plain; charset=utf-8" and "nosniff", writes `status` and the message
// followed by a line feed.
void ErrorReply(ResponseWriter& w, std::string_view message, int status);

}  // namespace tf::http

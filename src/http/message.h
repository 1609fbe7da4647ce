#pragma once

#include <cstddef>
#include <functional>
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

  // The first value of header `name` (case-insensitive), or "" when absent.
  std::string_view HeaderValue(std::string_view name) const;
  // The path part of the target (before '?'), and the query (after '?').
  std::string_view RawPath() const;
  std::string_view RawQuery() const;
};

// Records the reply a handler gives; the server sends it after the handler
// returns. Mirrors a streaming writer: headers may change until the status
// is written; the first WriteHeader fixes the status sent, `status()` is the
// last one asked for (what the access log shows).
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

  bool header_written() const { return header_written_; }
  int sent_status() const { return sent_status_; }
  int status() const { return last_status_; }
  const std::vector<Header>& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  // Gives the body away (the writer is left without one): the server sends
  // it without copying it once more.
  std::string TakeBody() { return std::move(body_); }
  std::size_t size() const { return body_.size(); }

 private:
  std::vector<Header> headers_;
  std::string body_;
  bool header_written_ = false;
  int sent_status_ = 200;
  int last_status_ = 200;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// The one form of an error answer: drops Content-Length, sets
// "text/plain; charset=utf-8" and "nosniff", writes `status` and the message
// followed by a line feed.
void ErrorReply(ResponseWriter& w, std::string_view message, int status);

}  // namespace tf::http

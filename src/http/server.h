#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "http/message.h"
#include "log/log.h"
#include "util/error.h"

namespace tf::http {

struct ServeOptions {
  std::string host = "127.0.0.1";  // an IP address, or "localhost"
  std::uint16_t port = 8080;       // 0: any free port (see on_listening)
  // Handler threads; 0: max(64, 8 * cores). Handlers mostly wait (on the
  // database, on upstreams), so there are many.
  std::size_t workers = 0;
  // Threads serving sockets (and running inline handlers); 0: one for every
  // two cores, four at most. They never block, and the other cores are left
  // to the workers, the database and the network stack: on two cores, one
  // such thread spends about a quarter less CPU on a conditional GET than
  // two that hand replies to each other. Each serves the connections it was
  // given when they were accepted (in turn), and only those.
  int io_threads = 0;
  // Requests whose handler runs on the thread that serves sockets instead of
  // a worker thread. Such a handler must not block: it answers at once, or
  // defers its reply (ResponseWriter::Defer) and moves any blocking work to
  // the workers (Deferral::Offload). Unset: every handler runs on a worker.
  // A router's routes say so themselves: Router::RunsInline.
  std::function<bool(const Request& request)> runs_inline;
  // Called once on the serving thread when the socket listens, before the
  // first connection is taken.
  std::function<void(std::uint16_t bound_port)> on_listening;
  // The request header must arrive within header_timeout; a keep-alive
  // connection without a new request for idle_timeout is closed.
  std::chrono::seconds header_timeout{60};
  std::chrono::seconds idle_timeout{120};
  // A connection whose reply has made no progress for send_stall_timeout
  // (no byte of it taken by the peer, whether the server still holds unsent
  // bytes or the system's send queue does) is reset. Checked sixteen times
  // a period, so it strikes between the bound and a sixteenth after it.
  std::chrono::milliseconds send_stall_timeout{60'000};
  // The whole body must arrive within body_timeout of the end of the header,
  // however steadily it trickles in; a connection still sending it then is
  // closed without a reply. (Between two pieces of a body, idle_timeout.)
  std::chrono::seconds body_timeout{30};
  // Request bodies held in memory, on all connections together, from the
  // header that announces them until their handler returns. A request whose
  // body would go over what is left gets "503 Service Unavailable".
  std::size_t body_budget = std::size_t{64} << 20;
  // When a stop is requested Serve stops accepting, closes idle
  // connections, lets the requests in progress finish and their replies be
  // written (each with "Connection: close"), then returns success. After
  // drain_timeout it drops the connections left, waits for the handlers
  // still running and returns. Without a stop Serve only returns on failure.
  std::stop_token stop;
  std::chrono::milliseconds drain_timeout{10000};
  // Where the server's own complaints go (plain lines: a handler that threw,
  // a reply that cannot be sent, a failing accept). REQUIRES: outlives Serve.
  log::Logger* log = &log::Default();
};

// Serves HTTP/1.x on host:port, calling `handler` for every request on a
// bounded pool of worker threads; sockets are served by the calling thread
// and io_threads - 1 more, so idle connections cost no thread. Blocks while
// serving.
//
// Each reply is the one the handler recorded, with Content-Length always set
// (bodiless 1xx, 204 and 304 aside) and no header of the server's own except
// Connection when the connection is to close. HEAD replies carry the header
// without the body. Keep-alive and pipelined requests are served in order;
// "Expect: 100-continue" is answered. A body over 10485760 bytes is not read:
// the request goes to the handler with body_too_large set and the connection
// closes after the reply. Malformed requests (a target with spaces or
// control bytes, a version other than HTTP/1.0 and HTTP/1.1, a target that is
// neither a path, "*" nor an absolute URI) get "400 Bad Request", a header
// over 8 KiB "431 Request Header Fields Too Large", and the connection
// closes. So do requests whose body has no single sound framing: a
// Transfer-Encoding whose last coding is not "chunked" (or that names
// "chunked" twice, or comes with Content-Length, or in an HTTP/1.0 request)
// gets "400 Bad Request", and so does a chunk whose extensions hold a
// control byte (a bare LF, say); codings other than "chunked" before it get
// "501 Not Implemented". None of these reaches the handler, and nothing
// after them on the connection is read as a request.
//
// A body that would not fit in what is left of body_budget is not read on:
// "503 Service Unavailable", and the connection closes. The budget is taken
// for a declared Content-Length when its header arrives, for a chunked body
// as it arrives, and given back when the handler returns or the connection
// goes. A handler that throws is logged as "http: panic serving
// <remote>: <what>" and its connection closed without a reply.
//
// Raises the soft limit of open files to the hard limit. Errors name the
// step that failed: "listen tcp 127.0.0.1:8080: bind: address already in use".
[[nodiscard]] Status Serve(const ServeOptions& options, Handler handler);

}  // namespace tf::http

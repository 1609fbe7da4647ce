#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/call_context.h"
#include "util/error.h"
#include "util/ip_range.h"

namespace tf::upstream {

struct HttpHeader {
  std::string name;
  std::string value;
};

// An outgoing request, ready to send.
struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<HttpHeader> headers;  // beyond those the client adds itself
  std::string body;
  // A deadline bounds the whole call, by the time left when it starts, in
  // place of the client's own bound; a stop requested ends the call early,
  // failing it (checked at least once a second).
  CallContext context;
};

// An answer of any status code. `body_error` is set when the status line and
// headers arrived but the body could not be read whole (a cut connection, a
// bound striking); `body` then holds the bytes received until then.
struct HttpResponse {
  long status = 0;
  std::string body;
  std::optional<Error> body_error;
};

// Call once in main before any thread starts (libcurl's global set-up).
void GlobalInit();

// The default of SetCallsMax (UPSTREAM_CALLS_MAX).
inline constexpr std::size_t kDefaultCallsMax = 1024;

using SendDone = std::function<void(Result<HttpResponse>)>;

// Sends `request` over the process-wide connection cache: proxies from the
// environment, certificates checked, at most 10 redirects, no cookies, only
// http and https. A redirect is followed only to the same scheme, host and
// port (or from http to https on the same host), and otherwise fails the
// call with "refusing to re-post the request to another host: <resolved
// URL>"; a 301, 302 or 303 turns a POST into a GET without body. Connects
// only to addresses that CheckDestination (destination.h) allows, checked
// on each address before connecting to it (a proxy's, through a proxy) and
// on a URL's host written as an address; a call that finds no other fails
// with CheckDestination's text.
// Bounds: connect 10 s, whole call 60 s (or the context's deadline), body 32
// MiB, and 64 MiB for the bodies of all calls being received at once (a call
// that would pass it fails). Fails when no answer arrived (the reason's text);
// thread-safe. Waits for SendAsync's result: never call it from a `done`.
[[nodiscard]] Result<HttpResponse> Send(const HttpRequest& request);

// Send without a thread: the call is handed to the process's call loop (one
// thread performing every call) and `done` gets its result once, on that
// thread, where it must not block. At most SetCallsMax calls are in flight
// at once; later ones wait in the order sent, and one whose deadline passes
// or whose stop is requested while it waits fails unsent, as a call timed
// out before any byte came or as a stopped call does. Thread-safe.
void SendAsync(const HttpRequest& request, SendDone done);

// Runs `task` on the call loop's thread (a `done` of a call that failed
// before it was sent, say). Thread-safe.
void PostToCallLoop(std::function<void()> task);

// The most calls in flight at once in the process (at least 1; default
// kDefaultCallsMax); also the number of idle connections kept. Thread-safe.
void SetCallsMax(std::size_t max);

// The UPSTREAM_ALLOW ranges for later calls; nullopt (the default) allows
// every address but link-local ones. Call before any thread sends.
void RestrictDestinations(std::optional<std::vector<IpRange>> allow);

// Replaces the bounds above for later calls (tests only; not for use while
// other threads send).
void SetBoundsForTesting(std::chrono::milliseconds connect,
                         std::chrono::milliseconds total, std::size_t max_body,
                         std::size_t all_bodies = std::size_t{64} << 20);

}  // namespace tf::upstream

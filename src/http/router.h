#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "http/message.h"

namespace tf::http {

// Who may call a route. A check in front of the handlers reads it (the
// application's, applied when its route table is built); the router itself
// never does.
enum class Access {
  kOpen,   // any client, unauthenticated (health checks)
  kAdmin,  // the operator: registration, removal, listings, metrics
  kFeed,   // feed readers
};

// One route: an exact path (no variables, compared after percent-decoding)
// and one method (case-sensitive; HEAD is not GET), the handler, and the
// policy that goes with the route.
struct Route {
  std::string method;
  std::string path;
  Handler handler;
  // Whether the server may run the handler on the thread that serves
  // sockets (see ServeOptions::runs_inline). Such a handler never blocks.
  bool runs_inline = false;
  Access access = Access::kOpen;
};

// Dispatches requests over a fixed route table. Read-only once built, so one
// Router may serve any number of threads at once.
class Router {
 public:
  explicit Router(std::vector<Route> routes);

  // Answers every request, by a route's handler or itself:
  // - 301 with only a Location header when the decoded path is not in the
  //   form CleanPath gives (Location: the clean path, escaped, with the
  //   origin of an absolute-form target and "?" plus the raw query kept);
  // - the handler of the first route whose path and method both match;
  // - 405 with no body and no headers when only paths matched;
  // - an error reply "404 page not found" (404) otherwise;
  // - an error reply 400 with the decoder's text ("invalid URL escape
  //   \"%zz\"") when the path holds a malformed escape, and "invalid URI for
  //   request" for a target that is not one (the server rejects both kinds
  //   earlier or never sees them, but the router does not rely on that).
  void Serve(ResponseWriter& w, const Request& r) const;

  void operator()(ResponseWriter& w, const Request& r) const { Serve(w, r); }

  // Answers as Serve does, and gives the index in routes() of the route
  // whose handler took the request, or kAnsweredItself.
  static constexpr std::size_t kAnsweredItself = static_cast<std::size_t>(-1);
  std::size_t Dispatch(ResponseWriter& w, const Request& r) const;

  // Whether the route that would take `r` runs inline (Route::runs_inline);
  // false for a request the router answers itself. Fit for
  // ServeOptions::runs_inline.
  bool RunsInline(const Request& r) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

}  // namespace tf::http

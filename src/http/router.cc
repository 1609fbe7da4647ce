/*
 * Finds the handler for a request by a linear search of a fixed table. The target is split,
 * percent-decoded and checked for clean form first, so routes are compared only with a decoded,
 * clean path; each earlier exit writes its own reply.
 */
#include "http/router.h"

#include <optional>
#include <utility>

#include "http/form.h"
#include "http/path.h"

namespace tf::http {

Router::Router(std::vector<Route> routes) : routes_(std::move(routes)) {}

void Router::Serve(ResponseWriter& w, const Request& r) const {
  Dispatch(w, r);
}

std::size_t Router::Dispatch(ResponseWriter& w, const Request& r) const {
  const std::optional<TargetParts> parts = SplitTarget(r.target);
  if (!parts) {
    ErrorReply(w, "invalid URI for request", 400);
    return kAnsweredItself;
  }
  const Result<std::string> path = PathUnescape(parts->path);
  if (!path) {
    ErrorReply(w, path.error().message, 400);
    return kAnsweredItself;
  }

  if (std::string clean = CleanPath(*path); clean != *path) {
    std::string location(parts->origin);
    // The clean path is in decoded form, so it is escaped again: a "%3F" put back as a bare "?"
    // would start a query.
    location += EscapePath(clean);
    if (parts->has_query) {
      location += '?';
      location += parts->query;
    }
    w.SetHeader("Location", std::move(location));
    w.WriteHeader(301);
    return kAnsweredItself;
  }

  bool path_known = false;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const Route& route = routes_[i];
    if (route.path != *path) continue;
    if (route.method == r.method) {
      route.handler(w, r);
      return i;
    }
    // Keep looking, since a later route may have this path with the right method.
    path_known = true;
  }
  if (path_known) {
    w.WriteHeader(405);
    return kAnsweredItself;
  }
  ErrorReply(w, "404 page not found", 404);
  return kAnsweredItself;
}

}  // namespace tf::http

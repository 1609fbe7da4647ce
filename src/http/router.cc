/*
 * Decides what each request gets from a fixed route table and carries that decision out. Find does
 * the deciding and writes nothing: it splits the target, decodes the path, checks its canonical
 * form and only then compares routes. Dispatch acts on the resulting Match, Serve is Dispatch with
 * the index dropped, and RunsInline asks Find alone, so its answer agrees with where Dispatch
 * would send the same request.
 */
#include "http/router.h"

#include <optional>
#include <utility>

#include "http/form.h"
#include "http/path.h"

namespace tf::http {

namespace {

// Where a request goes: to a route, or to one of the router's own replies.
struct Match {
  enum class Kind { kRoute, kBadTarget, kBadEscape, kRedirect, kNoRoute };
  Kind kind = Kind::kNoRoute;
  std::size_t route = 0;    // kRoute: its index
  Error error;              // kBadEscape: the decoder's
  std::string location;     // kRedirect
  bool path_known = false;  // no route matched: whether a path did
};

Match Find(const std::vector<Route>& routes, const Request& r) {
  Match m;
  const std::optional<TargetParts> parts = SplitTarget(r.target);
  if (!parts) {
    m.kind = Match::Kind::kBadTarget;
    return m;
  }
  const Result<std::string> path = PathUnescape(parts->path);
  if (!path) {
    m.kind = Match::Kind::kBadEscape;
    m.error = path.error();
    return m;
  }

  // The check runs on the decoded path, so "/v1//a%20b%3F" becomes "/v1//a b?" and then "/v1/a
  // b?". It must be escaped again for Location, or that "?" would start a query.
  if (std::string clean = CleanPath(*path); clean != *path) {
    std::string location(parts->origin);
    location += EscapePath(clean);
    if (parts->has_query) {
      location += '?';
      location += parts->query;
    }
    m.kind = Match::Kind::kRedirect;
    m.location = std::move(location);
    return m;
  }

  for (std::size_t i = 0; i < routes.size(); ++i) {
    const Route& route = routes[i];
    if (route.path != *path) continue;
    if (route.method == r.method) {
      m.kind = Match::Kind::kRoute;
      m.route = i;
      return m;
    }
    // The search goes on, since a later row may have the same path with the right method.
    m.path_known = true;
  }
  return m;
}

}  // namespace

Router::Router(std::vector<Route> routes) : routes_(std::move(routes)) {}

void Router::Serve(ResponseWriter& w, const Request& r) const {
  Dispatch(w, r);
}

std::size_t Router::Dispatch(ResponseWriter& w, const Request& r) const {
  Match m = Find(routes_, r);
  switch (m.kind) {
    case Match::Kind::kRoute:
      routes_[m.route].handler(w, r);
      return m.route;
    case Match::Kind::kBadTarget:
      ErrorReply(w, "invalid URI for request", 400);
      return kAnsweredItself;
    case Match::Kind::kBadEscape:
      ErrorReply(w, m.error.message, 400);
      return kAnsweredItself;
    case Match::Kind::kRedirect:
      w.SetHeader("Location", std::move(m.location));
      w.WriteHeader(301);
      return kAnsweredItself;
    case Match::Kind::kNoRoute:
      break;
  }
  if (m.path_known) {
    w.WriteHeader(405);
    return kAnsweredItself;
  }
  ErrorReply(w, "404 page not found", 404);
  return kAnsweredItself;
}

bool Router::RunsInline(const Request& r) const {
  const Match m = Find(routes_, r);
  // Match::route stays 0 when no route matched, so without the kind test a 404 would report the
  // first route's policy.
  return m.kind == Match::Kind::kRoute && routes_[m.route].runs_inline;
}

}  // namespace tf::http

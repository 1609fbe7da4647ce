/*
 * Serves the registry as a text page and wraps a router so that its requests are counted and
 * timed. All label values are listed once, when the wrapper is built, and each request is then
 * turned into indexes into those lists. Every list ends with "other", which takes whatever the
 * list does not name, so clients cannot add new series. Counting waits for the final reply, which
 * for a deferred one comes after the handler has returned.
 */
#include "http/metrics.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tf::http {
namespace {

constexpr std::string_view kContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// The methods of HTTP's method registry that clients send; any other is
// "other", which keeps the table's size fixed whatever clients send.
constexpr std::array<std::string_view, 9> kMethods = {
    "GET",     "HEAD",    "POST",  "PUT",  "DELETE",
    "CONNECT", "OPTIONS", "TRACE", "PATCH"};
constexpr std::string_view kOther = "other";
constexpr int kFirstCode = 100;
constexpr int kLastCode = 599;

std::size_t MethodIndex(std::string_view method) {
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i] == method) return i;
  }
  // One past the last method is the place of "other", which the constructor appends after the nine
  // names. The comparison is case-sensitive, so "get" gives 9.
  return kMethods.size();
}

// Code 100 gives 0, 404 gives 304 and 599 gives 499. Anything outside, such as 700, gives 500, the
// place of "other" behind the 500 codes.
std::size_t CodeIndex(int status) {
  if (status < kFirstCode || status > kLastCode) {
    return static_cast<std::size_t>(kLastCode - kFirstCode + 1);
  }
  return static_cast<std::size_t>(status - kFirstCode);
}

// The families and, for each route of the router, the index of its path
// among the route label's values. The router's answers are the last value.
struct RequestMetrics {
  // Routes that share a path share a value: the paths /a, /b, /b, /c give 0, 1, 1, 2, and
  // `answered_itself` is then 3.
  std::vector<std::size_t> path_of_route;
  std::size_t answered_itself = 0;
  // Both point to what the registry handed out and are not owned here.
  metrics::Counter* requests = nullptr;
  metrics::Histogram* seconds = nullptr;

  RequestMetrics(const Router& router, metrics::Registry& registry) {
    std::vector<std::string> paths;
    for (const Route& route : router.routes()) {
      std::size_t p = 0;
      while (p < paths.size() && paths[p] != route.path) ++p;
      if (p == paths.size()) paths.push_back(route.path);
      path_of_route.push_back(p);
    }
    // Has to be read before "other" is appended, so that it is the index of that value.
    answered_itself = paths.size();
    paths.emplace_back(kOther);

    std::vector<std::string> methods(kMethods.begin(), kMethods.end());
    methods.emplace_back(kOther);
    std::vector<std::string> codes;
    for (int code = kFirstCode; code <= kLastCode; ++code) {
      codes.push_back(std::to_string(code));
    }
    codes.emplace_back(kOther);

    // `paths` is copied here and moved only into the histogram below, so one route index fits both
    // families.
    requests = &registry.AddCounter(
        "ticketfeed_http_requests_total",
        "HTTP requests served, by route, method and status code.",
        {{"route", paths},
         {"method", std::move(methods)},
         {"code", std::move(codes)}},
        metrics::Series::kCounted);
    seconds = &registry.AddHistogram(
        "ticketfeed_http_request_duration_seconds",
        "Time from routing an HTTP request to its reply being ready, by "
        "route.",
        {{"route", std::move(paths)}}, metrics::DurationBounds());
  }

  void Count(std::size_t taken, std::string_view method, int status,
             double took) const {
    // An index beyond the routes means that the router gave the answer itself.
    const std::size_t route =
        taken < path_of_route.size() ? path_of_route[taken] : answered_itself;
    // The indexes must stand in the order in which the labels were declared: route, method, code.
    requests->Add({route, MethodIndex(method), CodeIndex(status)});
    seconds->Observe({route}, took);
  }
};

}  // namespace

Handler MetricsPage(const metrics::Registry& registry) {
  return [&registry](ResponseWriter& w, const Request&) {
    w.SetHeader("Content-Type", std::string(kContentType));
    w.WriteHeader(200);
    w.Write(registry.Write());
  };
}

Handler WithRequestMetrics(std::shared_ptr<const Router> router,
                           metrics::Registry& registry) {
  // Built while `router` still holds the pointer; the capture below moves it away.
  auto counts = std::make_shared<const RequestMetrics>(*router, registry);
  return [router = std::move(router), counts = std::move(counts)](
             ResponseWriter& w, const Request& r) {
    // Taken before Dispatch, so the time covers routing and the handler.
    const auto started = std::chrono::steady_clock::now();
    const std::size_t taken = router->Dispatch(w, r);
    // A deferred reply may become final after this call has returned, so the action holds its own
    // copy of the method and a share of `counts`, and does not refer to `r`.
    w.WhenFinal([counts, taken, method = r.method,
                 started](const ResponseWriter& reply) {
      const std::chrono::duration<double> took =
          std::chrono::steady_clock::now() - started;
      counts->Count(taken, method, reply.status(), took.count());
    });
  };
}

}  // namespace tf::http

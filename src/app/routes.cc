#include "app/routes.h"

#include <string>
#include <vector>

#include "http/livez.h"
#include "http/metrics.h"
#include "service/access.h"
#include "service/health.h"
#include "util/metrics.h"

namespace tf {
namespace {

using Method = void (Config::*)(http::ResponseWriter&,
                                const http::Request&) const;

struct RouteEntry {
  const char* method;
  const char* path;  // below the prefix of v1router
  Method handler;
  bool runs_inline;
  http::Access access;
};

constexpr const char* kV1Prefix = "/v1";

constexpr RouteEntry kV1Routes[] = {
    {"GET", "/tickets", &Config::GetTickets, true, http::Access::kFeed},
    {"POST", "/upstream", &Config::AddUpstream, false, http::Access::kAdmin},
    {"DELETE", "/upstream", &Config::DelUpstream, false, http::Access::kAdmin},
    {"GET", "/upstreams", &Config::ListUpstreams, false, http::Access::kAdmin},
    {"PUT", "/upstreams", &Config::UpdateUpstream, false, http::Access::kAdmin},
    {"GET", "/opml", &Config::UpstreamsOpml, false, http::Access::kAdmin},
};

}  // namespace

http::Router BuildRouter(std::shared_ptr<const Config> cfg) {
  // The routes of v1router (prefix /v1) first, then those at the root.
  std::vector<http::Route> routes;
  for (const RouteEntry& entry : kV1Routes) {
    routes.push_back(
        http::Route{entry.method, std::string(kV1Prefix) + entry.path,
                    [cfg, handler = entry.handler](http::ResponseWriter& w,
                                                   const http::Request& r) {
                      ((*cfg).*handler)(w, r);
                    },
                    entry.runs_inline, entry.access});
  }
  // The health checks sit at the root, outside the versioned API, where
  // service managers and load balancers expect them.
  // They, and /metrics, run on the socket threads, so that busy workers
  // never delay them: /livez and /metrics never block, and /readyz defers
  // its reply until the check lands.
  routes.push_back(
      http::Route{"GET", "/livez", http::Livez, true, http::Access::kOpen});
  routes.push_back(http::Route{"GET", "/readyz",
                               service::Readiness(cfg->readiness), true,
                               http::Access::kOpen});
  routes.push_back(http::Route{"GET", "/metrics",
                               http::MetricsPage(metrics::Default()), true,
                               http::Access::kAdmin});
  // Every route behind the one check of its access class.
  const std::shared_ptr<const service::AccessPolicy> policy(cfg, &cfg->access);
  for (http::Route& route : routes) {
    route = service::Guarded(std::move(route), policy, cfg->log);
  }
  return http::Router(std::move(routes));
}

}  // namespace tf

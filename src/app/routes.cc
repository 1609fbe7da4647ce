#include "app/routes.h"

#include <string>
#include <vector>

namespace tf {
namespace {

using Method = void (Config::*)(http::ResponseWriter&,
                                const http::Request&) const;

struct RouteEntry {
  const char* method;
  const char* path;  // below the prefix of v1router
  Method handler;
};

constexpr const char* kV1Prefix = "/v1";

constexpr RouteEntry kV1Routes[] = {
    {"GET", "/tickets", &Config::GetTickets},
    {"POST", "/upstream", &Config::AddUpstream},
    {"DELETE", "/upstream", &Config::DelUpstream},
};

}  // namespace

http::Router BuildRouter(std::shared_ptr<const Config> cfg) {
  std::vector<http::Route> v1router;
  for (const RouteEntry& entry : kV1Routes) {
    v1router.push_back(
        http::Route{entry.method, std::string(kV1Prefix) + entry.path,
                    [cfg, handler = entry.handler](http::ResponseWriter& w,
                                                  const http::Request& r) {
                      ((*cfg).*handler)(w, r);
                    }});
  }
  return http::Router(std::move(v1router));
}

}  // namespace tf

#include "app/routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tf {
namespace {

struct Row {
  std::string method, path;
  bool runs_inline;
  http::Access access;
  friend bool operator==(const Row&, const Row&) = default;
};

// Only routes whose handlers never block run on the socket thread: the feed
// (which defers what blocks), the health checks and the metrics page, which
// must answer whatever the workers do. Any other handler there would hold
// every connection of its thread. Only the health checks are open to
// everyone.
TEST(RoutesTest, OnlyNonBlockingRoutesRunInlineAndOnlyHealthIsOpen) {
  using http::Access;
  const http::Router router = BuildRouter(std::make_shared<const Config>());
  std::vector<Row> rows;
  for (const http::Route& route : router.routes()) {
    rows.push_back({route.method, route.path, route.runs_inline, route.access});
  }
  const std::vector<Row> want = {
      {"GET", "/v1/tickets", true, Access::kFeed},
      {"POST", "/v1/upstream", false, Access::kAdmin},
      {"DELETE", "/v1/upstream", false, Access::kAdmin},
      {"GET", "/v1/upstreams", false, Access::kAdmin},
      {"PUT", "/v1/upstreams", false, Access::kAdmin},
      {"GET", "/v1/opml", false, Access::kAdmin},
      {"GET", "/livez", true, Access::kOpen},
      {"GET", "/readyz", true, Access::kOpen},
      {"GET", "/metrics", true, Access::kAdmin},
  };
  EXPECT_EQ(rows, want);
}

// The check is applied when the table is built: a protected route refuses a
// peer beyond loopback before its handler (which would need the ports this
// empty Config lacks) runs, and an open one still answers.
TEST(RoutesTest, EveryProtectedRouteIsChecked) {
  const http::Router router = BuildRouter(std::make_shared<const Config>());
  for (const http::Route& route : router.routes()) {
    if (route.access == http::Access::kOpen) continue;
    SCOPED_TRACE(route.method + " " + route.path);
    http::ResponseWriter w;
    http::Request r;
    r.method = route.method;
    r.target = route.path + "?whmcs=acme";
    r.version = "HTTP/1.1";
    r.remote_addr = "192.0.2.10:40000";
    router.Serve(w, r);
    EXPECT_EQ(w.status(), 403);
  }
  http::ResponseWriter w;
  http::Request r;
  r.method = "GET";
  r.target = "/livez";
  r.version = "HTTP/1.1";
  r.remote_addr = "192.0.2.10:40000";
  router.Serve(w, r);
  EXPECT_EQ(w.status(), 200);
}

}  // namespace
}  // namespace tf

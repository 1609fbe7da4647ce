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
  friend bool operator==(const Row&, const Row&) = default;
};

// Only the feed route may run on the socket thread: its handler defers what
// blocks. Any other handler there would hold every connection of its thread.
TEST(RoutesTest, OnlyTheFeedRunsInline) {
  const http::Router router = BuildRouter(std::make_shared<const Config>());
  std::vector<Row> rows;
  for (const http::Route& route : router.routes()) {
    rows.push_back({route.method, route.path, route.runs_inline});
    EXPECT_EQ(route.access, http::Access::kOpen) << route.path;
  }
  const std::vector<Row> want = {
      {"GET", "/v1/tickets", true},      {"POST", "/v1/upstream", false},
      {"DELETE", "/v1/upstream", false}, {"GET", "/livez", false},
      {"GET", "/readyz", false},         {"GET", "/metrics", false},
  };
  EXPECT_EQ(rows, want);
}

}  // namespace
}  // namespace tf

/*
 * Checks the metrics page and the request counts by reading the text the registry writes. One test
 * serves a small registry through the page handler. The other sends a fixed list of requests
 * through a wrapped router and compares the resulting sample lines. No reply is deferred here, so
 * each request has been counted by the time the serving call returns.
 */
#include "http/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/test_support.h"

namespace tf::http {
namespace {

using test::Headers;
using test::HeadersOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The lines of `text` that start with `prefix`.
std::vector<std::string> LinesStarting(const std::string& text,
                                       const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops the line feed, so the collected lines compare with plain strings.
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

Handler Answer(int status) {
  return [status](ResponseWriter& w, const Request&) { w.WriteHeader(status); };
}

TEST(MetricsPageTest, WritesTheRegistry) {
  metrics::Registry registry;
  // A counter without labels takes an empty index list and is written without braces, as "x_total
  // 3".
  registry.AddCounter("x_total", "X.", {}).Add({}, 3);
  const Handler page = MetricsPage(registry);
  ResponseWriter w;
  page(w, Request{"GET", "/metrics", "HTTP/1.1", {}, "", false, "", {}});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(
      HeadersOf(w),
      (Headers{{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}}));
  EXPECT_EQ(w.body(), "# HELP x_total X.\n# TYPE x_total counter\nx_total 3\n");
}

TEST(RequestMetricsTest, CountsEveryRequestUnderTheRouteThatTookIt) {
  metrics::Registry registry;
  // /b appears twice, so that two routes have to share one route value, and the handler of /c
  // answers with 700, which lies outside the counted codes.
  auto router = std::make_shared<const Router>(std::vector<Route>{
      {"GET", "/a", Answer(200)},
      {"POST", "/b", Answer(201)},
      {"DELETE", "/b", Answer(500)},
      {"GET", "/c",
       [](ResponseWriter& w, const Request&) {
         std::this_thread::sleep_for(std::chrono::milliseconds(30));
         w.WriteHeader(700);
       }},
  });
  const Handler serve = WithRequestMetrics(router, registry);
  // The first five requests reach a handler. The other six are answered by the router: HEAD, BREW
  // and "get" on /a with 405, /nope with 404, //a with 301 and /%zz with 400.
  const std::pair<std::string, std::string> requests[] = {
      {"GET", "/a"},    {"GET", "/a?x=1"}, {"POST", "/b"},  {"DELETE", "/b"},
      {"GET", "/c"},    {"HEAD", "/a"},    {"BREW", "/a"},  {"get", "/a"},
      {"GET", "/nope"}, {"GET", "//a"},    {"GET", "/%zz"},
  };
  for (const auto& [method, target] : requests) {
    // A new writer for each request, since a used one would keep the status it sent first.
    ResponseWriter w;
    serve(w, Request{method, target, "HTTP/1.1", {}, "", false, "", {}});
  }

  const std::string text = registry.Write();
  // The brace in the prefix leaves out the HELP and TYPE lines. ElementsAre wants exactly these
  // lines in this order, so it also shows that series without a request are not written and that
  // lines follow the order of the label values, not that of the requests. BREW and "get" both fall
  // under method "other" with 405, which makes the last count 2.
  EXPECT_THAT(
      LinesStarting(text, "ticketfeed_http_requests_total{"),
      ElementsAre(
          R"(ticketfeed_http_requests_total{route="/a",method="GET",code="200"} 2)",
          R"(ticketfeed_http_requests_total{route="/b",method="POST",code="201"} 1)",
          R"(ticketfeed_http_requests_total{route="/b",method="DELETE",code="500"} 1)",
          R"(ticketfeed_http_requests_total{route="/c",method="GET",code="other"} 1)",
          R"(ticketfeed_http_requests_total{route="other",method="GET",code="301"} 1)",
          R"(ticketfeed_http_requests_total{route="other",method="GET",code="400"} 1)",
          R"(ticketfeed_http_requests_total{route="other",method="GET",code="404"} 1)",
          R"(ticketfeed_http_requests_total{route="other",method="HEAD",code="405"} 1)",
          R"(ticketfeed_http_requests_total{route="other",method="other",code="405"} 2)"));
  // The histogram is split by route only: POST and DELETE add up to 2 for /b, and the router's own
  // six answers come together under "other".
  EXPECT_THAT(
      LinesStarting(text, "ticketfeed_http_request_duration_seconds_count"),
      ElementsAre(
          R"(ticketfeed_http_request_duration_seconds_count{route="/a"} 2)",
          R"(ticketfeed_http_request_duration_seconds_count{route="/b"} 2)",
          R"(ticketfeed_http_request_duration_seconds_count{route="/c"} 1)",
          R"(ticketfeed_http_request_duration_seconds_count{route="other"} 6)"));
  // The time includes the handler's: /c sleeps 30 ms, past the 25 ms bound.
  EXPECT_THAT(text, HasSubstr("ticketfeed_http_request_duration_seconds_bucket{"
                              "route=\"/c\",le=\"0.025\"} 0\n"));
  // The first sample must follow the TYPE line directly.
  EXPECT_THAT(text, HasSubstr("# TYPE ticketfeed_http_requests_total counter\n"
                              "ticketfeed_http_requests_total{"));
}

}  // namespace
}  // namespace tf::http

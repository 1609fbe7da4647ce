// GET /metrics through the real binary: each scrape read by a real
// exposition parser (Debian's prometheus_client) and checked by promtool,
// and the counters following requests, cache lookups and upstream calls.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/harness.h"

namespace tf::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Prints each family as "# NAME TYPE" and each sample as
// NAME{LABEL="VALUE",...} VALUE, labels sorted by name, values as Python
// writes floats.
constexpr const char* kReader = R"(import sys
from prometheus_client.parser import text_string_to_metric_families
with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
for family in text_string_to_metric_families(text):
    print("#", family.name, family.type)
    for s in family.samples:
        labels = ",".join('%s="%s"' % (k, s.labels[k]) for k in sorted(s.labels))
        print("%s{%s} %r" % (s.name, labels, s.value))
)";

// Runs a service with its own database and simulated upstream, sends it requests and checks what
// its metrics page says about them. Each scrape is saved to a file that two outside programs read:
// one judges the format, the other prints plain lines that are split into a map of family types
// and a map of sample values. Tests then look samples up by the exact printed text, labels in
// sorted order. Because counters only grow, the traffic test takes a scrape on either side of its
// requests and compares the differences.
struct Scrape {
  std::map<std::string, std::string> types;  // family name -> type
  std::map<std::string, double> samples;

  // The value of a sample, 0 when absent (a series not counted yet).
  double operator[](const std::string& key) const {
    // A lookup with find leaves the map untouched, which a const method needs. A misspelt key also
    // reads as 0 here, so the tests use samples.at() or count() where a series has to exist.
    auto it = samples.find(key);
    return it == samples.end() ? 0 : it->second;
  }
};

// googletest builds a new fixture for each test, so every test starts with its own service and
// counters. The constructor body runs after all members are initialised, so the service has
// already been constructed when the directory is made.
class MetricsTest : public ::testing::Test {
 protected:
  MetricsTest() {
    // The process id keeps test programs running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() /
           ("tf_metrics_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // The temporary stream is closed at the end of this statement, so the script is fully on disk
    // before Python is started on it.
    std::ofstream(dir_ / "read.py") << kReader;
  }
  ~MetricsTest() override {
    std::error_code ec;
    // The overload taking an error code reports a failed removal without throwing; an exception
    // leaving a destructor would end the whole test program.
    fs::remove_all(dir_, ec);
  }

  // One GET /metrics, parsed and checked.
  Scrape Take() {
    // The checks below are EXPECT and not ASSERT because googletest's ASSERT macros return without
    // a value, which a function returning a Scrape can't do. A failed check therefore still goes
    // on to parse what there is.
    Scrape out;
    HttpReply reply = Send("GET", "/metrics");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Content-Type"),
              "text/plain; version=0.0.4; charset=utf-8");
    // Numbers start at 1 and go up with each scrape, so a later scrape in the same test doesn't
    // overwrite an earlier file.
    const fs::path file = dir_ / ("scrape" + std::to_string(++scrapes_));
    std::ofstream(file, std::ios::binary) << reply.body;

    // promtool reads the page from standard input, hence the shell. The path arrives as $0, the
    // first argument after the script text, so it needs no quoting inside the script, and exec
    // puts promtool in the shell's place so that the exit status is its own.
    Process promtool(
        {"bash", "-c", "exec promtool check metrics < \"$0\"", file.string()},
        dir_);
    EXPECT_EQ(promtool.Wait(), 0)
        << promtool.Stdout() << promtool.Stderr() << reply.body;

    // Debian's interpreter, which has Debian's prometheus_client.
    Process reader(
        {"/usr/bin/python3", (dir_ / "read.py").string(), file.string()}, dir_);
    EXPECT_EQ(reader.Wait(), 0) << reader.Stderr() << reply.body;
    std::istringstream lines(reader.Stdout());
    for (std::string line; std::getline(lines, line);) {
      // A family line such as "# process_open_fds gauge" splits into three words, and the second
      // and third become the entry in types. For a sample line only the first word matters here,
      // to tell it from a family line.
      std::istringstream words(line);
      std::string first, second, third;
      words >> first >> second >> third;
      if (first == "#") {
        out.types[second] = third;
      } else {
        // The split is at the last space because a label value may contain spaces while the number
        // can't. For example, "process_open_fds{} 9.0" becomes the key "process_open_fds{}" with
        // the value 9; the braces stay in the key even without labels.
        const std::size_t space = line.rfind(' ');
        out.samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
      }
    }
    return out;
  }

  // Everything but the secret is fixed, so the outcome depends on it alone: the tests expect 400
  // for "wrong" and 201 for "sim-secret". Both cases call the simulator once, which shows in the
  // upstream counters.
  HttpReply Register(const std::string& secret) {
    return Send("POST", "/v1/upstream",
                Urlencode({{"whmcs", "acme"},
                           {"endpoint", sim_.Endpoint()},
                           {"backend", "https://billing.example.com/admin"},
                           {"identifier", "sim-id"},
                           {"secret", secret}}),
                {"Content-Type: application/x-www-form-urlencoded"});
  }

  fs::path dir_;
  int scrapes_ = 0;
  // Read before service_ is initialised, as members are set up in the order they are declared.
  // That makes it a lower bound, in whole seconds, for the start of the service process.
  const double started_ = static_cast<double>(std::time(nullptr));
  Simulator sim_;  // three tickets awaiting a reply
  TestDatabase db_;
  // Must stay below db_, whose connection string goes into the configuration text. Members are
  // destroyed in reverse order, so the service also goes away before its database and simulator.
  Service service_{{"DBSTRING='" + db_.dbstring() + "'\n", {}, true}};
};

TEST_F(MetricsTest, FamiliesOfAFreshService) {
  const Scrape s = Take();
  // The parser drops "_total" from the names of counter families, while their samples keep it: the
  // family process_cpu_seconds has the sample process_cpu_seconds_total. The whole map is
  // compared, so a family added to the service has to be added here too.
  const std::map<std::string, std::string> types = {
      {"process_cpu_seconds", "counter"},
      {"process_max_fds", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_start_time_seconds", "gauge"},
      {"ticketfeed_build_info", "gauge"},
      {"ticketfeed_cache_lookups", "counter"},
      {"ticketfeed_db_pool_connections", "gauge"},
      {"ticketfeed_db_pool_max_connections", "gauge"},
      {"ticketfeed_feed_documents", "counter"},
      {"ticketfeed_http_request_duration_seconds", "histogram"},
      {"ticketfeed_http_requests", "counter"},
      {"ticketfeed_upstream_consecutive_failures", "gauge"},
      {"ticketfeed_upstream_last_success_timestamp_seconds", "gauge"},
      {"ticketfeed_upstream_request_duration_seconds", "histogram"},
      {"ticketfeed_upstream_requests", "counter"},
  };
  EXPECT_EQ(s.types, types);

  EXPECT_EQ(
      s.samples.at("ticketfeed_build_info{version=\"" TICKETFEED_VERSION "\"}"),
      1);
  EXPECT_GT(s.samples.at("process_resident_memory_bytes{}"), 1 << 20);
  // Standard streams, the listening socket and the descriptor the count
  // is read through at least.
  EXPECT_GE(s.samples.at("process_open_fds{}"), 4);
  const double cpu = s.samples.at("process_cpu_seconds_total{}");
  EXPECT_GT(cpu, 0);
  // CPU time can run ahead of the clock when several threads work at once, so the limit is the
  // elapsed time plus a minute.
  EXPECT_LE(cpu, static_cast<double>(std::time(nullptr)) - started_ + 60);
  EXPECT_GE(s.samples.at("process_max_fds{}"),
            s.samples.at("process_open_fds{}"));
  // The default: the larger of 4 and the CPU count.
  EXPECT_GE(s.samples.at("ticketfeed_db_pool_max_connections{}"), 4);
  const double start = s.samples.at("process_start_time_seconds{}");
  EXPECT_GE(start, started_ - 60);
  EXPECT_LE(start, static_cast<double>(std::time(nullptr)) + 60);
  // Only the presence of the series is checked, as the number of idle connections at this point is
  // not fixed.
  EXPECT_EQ(s.samples.count("ticketfeed_db_pool_connections{state=\"idle\"}"),
            1u);
  EXPECT_EQ(s["ticketfeed_db_pool_connections{state=\"in_use\"}"], 0);

  // Nothing counted yet, and every series of the small tables is there.
  for (const char* action : {"GetTickets", "GetTicket"}) {
    for (const char* outcome : {"ok", "error"}) {
      const std::string key =
          std::string("ticketfeed_upstream_requests_total{action=\"") + action +
          "\",outcome=\"" + outcome + "\"}";
      SCOPED_TRACE(key);
      // at() throws when the key is missing, which fails the test, so a series that is absent
      // can't pass for one that is 0.
      EXPECT_EQ(s.samples.at(key), 0);
    }
  }
  for (const char* table : {"requestlog", "ticketlog"}) {
    for (const char* result : {"fresh", "stale", "miss"}) {
      const std::string key =
          std::string("ticketfeed_cache_lookups_total{result=\"") + result +
          "\",table=\"" + table + "\"}";
      SCOPED_TRACE(key);
      EXPECT_EQ(s.samples.at(key), 0);
    }
  }
  // The routes' histograms are there from the start.
  for (const char* route : {"/v1/tickets", "/v1/upstream", "/livez", "/readyz",
                            "/metrics", "other"}) {
    SCOPED_TRACE(route);
    // The +Inf bucket takes in every observation, so 0 means the route has none yet. That holds
    // for /metrics as well, since a scrape is counted only after its own page is written.
    EXPECT_EQ(
        s.samples.at(
            std::string("ticketfeed_http_request_duration_seconds_bucket{le=\"+"
                        "Inf\",route=\"") +
            route + "\"}"),
        0);
  }
}

// Which installation is down, per registered upstream: neither the trial
// nor a name that is not registered makes a series, and removal drops them.
TEST_F(MetricsTest, UpstreamHealthPerRegisteredUpstream) {
  // The keys come out of a std::map and so in sorted order, which lets the checks below name them
  // in a fixed sequence.
  const auto upstream_series = [](const Scrape& s) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : s.samples) {
      if (key.find("whmcs=") != std::string::npos) keys.push_back(key);
    }
    return keys;
  };
  ASSERT_EQ(Register("wrong").status, 400);
  ASSERT_EQ(Register("sim-secret").status, 201);
  // Held by pointer so that the test can destroy this installation midway while its upstream stays
  // registered.
  auto other = std::make_unique<Simulator>();
  ASSERT_EQ(RegisterUpstream("gone", other->Endpoint()).status, 201);
  ASSERT_EQ(Send("GET", "/v1/tickets?whmcs=nobody").status, 400);
  EXPECT_THAT(upstream_series(Take()), ::testing::IsEmpty());

  const double before = static_cast<double>(std::time(nullptr));
  ASSERT_EQ(Send("GET", "/v1/tickets?whmcs=acme").status, 200);
  const double after = static_cast<double>(std::time(nullptr));
  // Its installation stops answering: every list call fails.
  other.reset();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Send("GET", "/v1/tickets?whmcs=gone").status, 500);
  }
  const Scrape s = Take();
  // Three series and not four: "gone" has never answered a feed, so it has no time of last
  // success. Its successful trial at registration doesn't count as one.
  EXPECT_THAT(upstream_series(s),
              ::testing::ElementsAre(
                  "ticketfeed_upstream_consecutive_failures{whmcs=\"acme\"}",
                  "ticketfeed_upstream_consecutive_failures{whmcs=\"gone\"}",
                  "ticketfeed_upstream_last_success_timestamp_seconds{whmcs="
                  "\"acme\"}"));
  EXPECT_EQ(s["ticketfeed_upstream_consecutive_failures{whmcs=\"acme\"}"], 0);
  EXPECT_EQ(s["ticketfeed_upstream_consecutive_failures{whmcs=\"gone\"}"], 2);
  const double last = s.samples.at(
      "ticketfeed_upstream_last_success_timestamp_seconds{whmcs=\"acme\"}");
  EXPECT_GE(last, before);
  // std::time drops fractions. A success at 100.7 could be followed by an after of 100, so one
  // second is added.
  EXPECT_LE(last, after + 1);

  ASSERT_EQ(Send("DELETE", "/v1/upstream?whmcs=gone").status, 200);
  EXPECT_THAT(upstream_series(Take()),
              ::testing::ElementsAre(
                  "ticketfeed_upstream_consecutive_failures{whmcs=\"acme\"}",
                  "ticketfeed_upstream_last_success_timestamp_seconds{whmcs="
                  "\"acme\"}"));
}

TEST_F(MetricsTest, CountersFollowRequestsLookupsAndCalls) {
  // The baseline is subtracted from the second scrape, so the expected numbers cover only what
  // happens in between.
  const Scrape before = Take();

  ASSERT_EQ(Register("wrong").status, 400);
  ASSERT_EQ(Register("sim-secret").status, 201);
  // A miss, then fresh rows, then the document kept from the second.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(Send("GET", "/v1/tickets?whmcs=acme").status, 200);
  }
  // The list cache skipped: the ticket rows are still looked up.
  ASSERT_EQ(Send("GET", "/v1/tickets?whmcs=acme&disallowcache=1").status, 200);
  ASSERT_EQ(Send("GET", "/v1/tickets?whmcs=nobody").status, 400);
  ASSERT_EQ(Send("GET", "/livez").status, 200);
  ASSERT_EQ(Send("GET", "/nope").status, 404);
  ASSERT_EQ(Send("GET", "/v1//tickets").status, 301);
  ASSERT_EQ(Send("POST", "/metrics").status, 405);
  ASSERT_EQ(Send("HEAD", "/livez").status, 405);
  ASSERT_EQ(Send("BREW", "/livez").status, 405);

  const Scrape after = Take();
  // A series missing from the first scrape reads as 0 there, so one that first appears in the
  // second counts in full.
  auto moved = [&](const std::string& key) { return after[key] - before[key]; };
  // With three tickets, the first feed misses the list row and three ticket rows and fetches them
  // all. The second finds the list and three tickets fresh, the third finds the list fresh and
  // reuses the document, and the uncached one fetches the list but finds three tickets fresh. That
  // gives 1 list miss, 2 fresh lists, 3 ticket misses, 3 + 3 = 6 fresh tickets, 3 rendered
  // documents and 1 reused. The route "other" collects the 404, the 301 and three 405s, 5 in all.
  struct Case {
    std::string key;
    double moved;
  } cases[] = {
      // Registration's trial call, the first feed and the uncached one.
      {R"(ticketfeed_upstream_requests_total{action="GetTickets",outcome="ok"})",
       3},
      {R"(ticketfeed_upstream_requests_total{action="GetTickets",outcome="error"})",
       1},
      {R"(ticketfeed_upstream_requests_total{action="GetTicket",outcome="ok"})",
       3},
      {R"(ticketfeed_upstream_requests_total{action="GetTicket",outcome="error"})",
       0},
      {R"(ticketfeed_upstream_request_duration_seconds_count{action="GetTickets"})",
       4},
      {R"(ticketfeed_upstream_request_duration_seconds_count{action="GetTicket"})",
       3},
      {R"(ticketfeed_cache_lookups_total{result="miss",table="requestlog"})",
       1},
      {R"(ticketfeed_cache_lookups_total{result="fresh",table="requestlog"})",
       2},
      {R"(ticketfeed_cache_lookups_total{result="stale",table="requestlog"})",
       0},
      {R"(ticketfeed_cache_lookups_total{result="miss",table="ticketlog"})", 3},
      {R"(ticketfeed_cache_lookups_total{result="fresh",table="ticketlog"})",
       6},
      {R"(ticketfeed_cache_lookups_total{result="stale",table="ticketlog"})",
       0},
      {R"(ticketfeed_feed_documents_total{source="rendered"})", 3},
      {R"(ticketfeed_feed_documents_total{source="reused"})", 1},
      {R"(ticketfeed_http_requests_total{code="400",method="POST",route="/v1/upstream"})",
       1},
      {R"(ticketfeed_http_requests_total{code="201",method="POST",route="/v1/upstream"})",
       1},
      {R"(ticketfeed_http_requests_total{code="200",method="GET",route="/v1/tickets"})",
       4},
      {R"(ticketfeed_http_requests_total{code="400",method="GET",route="/v1/tickets"})",
       1},
      {R"(ticketfeed_http_requests_total{code="200",method="GET",route="/livez"})",
       1},
      // The scrape before counts once it is written.
      {R"(ticketfeed_http_requests_total{code="200",method="GET",route="/metrics"})",
       1},
      {R"(ticketfeed_http_requests_total{code="404",method="GET",route="other"})",
       1},
      {R"(ticketfeed_http_requests_total{code="301",method="GET",route="other"})",
       1},
      {R"(ticketfeed_http_requests_total{code="405",method="POST",route="other"})",
       1},
      {R"(ticketfeed_http_requests_total{code="405",method="HEAD",route="other"})",
       1},
      {R"(ticketfeed_http_requests_total{code="405",method="other",route="other"})",
       1},
      {R"(ticketfeed_http_request_duration_seconds_count{route="/v1/tickets"})",
       5},
      {R"(ticketfeed_http_request_duration_seconds_count{route="other"})", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(moved(c.key), c.moved);
  }

  // Each histogram is whole: buckets never fall, and +Inf is the count.
  const std::string feed = "ticketfeed_http_request_duration_seconds";
  // Buckets are cumulative. If four of five requests took under 0.005 s and one took 0.02 s, they
  // would read 4, 4, 5 and stay at 5 up to +Inf. After the loop this variable holds the +Inf
  // bucket, ready to be compared with the count.
  double last = 0;
  for (const char* le : {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5",
                         "1", "2.5", "5", "10", "30", "60", "+Inf"}) {
    const std::string key =
        feed + "_bucket{le=\"" + le + "\",route=\"/v1/tickets\"}";
    SCOPED_TRACE(key);
    // Presence is asserted first, because a missing bucket would otherwise read as 0.
    ASSERT_EQ(after.samples.count(key), 1u);
    EXPECT_GE(after[key], last);
    last = after[key];
  }
  EXPECT_EQ(last, after[feed + "_count{route=\"/v1/tickets\"}"]);
  EXPECT_GT(after[feed + "_sum{route=\"/v1/tickets\"}"], 0);

  // The feeds left their connections in the pool; none is lent during a
  // scrape, which needs none.
  EXPECT_GE(after["ticketfeed_db_pool_connections{state=\"idle\"}"], 1);
  EXPECT_EQ(after["ticketfeed_db_pool_connections{state=\"in_use\"}"], 0);

  // Scrapes are logged like any request.
  EXPECT_THAT(service_.Stdout(), HasSubstr("\"GET /metrics HTTP/1.1\" 200 "));
}

}  // namespace
}  // namespace tf::testing

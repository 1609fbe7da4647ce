/*
 * Checks the metrics registry mostly through the text it writes: a test makes families, counts
 * into them, then compares the output of Write, or a fragment of it, with literal text. The rest
 * covers the pieces beneath that text, namely cell numbering, escaping, number formatting and the
 * reading of the process's own figures. Most tests build a registry of their own and can expect
 * exact totals. Tests on Default() share its counts with the whole process, so they compare
 * against values read beforehand or leave the number out of the match.
 */
#include "util/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace tf::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The families are added out of name order and the whole output is compared, so the sorting, the
// two comment lines per family and the order of the series are all pinned at once.
TEST(RegistryTest, WritesEveryFamilyByNameInTheTextFormat) {
  Registry r;
  Counter& requests =
      r.AddCounter("app_requests_total", "Requests served.",
                   {{"route", {"/a", "/b"}}, {"code", {"200", "404"}}});
  Counter& sparse = r.AddCounter("app_sparse_total", "Only the series counted.",
                                 {{"kind", {"x", "y", "z"}}}, Series::kCounted);
  // Two bounds give three buckets per route, because +Inf is implied after the last one.
  Histogram& took = r.AddHistogram("app_seconds", "Time taken.",
                                   {{"route", {"/a", "/b"}}}, {0.5, 1});
  r.AddHistogram("app_wait_seconds", "Unlabelled, never observed.", {}, {2});
  // The help text holds a backslash and a line feed, the two characters escaped there; the first
  // sample's note adds a double quote, which is escaped in label values only.
  r.AddGauge("app_build_info", "Back\\slash and\nline feed.",
             {"version", "note"}, [] {
               return std::vector<GaugeSample>{
                   {{"1.2", "a\"b\\c\nd"}, 1},
                   {{"left out: one value for two labels"}, 2}};
             });
  r.AddGauge("app_up", "No labels.", {}, [] {
    return std::vector<GaugeSample>{{{}, 0.25}};
  });
  r.AddCounter("app_zero_total", "Sparse and never counted.", {{"k", {"v"}}},
               Series::kCounted);

  // Indexes follow the order of the labels: route 0 is "/a" and code 1 is "404", which is cell 0 *
  // 2 + 1 = 1 of four.
  requests.Add({0, 1});
  requests.Add({1, 0}, 3);
  requests.Add({2, 0});  // no such route: counts nowhere
  requests.Add({0});     // too few indexes: counts nowhere
  sparse.Add({2});
  took.Observe({0}, 0.5);  // on a bound: in that bucket
  // The first bound not below 0.75 is 1, so this lands in the second bucket.
  took.Observe({0}, 0.75);
  took.Observe({0}, 7);  // above every bound: +Inf only
  took.Observe({1}, 0.125);

  // Buckets are written cumulatively: route "/a" has one value in each of its three buckets, which
  // reads 1, 2, 3, and the last equals the count. Its sum is 0.5 + 0.75 + 7 = 8.25. The unobserved
  // histogram still gets all its lines at 0, while the kCounted families show only series that
  // were counted. In the raw string a backslash stands for itself, so the escapes appear just as
  // they are written out.
  EXPECT_EQ(r.Write(), R"(# HELP app_build_info Back\\slash and\nline feed.
# TYPE app_build_info gauge
app_build_info{version="1.2",note="a\"b\\c\nd"} 1
# HELP app_requests_total Requests served.
# TYPE app_requests_total counter
app_requests_total{route="/a",code="200"} 0
app_requests_total{route="/a",code="404"} 1
app_requests_total{route="/b",code="200"} 3
app_requests_total{route="/b",code="404"} 0
# HELP app_seconds Time taken.
# TYPE app_seconds histogram
app_seconds_bucket{route="/a",le="0.5"} 1
app_seconds_bucket{route="/a",le="1"} 2
app_seconds_bucket{route="/a",le="+Inf"} 3
app_seconds_sum{route="/a"} 8.25
app_seconds_count{route="/a"} 3
app_seconds_bucket{route="/b",le="0.5"} 1
app_seconds_bucket{route="/b",le="1"} 1
app_seconds_bucket{route="/b",le="+Inf"} 1
app_seconds_sum{route="/b"} 0.125
app_seconds_count{route="/b"} 1
# HELP app_sparse_total Only the series counted.
# TYPE app_sparse_total counter
app_sparse_total{kind="z"} 1
# HELP app_up No labels.
# TYPE app_up gauge
app_up 0.25
# HELP app_wait_seconds Unlabelled, never observed.
# TYPE app_wait_seconds histogram
app_wait_seconds_bucket{le="2"} 0
app_wait_seconds_bucket{le="+Inf"} 0
app_wait_seconds_sum 0
app_wait_seconds_count 0
# HELP app_zero_total Sparse and never counted.
# TYPE app_zero_total counter
)");
  EXPECT_EQ(requests.Value({1, 0}), 3u);
  // Reading a series that does not exist gives 0, in line with the Add above that was dropped.
  EXPECT_EQ(requests.Value({2, 0}), 0u);
  EXPECT_EQ(took.Count({0}), 3u);
  // The observed values are exact in binary, so the sum can be compared for equality.
  EXPECT_EQ(took.Sum({0}), 8.25);
}

TEST(RegistryTest, CountersKeepEveryBitOfA64BitCount) {
  Registry r;
  Counter& c = r.AddCounter("big_total", "Big.", {});
  // This is 9007199254740993. A double would round it to 9007199254740992, so the count has to be
  // written as an integer and not by way of FormatNumber.
  const std::uint64_t big = (std::uint64_t{1} << 53) + 1;  // no exact double
  c.Add({}, big);
  EXPECT_EQ(c.Value({}), big);
  // The leading line feed ties the match to the start of a sample line.
  EXPECT_THAT(r.Write(), HasSubstr("\nbig_total 9007199254740993\n"));
}

TEST(RegistryTest, NaNIsCountedInTheInfBucketOnly) {
  Registry r;
  Histogram& h = r.AddHistogram("h", "H.", {}, {1});
  // Comparisons with NaN are false, so no bound counts as >= it and it falls through to +Inf. The
  // count still rises to 1, but adding NaN turns the sum into NaN.
  h.Observe({}, std::numeric_limits<double>::quiet_NaN());
  EXPECT_THAT(r.Write(), HasSubstr("h_bucket{le=\"1\"} 0\n"
                                   "h_bucket{le=\"+Inf\"} 1\n"
                                   "h_sum NaN\n"
                                   "h_count 1\n"));
}

TEST(RegistryTest, CountsFromManyThreadsAtOnceAreAllKept) {
  Registry r;
  Counter& c = r.AddCounter("c_total", "C.", {{"k", {"a", "b"}}});
  Histogram& h = r.AddHistogram("h", "H.", {{"k", {"a", "b"}}}, {1});
  constexpr int kThreads = 4;
  constexpr int kEach = 50'000;
  {
    // The inner block ends the life of the jthreads, whose destructors join, so the totals below
    // are read after the last add.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        // Threads 0 and 2 share series "a", 1 and 3 share "b", so two threads contend for each
        // cell and a lost update would show.
        const std::size_t k = static_cast<std::size_t>(t % 2);
        for (int i = 0; i < kEach; ++i) {
          c.Add({k});
          h.Observe({k}, 0.5);
        }
      });
    }
  }
  EXPECT_EQ(c.Value({0}) + c.Value({1}), std::uint64_t{kThreads * kEach});
  // Two threads of 50,000 adds each make 100,000 per series.
  EXPECT_EQ(c.Value({0}), std::uint64_t{kThreads / 2 * kEach});
  EXPECT_EQ(h.Count({1}), std::uint64_t{kThreads / 2 * kEach});
  // Multiples of 0.5 of this size add up exactly in a double, so the sum is 50,000 whatever order
  // the threads add in.
  EXPECT_EQ(h.Sum({1}), kThreads / 2 * kEach * 0.5);
}

TEST(RegistryTest, CounterReadersAreWrittenAsCounters) {
  Registry registry;
  // The second sample has no value for the label "k" and is left out of the output.
  registry.AddCounterReader("kept_seconds_total", "Kept elsewhere.", {"k"}, [] {
    return std::vector<GaugeSample>{{{"a"}, 1.5}, {{}, 9}};
  });
  EXPECT_EQ(registry.Write(),
            "# HELP kept_seconds_total Kept elsewhere.\n"
            "# TYPE kept_seconds_total counter\n"
            "kept_seconds_total{k=\"a\"} 1.5\n");
}

TEST(UpstreamHealthTest, FailuresSinceTheLastSuccessAndTheLastList) {
  Registry registry;
  UpstreamHealth health(registry);
  // With no upstream known, both families consist of their comment lines alone; the same text is
  // expected again once the names are forgotten.
  const std::string empty =
      "# HELP ticketfeed_upstream_consecutive_failures Failed calls to an "
      "upstream since its last successful one.\n"
      "# TYPE ticketfeed_upstream_consecutive_failures gauge\n"
      "# HELP ticketfeed_upstream_last_success_timestamp_seconds Unix time "
      "of the last successful ticket list of an upstream.\n"
      "# TYPE ticketfeed_upstream_last_success_timestamp_seconds gauge\n";
  EXPECT_EQ(registry.Write(), empty);

  // Upstream "a" succeeds at 100 and then fails twice, by a detail call and by a list, giving 2
  // failures and a timestamp still at 100. Upstream "b" has only failed, so it has a failure count
  // but no timestamp series.
  health.CountCall("a", /*list=*/true, /*ok=*/true, 100);
  health.CountCall("a", /*list=*/false, /*ok=*/false, 101);
  health.CountCall("a", /*list=*/true, /*ok=*/false, 102);
  health.CountCall("b", /*list=*/false, /*ok=*/false, 103);
  EXPECT_THAT(registry.Write(),
              ::testing::AllOf(
                  HasSubstr("ticketfeed_upstream_consecutive_failures{whmcs="
                            "\"a\"} 2\n"
                            "ticketfeed_upstream_consecutive_failures{whmcs="
                            "\"b\"} 1\n"),
                  HasSubstr("ticketfeed_upstream_last_success_timestamp_"
                            "seconds{whmcs=\"a\"} 100\n"),
                  Not(HasSubstr("seconds{whmcs=\"b\"}"))));

  // A successful detail call ends the run of failures but is no list.
  health.CountCall("a", /*list=*/false, /*ok=*/true, 104);
  EXPECT_THAT(registry.Write(),
              ::testing::AllOf(HasSubstr("failures{whmcs=\"a\"} 0\n"),
                               HasSubstr("seconds{whmcs=\"a\"} 100\n")));
  health.CountCall("a", /*list=*/true, /*ok=*/true, 105);
  EXPECT_THAT(registry.Write(), HasSubstr("seconds{whmcs=\"a\"} 105\n"));

  health.Forget("a");
  health.Forget("b");
  // Forgetting a name that was not counted has no effect.
  health.Forget("never");
  EXPECT_EQ(registry.Write(), empty);
}

TEST(ShapeTest, CellsAndTheSeriesTheyName) {
  // The first label varies slowest, so a step in "a" is worth 3 cells and a step in "b" 1: {1, 2}
  // is 1 * 3 + 2 = 5.
  const Shape shape({{"a", {"x", "y"}}, {"b", {"1", "2", "3"}}});
  EXPECT_EQ(shape.cells(), 6u);
  struct Case {
    std::vector<std::size_t> at;
    std::optional<std::size_t> cell;
    std::string pairs;
  } cases[] = {
      {{0, 0}, 0, "{a=\"x\",b=\"1\"}"}, {{0, 2}, 2, "{a=\"x\",b=\"3\"}"},
      {{1, 0}, 3, "{a=\"y\",b=\"1\"}"}, {{1, 2}, 5, "{a=\"y\",b=\"3\"}"},
      {{2, 0}, std::nullopt, ""},       {{0, 3}, std::nullopt, ""},
      {{0}, std::nullopt, ""},          {{0, 0, 0}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.at));
    std::optional<std::size_t> cell;
    // Shape::Cell takes an initializer_list, whose length is fixed where it is written, so each
    // length needs its own call. The default branch reads three indexes; a case with none, or with
    // more than three, would need a branch of its own.
    switch (c.at.size()) {
      case 1:
        cell = shape.Cell({c.at[0]});
        break;
      case 2:
        cell = shape.Cell({c.at[0], c.at[1]});
        break;
      default:
        cell = shape.Cell({c.at[0], c.at[1], c.at[2]});
    }
    EXPECT_EQ(cell, c.cell);
    if (cell) {
      EXPECT_EQ(shape.Pairs(*cell), c.pairs);
    }
  }
  // Cell 4 is 1 * 3 + 1, so "y" and "2"; the extra pair comes after the family's own labels.
  EXPECT_EQ(shape.Pairs(4, "le=\"1\""), "{a=\"y\",b=\"2\",le=\"1\"}");
  // A shape without labels still has one cell, and its braces disappear unless there is an extra
  // pair to hold.
  EXPECT_EQ(Shape({}).Pairs(0), "");
  EXPECT_EQ(Shape({}).Pairs(0, "le=\"1\""), "{le=\"1\"}");
}

TEST(TextTest, Escapes) {
  // The two escapings differ only in the double quote, which help text keeps as it is. Tabs,
  // carriage returns and UTF-8 bytes pass through both unchanged.
  struct Case {
    std::string in, label, help;
  } cases[] = {
      {"plain /v1/tickets", "plain /v1/tickets", "plain /v1/tickets"},
      {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"a\\b", "a\\\\b", "a\\\\b"},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"tab\tand CR\r", "tab\tand CR\r", "tab\tand CR\r"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeLabelValue(c.in), c.label);
    EXPECT_EQ(EscapeHelp(c.in), c.help);
  }
}

TEST(TextTest, Numbers) {
  // The sum 0.1 + 0.2 is not the double nearest 0.3, so it needs 17 digits to read back as the
  // same value.
  struct Case {
    double value;
    std::string text;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.005, "0.005"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {123456789012, "123456789012"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatNumber(c.value), c.text);
  }
}

TEST(ProcessStatsTest, ReadsThisProcess) {
  const ProcessStats before = ReadProcessStats();
  ASSERT_TRUE(before.open_fds.has_value());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Taken while both ends of the pipe are open, so the count must be exactly 2 above the first
  // reading.
  const ProcessStats during = ReadProcessStats();
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(during.open_fds.has_value());
  EXPECT_EQ(*during.open_fds, *before.open_fds + 2);

  ASSERT_TRUE(before.resident_memory_bytes.has_value());
  // Only a rough floor of 1 MiB is expected, as the real figure depends on the build and the
  // machine.
  EXPECT_GT(*before.resident_memory_bytes, 1 << 20);
  // This test process started moments ago.
  ASSERT_TRUE(before.start_time_seconds.has_value());
  const auto now = static_cast<double>(std::time(nullptr));
  // std::time gives whole seconds, so a second of slack is allowed for rounding.
  EXPECT_LE(*before.start_time_seconds, now + 1);
  EXPECT_GE(*before.start_time_seconds, now - 3600);

  Registry r;
  AddProcessMetrics(r);
  const std::string text = r.Write();
  // Each text joins a TYPE line to the start of its sample, so it matches only if a value was
  // read; the value itself varies and is left out.
  for (const char* line : {"# TYPE process_open_fds gauge\nprocess_open_fds ",
                           "# TYPE process_resident_memory_bytes gauge\n"
                           "process_resident_memory_bytes ",
                           "# TYPE process_start_time_seconds gauge\n"
                           "process_start_time_seconds "}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
}

TEST(DefaultRegistryTest, HoldsTheServiceFamiliesFromTheStart) {
  const std::string text = Default().Write();
  // The sample texts stop after the space before the number, since other tests in this process may
  // already have counted on the same registry.
  for (const char* line : {
           "# TYPE ticketfeed_upstream_requests_total counter\n",
           "ticketfeed_upstream_requests_total{action=\"GetTicket\","
           "outcome=\"error\"} ",
           "# TYPE ticketfeed_upstream_request_duration_seconds histogram\n",
           "ticketfeed_upstream_request_duration_seconds_bucket{action="
           "\"GetTickets\",le=\"60\"} ",
           "ticketfeed_cache_lookups_total{table=\"ticketlog\","
           "result=\"stale\"} ",
           "ticketfeed_feed_documents_total{source=\"rendered\"} ",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
}

TEST(DefaultRegistryTest, CountingFunctionsMoveTheirSeries) {
  // The process's counts may already be above 0, so the checks are on how far they move.
  const std::uint64_t ok = UpstreamCalls("GetTicket", true);
  const std::uint64_t failed = UpstreamCalls("GetTicket", false);
  CountUpstreamCall("GetTicket", false, 0.25);
  CountUpstreamCall("AddClient", true, 0.25);  // not an action we count
  EXPECT_EQ(UpstreamCalls("GetTicket", true), ok);
  EXPECT_EQ(UpstreamCalls("GetTicket", false), failed + 1);
  EXPECT_EQ(UpstreamCalls("AddClient", true), 0u);

  const std::uint64_t stale =
      CacheLookups(CacheTable::kTicketLog, CacheResult::kStale);
  // A different table and result is watched as well, to show that the lookup moves its own cell
  // and not a neighbour.
  const std::uint64_t fresh =
      CacheLookups(CacheTable::kRequestLog, CacheResult::kFresh);
  CountCacheLookup(CacheTable::kTicketLog, CacheResult::kStale);
  EXPECT_EQ(CacheLookups(CacheTable::kTicketLog, CacheResult::kStale),
            stale + 1);
  EXPECT_EQ(CacheLookups(CacheTable::kRequestLog, CacheResult::kFresh), fresh);

  const std::uint64_t reused = FeedDocuments(FeedSource::kReused);
  CountFeedDocument(FeedSource::kReused);
  EXPECT_EQ(FeedDocuments(FeedSource::kReused), reused + 1);
  // The closing line feed makes the whole number match and not just its first digits.
  EXPECT_THAT(Default().Write(),
              HasSubstr("ticketfeed_feed_documents_total{source=\"reused\"} " +
                        std::to_string(reused + 1) + "\n"));
}

// Instruments made on a registry of their own count there alone: the
// process's series stay where they were.
TEST(InstrumentsTest, CountOnTheirOwnRegistry) {
  // These are read before anything is counted and compared again at the end.
  const std::uint64_t process_misses =
      CacheLookups(CacheTable::kRequestLog, CacheResult::kMiss);
  const std::uint64_t process_rendered = FeedDocuments(FeedSource::kRendered);
  const std::uint64_t process_calls = UpstreamCalls("GetTickets", true);
  Registry registry;
  Instruments instruments(registry);
  instruments.CountCacheLookup(CacheTable::kRequestLog, CacheResult::kMiss);
  instruments.CountCacheLookup(CacheTable::kRequestLog, CacheResult::kMiss);
  instruments.CountFeedDocument(FeedSource::kRendered);
  // At 0.3 seconds the call falls within the 0.5 bucket, whose cumulative count must then be 1.
  instruments.CountUpstreamCall("GetTickets", true, 0.3);
  EXPECT_EQ(
      instruments.CacheLookups(CacheTable::kRequestLog, CacheResult::kMiss),
      2u);
  EXPECT_EQ(instruments.FeedDocuments(FeedSource::kRendered), 1u);
  EXPECT_EQ(instruments.UpstreamCalls("GetTickets", true), 1u);
  const std::string text = registry.Write();
  // The stale series at 0 shows that series not yet counted are written too.
  for (const char* line : {
           "ticketfeed_cache_lookups_total{table=\"requestlog\","
           "result=\"miss\"} 2\n",
           "ticketfeed_cache_lookups_total{table=\"ticketlog\","
           "result=\"stale\"} 0\n",
           "ticketfeed_feed_documents_total{source=\"rendered\"} 1\n",
           "ticketfeed_upstream_requests_total{action=\"GetTickets\","
           "outcome=\"ok\"} 1\n",
           "ticketfeed_upstream_request_duration_seconds_bucket{action="
           "\"GetTickets\",le=\"0.5\"} 1\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  EXPECT_EQ(CacheLookups(CacheTable::kRequestLog, CacheResult::kMiss),
            process_misses);
  EXPECT_EQ(FeedDocuments(FeedSource::kRendered), process_rendered);
  EXPECT_EQ(UpstreamCalls("GetTickets", true), process_calls);
}

}  // namespace
}  // namespace tf::metrics

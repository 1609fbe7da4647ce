#pragma once

// Counters, histograms and gauges kept in memory for scraping, and their
// text in the Prometheus exposition format, version 0.0.4.
//
// A family's labels and every value each label may take are fixed when the
// family is made, so a family is a table with one atomic cell per
// combination of label values: counting is an index computation and a
// relaxed atomic add, with no lock and no allocation. Only making families
// and writing them take the registry's mutex.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/cache_table.h"

namespace tf::metrics {

// One label of a family and the values it may take, in the order written.
struct Label {
  std::string name;
  std::vector<std::string> values;
};

// A series of a family: one index into each label's values, in the order
// of the family's labels ({} for a family without labels).
using At = std::initializer_list<std::size_t>;

// The cells of a family: one per combination of label values, the first
// label varying slowest.
class Shape {
 public:
  explicit Shape(std::vector<Label> labels);

  // The cell of `at`, or nullopt when `at` has the wrong length or an index
  // past its label's values.
  std::optional<std::size_t> Cell(At at) const noexcept;
  std::size_t cells() const { return cells_; }
  const std::vector<Label>& labels() const { return labels_; }
  // The label pairs of `cell` followed by `extra` (an already written pair
  // such as le="0.5"), in braces; "" when there are none.
  std::string Pairs(std::size_t cell, std::string_view extra = "") const;

 private:
  std::vector<Label> labels_;
  std::vector<std::size_t> strides_;
  std::size_t cells_ = 1;
};

// Which series of a counter family are written.
enum class Series {
  kEvery,    // every combination, 0 until counted
  kCounted,  // only those counted at least once (for wide tables)
};

// A family of monotonic counters.
class Counter {
 public:
  // Adds `n` to the series `at`; an `at` that names no series (see
  // Shape::Cell) counts nowhere. Safe from any thread.
  void Add(At at, std::uint64_t n = 1) noexcept;
  std::uint64_t Value(At at) const noexcept;  // 0 for no series

 private:
  friend class Registry;
  Counter(std::vector<Label> labels, Series series);

  Shape shape_;
  Series series_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> cells_;
};

// A family of histograms with fixed bucket bounds.
class Histogram {
 public:
  // Counts `value` in the first bucket whose upper bound is >= value (the
  // +Inf bucket when none is) and adds it to the sum of the series `at`; an
  // `at` that names no series counts nowhere. Safe from any thread.
  void Observe(At at, double value) noexcept;
  std::uint64_t Count(At at) const noexcept;  // 0 for no series
  double Sum(At at) const noexcept;

 private:
  friend class Registry;
  Histogram(std::vector<Label> labels, std::vector<double> bounds);

  Shape shape_;
  std::vector<double> bounds_;  // increasing; +Inf implied after them
  // Per cell, bounds_.size() + 1 counts of the values in each bucket alone
  // (the +Inf bucket last); the exposition's cumulative counts are summed
  // when written.
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;
  std::unique_ptr<std::atomic<double>[]> sums_;
};

// One sample of a gauge family: a value per label name, in order.
struct GaugeSample {
  std::vector<std::string> label_values;
  double value = 0;
};

// Gives the samples of a gauge family; called whenever the registry is
// written, from the writing thread.
using GaugeReader = std::function<std::vector<GaugeSample>()>;

// The families to be written. Thread-safe; families live as long as the
// registry.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Each Add* makes one family. REQUIRES: `name` and the label names are
  // valid names of the format ([a-zA-Z_:][a-zA-Z0-9_:]*, labels without
  // ':', none "le" and none starting "__"), no family of the registry has
  // that name, and histogram bounds are finite and increasing.
  Counter& AddCounter(std::string name, std::string help,
                      std::vector<Label> labels,
                      Series series = Series::kEvery);
  Histogram& AddHistogram(std::string name, std::string help,
                          std::vector<Label> labels,
                          std::vector<double> bounds);
  // A gauge family whose samples `read` gives when the registry is written;
  // a sample whose label values do not match `label_names` in number is
  // left out.
  void AddGauge(std::string name, std::string help,
                std::vector<std::string> label_names, GaugeReader read);
  // As AddGauge, for a counter that is kept elsewhere (the kernel's count of
  // CPU time) and read at each write.
  void AddCounterReader(std::string name, std::string help,
                        std::vector<std::string> label_names, GaugeReader read);

  // Every family in the text format 0.0.4, by name: "# HELP" and "# TYPE"
  // lines, then its samples. Counter and gauge families without a sample
  // still get their two comment lines.
  std::string Write() const;

 private:
  // A family whose samples `read` gives, as a gauge or as a counter.
  void AddReader(std::string name, std::string help,
                 std::vector<std::string> label_names, GaugeReader read,
                 bool counter);
  struct Family;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Family>> families_;
};

// Text of the format: a label value with '\\', '"' and line feeds escaped;
// help with '\\' and line feeds escaped; a number as the shortest decimal
// that reads back as it, "+Inf", "-Inf" or "NaN".
std::string EscapeLabelValue(std::string_view value);
std::string EscapeHelp(std::string_view help);
std::string FormatNumber(double value);

// Bucket bounds in seconds for request and call durations: 5 ms to 60 s.
std::vector<double> DurationBounds();

// This process as /proc/self shows it; a field that could not be read is
// nullopt.
struct ProcessStats {
  std::optional<double> resident_memory_bytes;
  // Open file descriptors, the one used for counting them left out.
  std::optional<double> open_fds;
  std::optional<double> start_time_seconds;  // Unix time
};
ProcessStats ReadProcessStats();

// Adds process_cpu_seconds_total, process_resident_memory_bytes,
// process_open_fds, process_max_fds (the soft limit; left out when there is
// none) and process_start_time_seconds, read at each write.
void AddProcessMetrics(Registry& registry);

using ::tf::CacheTable;
enum class CacheResult : std::size_t { kFresh, kStale, kMiss };
enum class FeedSource : std::size_t { kReused, kRendered };

// The families counted below HTTP, made on one registry together (all at 0,
// so they are written from the first scrape on). What counts them takes one
// of these; the free functions below count on the process's. Safe from any
// thread. REQUIRES: `registry` outlives it and holds none of its families.
class Instruments {
 public:
  explicit Instruments(Registry& registry);
  Instruments(const Instruments&) = delete;
  Instruments& operator=(const Instruments&) = delete;

  // ticketfeed_upstream_requests_total{action,outcome} and
  // ticketfeed_upstream_request_duration_seconds{action}: one WHMCS API call
  // of `action` ("GetTickets" or "GetTicket"; other actions are not
  // counted), whether it gave a usable answer, and how long it took.
  void CountUpstreamCall(std::string_view action, bool ok, double seconds);
  std::uint64_t UpstreamCalls(std::string_view action, bool ok) const;

  // ticketfeed_cache_lookups_total{table,result}: one cached answer looked
  // for: fresh (used), stale, or missing (also one that cannot be read).
  void CountCacheLookup(CacheTable table, CacheResult result);
  std::uint64_t CacheLookups(CacheTable table, CacheResult result) const;

  // ticketfeed_feed_documents_total{source}: one feed document served.
  void CountFeedDocument(FeedSource source);
  std::uint64_t FeedDocuments(FeedSource source) const;

 private:
  Counter& upstream_calls_;
  Histogram& upstream_seconds_;
  Counter& cache_lookups_;
  Counter& feed_documents_;
};

// Per upstream (label whmcs), what an alert names a failing installation by:
// ticketfeed_upstream_last_success_timestamp_seconds, the Unix time of its
// last successful ticket list, and ticketfeed_upstream_consecutive_failures,
// its failed calls since its last successful one. A name gets its series at
// its first call counted and loses them with Forget, so only upstreams that
// were called while registered have series. Thread-safe. REQUIRES: it
// outlives every write of `registry`.
class UpstreamHealth {
 public:
  explicit UpstreamHealth(Registry& registry);
  UpstreamHealth(const UpstreamHealth&) = delete;
  UpstreamHealth& operator=(const UpstreamHealth&) = delete;

  // One call to the upstream `name`: its ticket list (`list`) or one
  // ticket's details, at `unix_seconds`.
  void CountCall(std::string_view name, bool list, bool ok,
                 double unix_seconds);
  // Drops the series of `name` (the upstream was removed).
  void Forget(std::string_view name);

 private:
  struct State {
    std::optional<double> last_list_success;
    std::uint64_t failures = 0;
  };
  std::vector<GaugeSample> Samples(bool failures) const;

  mutable std::mutex mu_;
  std::map<std::string, State, std::less<>> states_;  // guarded by mu_
};

// The process's UpstreamHealth, on Default(); its families are made at the
// first use.
UpstreamHealth& DefaultUpstreamHealth();

// The process's registry, which GET /metrics writes. It holds the families
// of DefaultInstruments() from the start.
Registry& Default();
// The process's Instruments, on Default().
Instruments& DefaultInstruments();

// Shorthands for DefaultInstruments().
void CountUpstreamCall(std::string_view action, bool ok, double seconds);
std::uint64_t UpstreamCalls(std::string_view action, bool ok);
void CountCacheLookup(CacheTable table, CacheResult result);
std::uint64_t CacheLookups(CacheTable table, CacheResult result);
void CountFeedDocument(FeedSource source);
std::uint64_t FeedDocuments(FeedSource source);

}  // namespace tf::metrics

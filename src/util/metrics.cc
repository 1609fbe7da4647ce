/*
 * Keeps counters and histograms in flat arrays of atomics and writes them, with gauges read at
 * that moment, as Prometheus text. The labels of a counter or histogram and their values are fixed
 * when it is added, so a set of value indices maps to one cell and counting takes no registry
 * lock. The registry owns the families and locks its list for adding and writing. On top stand
 * process readings from the system, the program's own instruments and per-upstream health, the
 * last two also reached through process-wide objects created on first use.
 */
#include "util/metrics.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>

namespace tf::metrics {

// Lays the cells out with the last label varying fastest. Value counts of 2 and 3 give strides 3
// and 1 and 6 cells, provided cells_ enters as 1. A label without values makes the product 0, and
// then no index is valid.
Shape::Shape(std::vector<Label> labels) : labels_(std::move(labels)) {
  strides_.resize(labels_.size());
  for (std::size_t i = labels_.size(); i-- > 0;) {
    strides_[i] = cells_;
    cells_ *= labels_[i].values.size();
  }
}

// Sums index times stride: with strides 3 and 1, {1, 2} is cell 1 * 3 + 2 = 5. A wrong number of
// indices or one out of range gives nullopt, so the callers' array accesses stay in bounds.
std::optional<std::size_t> Shape::Cell(At at) const noexcept {
  if (at.size() != labels_.size()) return std::nullopt;
  std::size_t cell = 0;
  std::size_t i = 0;
  for (const std::size_t index : at) {
    if (index >= labels_[i].values.size()) return std::nullopt;
    cell += index * strides_[i];
    ++i;
  }
  return cell;
}

// The reverse of Cell: with strides 3 and 1 and counts 2 and 3, cell 5 gives 5 / 3 % 2 = 1 and 5 /
// 1 % 3 = 2. `extra` is added as it stands, so the caller must have escaped it.
std::string Shape::Pairs(std::size_t cell, std::string_view extra) const {
  if (labels_.empty() && extra.empty()) return "";
  std::string out = "{";
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    const Label& label = labels_[i];
    if (i > 0) out += ',';
    out += label.name;
    out += "=\"";
    out += EscapeLabelValue(
        label.values[cell / strides_[i] % label.values.size()]);
    out += '"';
  }
  if (!extra.empty()) {
    if (!labels_.empty()) out += ',';
    out += extra;
  }
  out += '}';
  return out;
}

// cells_ is sized from shape_, so shape_ has to be declared first in the class. make_unique
// value-initializes the array, which starts the counts at zero.
Counter::Counter(std::vector<Label> labels, Series series)
    : shape_(std::move(labels)),
      series_(series),
      cells_(std::make_unique<std::atomic<std::uint64_t>[]>(shape_.cells())) {}

// Indices that do not fit the shape are dropped without a sign. Relaxed order keeps each addition
// whole but promises nothing about the order in which different cells are seen to change.
void Counter::Add(At at, std::uint64_t n) noexcept {
  if (const std::optional<std::size_t> cell = shape_.Cell(at)) {
    cells_[*cell].fetch_add(n, std::memory_order_relaxed);
  }
}

std::uint64_t Counter::Value(At at) const noexcept {
  const std::optional<std::size_t> cell = shape_.Cell(at);
  return cell ? cells_[*cell].load(std::memory_order_relaxed) : 0;
}

// Each cell owns a row of bounds_.size() + 1 buckets, the extra one for +Inf. With 13 bounds a row
// is 14 long, so cell 1 starts at bucket 14.
Histogram::Histogram(std::vector<Label> labels, std::vector<double> bounds)
    : shape_(std::move(labels)),
      bounds_(std::move(bounds)),
      buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(
          shape_.cells() * (bounds_.size() + 1))),
      sums_(std::make_unique<std::atomic<double>[]>(shape_.cells())) {}

// Counts the value in one bucket, not in the larger ones too; the adding up happens on writing.
// lower_bound needs bounds_ in ascending order. With DurationBounds, 0.03 goes to index 3 (0.05),
// and 0.05 itself goes there as well.
void Histogram::Observe(At at, double value) noexcept {
  const std::optional<std::size_t> cell = shape_.Cell(at);
  if (!cell) return;
  // The first bound >= value; NaN is at most no bound and lands in +Inf.
  const auto bucket =
      std::isnan(value)
          ? bounds_.size()
          : static_cast<std::size_t>(
                std::lower_bound(bounds_.begin(), bounds_.end(), value) -
                bounds_.begin());
  buckets_[*cell * (bounds_.size() + 1) + bucket].fetch_add(
      1, std::memory_order_relaxed);
  // A separate atomic step: a reader in between sees the bucket counted but the sum not yet
  // raised.
  sums_[*cell].fetch_add(value, std::memory_order_relaxed);
}

// No total is stored; it is the sum of the cell's row, +Inf bucket included, hence the <= in the
// loop.
std::uint64_t Histogram::Count(At at) const noexcept {
  const std::optional<std::size_t> cell = shape_.Cell(at);
  if (!cell) return 0;
  std::uint64_t count = 0;
  for (std::size_t b = 0; b <= bounds_.size(); ++b) {
    count += buckets_[*cell * (bounds_.size() + 1) + b].load(
        std::memory_order_relaxed);
  }
  return count;
}

double Histogram::Sum(At at) const noexcept {
  const std::optional<std::size_t> cell = shape_.Cell(at);
  return cell ? sums_[*cell].load(std::memory_order_relaxed) : 0;
}

// One named metric of one kind: the Add methods set either counter, histogram or gauge, and Type
// and WriteSamples choose by which pointer is set, taking a gauge when neither is.
struct Registry::Family {
  std::string name;
  std::string help;
  std::unique_ptr<Counter> counter;
  std::unique_ptr<Histogram> histogram;
  std::vector<std::string> gauge_labels;
  GaugeReader gauge;
  // Changes the TYPE line alone; the samples still come from the reader.
  bool gauge_is_counter = false;

  const char* Type() const {
    if (counter || gauge_is_counter) return "counter";
    if (histogram) return "histogram";
    return "gauge";
  }
  void WriteSamples(std::string& out) const;
};

void Registry::Family::WriteSamples(std::string& out) const {
  if (counter) {
    const Shape& shape = counter->shape_;
    for (std::size_t cell = 0; cell < shape.cells(); ++cell) {
      const std::uint64_t value =
          counter->cells_[cell].load(std::memory_order_relaxed);
      // A kCounted series stays out of the text until it has counted something; otherwise zeros
      // are written too.
      if (value == 0 && counter->series_ == Series::kCounted) continue;
      out += fmt::format("{}{} {}\n", name, shape.Pairs(cell), value);
    }
    return;
  }
  if (histogram) {
    const Shape& shape = histogram->shape_;
    const std::vector<double>& bounds = histogram->bounds_;
    for (std::size_t cell = 0; cell < shape.cells(); ++cell) {
      // The count is the sum of the buckets read, so that the +Inf bucket
      // and _count agree even while values are being observed.
      std::uint64_t cumulative = 0;
      // Turns the separate buckets into running totals: counts 2, 0, 1 over two bounds are written
      // as 2, 2, 3, and _count is 3.
      for (std::size_t b = 0; b <= bounds.size(); ++b) {
        cumulative += histogram->buckets_[cell * (bounds.size() + 1) + b].load(
            std::memory_order_relaxed);
        const std::string le =
            b < bounds.size() ? FormatNumber(bounds[b]) : "+Inf";
        out += fmt::format("{}_bucket{} {}\n", name,
                           shape.Pairs(cell, fmt::format("le=\"{}\"", le)),
                           cumulative);
      }
      out += fmt::format(
          "{}_sum{} {}\n", name, shape.Pairs(cell),
          FormatNumber(histogram->sums_[cell].load(std::memory_order_relaxed)));
      out +=
          fmt::format("{}_count{} {}\n", name, shape.Pairs(cell), cumulative);
    }
    return;
  }
  // The reader runs while Write holds the registry's lock, so a slow one holds up adding families
  // and other writes.
  for (const GaugeSample& sample : gauge()) {
    // A sample with the wrong number of values is left out; the loop below relies on the two sizes
    // being equal.
    if (sample.label_values.size() != gauge_labels.size()) continue;
    std::string pairs;
    for (std::size_t i = 0; i < gauge_labels.size(); ++i) {
      pairs += fmt::format("{}{}=\"{}\"", i == 0 ? "{" : ",", gauge_labels[i],
                           EscapeLabelValue(sample.label_values[i]));
    }
    // Without labels pairs stays empty, and the name is written with no braces.
    if (!pairs.empty()) pairs += '}';
    out += fmt::format("{}{} {}\n", name, pairs, FormatNumber(sample.value));
  }
}

Registry::Registry() = default;
Registry::~Registry() = default;

// The returned reference outlives growth of families_, since the vector moves the owning pointers
// and not the families. The family is complete before it is pushed under the lock, so Write cannot
// see it half built.
Counter& Registry::AddCounter(std::string name, std::string help,
                              std::vector<Label> labels, Series series) {
  auto family = std::make_unique<Family>();
  family->name = std::move(name);
  family->help = std::move(help);
  family->counter.reset(new Counter(std::move(labels), series));
  Counter& counter = *family->counter;
  std::lock_guard lock(mu_);
  families_.push_back(std::move(family));
  return counter;
}

// Works as AddCounter does. The bounds must be ascending, because Observe searches them by halves
// and nothing here sorts them.
Histogram& Registry::AddHistogram(std::string name, std::string help,
                                  std::vector<Label> labels,
                                  std::vector<double> bounds) {
  auto family = std::make_unique<Family>();
  family->name = std::move(name);
  family->help = std::move(help);
  family->histogram.reset(new Histogram(std::move(labels), std::move(bounds)));
  Histogram& histogram = *family->histogram;
  std::lock_guard lock(mu_);
  families_.push_back(std::move(family));
  return histogram;
}

void Registry::AddGauge(std::string name, std::string help,
                        std::vector<std::string> label_names,
                        GaugeReader read) {
  AddReader(std::move(name), std::move(help), std::move(label_names),
            std::move(read), /*counter=*/false);
}

void Registry::AddCounterReader(std::string name, std::string help,
                                std::vector<std::string> label_names,
                                GaugeReader read) {
  AddReader(std::move(name), std::move(help), std::move(label_names),
            std::move(read), /*counter=*/true);
}

// Keeps the reader for the registry's life and calls it on each Write, so whatever it captures by
// pointer or reference must live as long as writes can happen.
void Registry::AddReader(std::string name, std::string help,
                         std::vector<std::string> label_names, GaugeReader read,
                         bool counter) {
  auto family = std::make_unique<Family>();
  family->name = std::move(name);
  family->help = std::move(help);
  family->gauge_labels = std::move(label_names);
  family->gauge = std::move(read);
  family->gauge_is_counter = counter;
  std::lock_guard lock(mu_);
  families_.push_back(std::move(family));
}

// Sorts pointers by name, so the text does not depend on the order of registration. Names should
// be unique, as two families with one name are not merged. The lock is held throughout, readers
// included.
std::string Registry::Write() const {
  std::lock_guard lock(mu_);
  std::vector<const Family*> sorted;
  sorted.reserve(families_.size());
  for (const auto& family : families_) sorted.push_back(family.get());
  std::sort(sorted.begin(), sorted.end(),
            [](const Family* a, const Family* b) { return a->name < b->name; });
  std::string out;
  for (const Family* family : sorted) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", family->name,
                       EscapeHelp(family->help), family->name, family->Type());
    family->WriteSamples(out);
  }
  return out;
}

// Escapes the three characters that would end or break a quoted label value: backslash, quote and
// newline.
std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// HELP text is not quoted, so a quote passes unchanged; a raw newline would end the comment line
// early.
std::string EscapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (const char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Gives the shortest text that reads back as the same double, such as 0.005 or 60. That takes at
// most 24 characters, so the 32-byte buffer suffices and ec is not looked at. NaN and infinities
// go first, as to_chars spells them differently.
std::string FormatNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  std::array<char, 32> buffer;
  const auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), end);
}

// Upper bounds in seconds, ascending as Observe requires. Adding one lengthens each row of buckets
// and adds a written line to each series.
std::vector<double> DurationBounds() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
}

namespace {

// The second field of statm is the resident size in pages: 1000 pages of 4096 bytes give 4096000.
std::optional<double> ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return std::nullopt;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return static_cast<double>(resident) * static_cast<double>(page);
}

// Counts the entries of /proc/self/fd. Listing the directory opens a descriptor of its own, which
// appears there and is left out by its number.
std::optional<double> OpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  const int own = dirfd(dir);
  std::uint64_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name == std::to_string(own)) continue;
    ++count;
  }
  closedir(dir);
  return static_cast<double>(count);
}

// /proc/self/stat gives the start as clock ticks after boot (field 22);
// /proc/stat gives the boot time ("btime", Unix seconds).
std::optional<double> StartTimeSeconds() {
  std::ifstream stat_file("/proc/self/stat");
  std::stringstream stat;
  stat << stat_file.rdbuf();
  const std::string text = stat.str();
  // The command name (field 2) is in parentheses and may hold anything.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // The text after the name starts at field 3, so twenty reads leave field 22 in `field`. If the
  // text ends sooner, the failed stream is caught below.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  if (!fields) return std::nullopt;
  char* end = nullptr;
  const unsigned long long ticks = std::strtoull(field.c_str(), &end, 10);
  // The whole field must be a number; no digits or a trailing character gives nullopt.
  if (end == field.c_str() || *end != '\0') return std::nullopt;

  std::ifstream boot("/proc/stat");
  std::string key;
  std::uint64_t btime = 0;
  bool found = false;
  while (boot >> key) {
    if (key == "btime") {
      found = static_cast<bool>(boot >> btime);
      break;
    }
    // Skips the rest of a line, so that keys are compared at line starts and not among the values.
    boot.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  const long hz = sysconf(_SC_CLK_TCK);
  if (!found || hz <= 0) return std::nullopt;
  // Ticks become seconds before the sum: btime 1000 with 250 ticks at 100 per second gives 1002.5.
  return static_cast<double>(btime) +
         static_cast<double>(ticks) / static_cast<double>(hz);
}

// Adds user and system time, each from seconds and microseconds: 1 s and 500000 us make 1.5.
std::optional<double> CpuSeconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Reads the soft limit, the one in force. An unlimited one has no number to report and gives
// nullopt.
std::optional<double> MaxFds() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<double>(limit.rlim_cur);
}

// Wraps a plain function as a gauge without labels. When it returns nullopt the sample list is
// empty, so HELP and TYPE are written but no misleading zero.
void AddProcessGauge(Registry& registry, std::string name, std::string help,
                     std::optional<double> (*read)()) {
  registry.AddGauge(std::move(name), std::move(help), {}, [read] {
    std::vector<GaugeSample> samples;
    if (const std::optional<double> value = read()) {
      samples.push_back({{}, *value});
    }
    return samples;
  });
}

}  // namespace

ProcessStats ReadProcessStats() {
  return {ResidentBytes(), OpenFds(), StartTimeSeconds()};
}

// CPU time grows steadily, so it is registered as a counter, though it is read on demand like the
// gauges after it.
void AddProcessMetrics(Registry& registry) {
  registry.AddCounterReader(
      "process_cpu_seconds_total",
      "Total user and system CPU time spent in seconds.", {}, [] {
        std::vector<GaugeSample> samples;
        if (const std::optional<double> value = CpuSeconds()) {
          samples.push_back({{}, *value});
        }
        return samples;
      });
  AddProcessGauge(registry, "process_max_fds",
                  "Maximum number of open file descriptors.", MaxFds);
  AddProcessGauge(registry, "process_resident_memory_bytes",
                  "Resident memory size in bytes.", ResidentBytes);
  AddProcessGauge(registry, "process_open_fds",
                  "Number of open file descriptors.", OpenFds);
  AddProcessGauge(registry, "process_start_time_seconds",
                  "Start time of the process since unix epoch in seconds.",
                  StartTimeSeconds);
}

namespace {

// The position here is the label index in both upstream metrics. The constructor of Instruments
// names the entries one by one, so a longer list needs a change there too.
constexpr std::array<std::string_view, 2> kActions = {"GetTickets",
                                                      "GetTicket"};

std::optional<std::size_t> ActionIndex(std::string_view action) {
  for (std::size_t i = 0; i < kActions.size(); ++i) {
    if (kActions[i] == action) return i;
  }
  return std::nullopt;
}

}  // namespace

// Label values are addressed by position, so their order is part of the contract: "ok" is 0 and
// "error" 1 in CountUpstreamCall, and the table, result and source lists must follow the numeric
// order of the enums cast to indices below.
Instruments::Instruments(Registry& registry)
    : upstream_calls_(registry.AddCounter(
          "ticketfeed_upstream_requests_total",
          "WHMCS API calls made, by action and outcome (ok: a usable answer).",
          {{"action", {std::string(kActions[0]), std::string(kActions[1])}},
           {"outcome", {"ok", "error"}}})),
      upstream_seconds_(registry.AddHistogram(
          "ticketfeed_upstream_request_duration_seconds",
          "Time WHMCS API calls took, from building the request to checking "
          "the answer.",
          {{"action", {std::string(kActions[0]), std::string(kActions[1])}}},
          DurationBounds())),
      cache_lookups_(registry.AddCounter(
          "ticketfeed_cache_lookups_total",
          "Cached upstream answers looked up, by table and result.",
          {{"table", {"requestlog", "ticketlog"}},
           {"result", {"fresh", "stale", "miss"}}})),
      feed_documents_(registry.AddCounter(
          "ticketfeed_feed_documents_total",
          "Feed documents served, reused from memory or rendered.",
          {{"source", {"reused", "rendered"}}})) {}

// An action outside kActions is not recorded at all, since the cells are fixed. For GetTicket
// failing, the counter's cell is {1, 1} and the duration goes to {1}, whatever the outcome.
void Instruments::CountUpstreamCall(std::string_view action, bool ok,
                                    double seconds) {
  const std::optional<std::size_t> a = ActionIndex(action);
  if (!a) return;
  upstream_calls_.Add({*a, ok ? 0u : 1u});
  upstream_seconds_.Observe({*a}, seconds);
}

// Uses the same index mapping as the counting side; an unknown action reads as 0.
std::uint64_t Instruments::UpstreamCalls(std::string_view action,
                                         bool ok) const {
  const std::optional<std::size_t> a = ActionIndex(action);
  return a ? upstream_calls_.Value({*a, ok ? 0u : 1u}) : 0;
}

// The enum values serve as indices; one beyond the label's list would be dropped by Counter::Add.
void Instruments::CountCacheLookup(CacheTable table, CacheResult result) {
  cache_lookups_.Add(
      {static_cast<std::size_t>(table), static_cast<std::size_t>(result)});
}

std::uint64_t Instruments::CacheLookups(CacheTable table,
                                        CacheResult result) const {
  return cache_lookups_.Value(
      {static_cast<std::size_t>(table), static_cast<std::size_t>(result)});
}

void Instruments::CountFeedDocument(FeedSource source) {
  feed_documents_.Add({static_cast<std::size_t>(source)});
}

std::uint64_t Instruments::FeedDocuments(FeedSource source) const {
  return feed_documents_.Value({static_cast<std::size_t>(source)});
}

namespace {

// Default() with DefaultInstruments() made on it at once, so that their
// families are written from the first scrape on.
struct Process {
  // Must stay before instruments, whose initializer registers into it; members are built in the
  // order of declaration.
  Registry registry;
  Instruments instruments{registry};
};

// Built once, on the first call, even if threads race for it. It is not deleted, so code that
// still counts during program exit finds it alive.
Process& TheProcess() {
  static Process* process = new Process();
  return *process;
}

}  // namespace

Registry& Default() { return TheProcess().registry; }

Instruments& DefaultInstruments() { return TheProcess().instruments; }

// This and the functions after it forward to the process-wide instruments, and the first call
// creates them.
void CountUpstreamCall(std::string_view action, bool ok, double seconds) {
  DefaultInstruments().CountUpstreamCall(action, ok, seconds);
}

std::uint64_t UpstreamCalls(std::string_view action, bool ok) {
  return DefaultInstruments().UpstreamCalls(action, ok);
}

void CountCacheLookup(CacheTable table, CacheResult result) {
  DefaultInstruments().CountCacheLookup(table, result);
}

std::uint64_t CacheLookups(CacheTable table, CacheResult result) {
  return DefaultInstruments().CacheLookups(table, result);
}

void CountFeedDocument(FeedSource source) {
  DefaultInstruments().CountFeedDocument(source);
}

std::uint64_t FeedDocuments(FeedSource source) {
  return DefaultInstruments().FeedDocuments(source);
}

// Both gauges capture `this`, so the object must stay at its address for as long as the registry
// may be written. One Samples method serves both, told by its flag which number to give.
UpstreamHealth::UpstreamHealth(Registry& registry) {
  registry.AddGauge("ticketfeed_upstream_last_success_timestamp_seconds",
                    "Unix time of the last successful ticket list of an "
                    "upstream.",
                    {"whmcs"}, [this] { return Samples(false); });
  registry.AddGauge("ticketfeed_upstream_consecutive_failures",
                    "Failed calls to an upstream since its last successful "
                    "one.",
                    {"whmcs"}, [this] { return Samples(true); });
}

// A failure raises the count and leaves the last success time alone. A success resets the count,
// but moves the time only for a list call: two failures and then a good non-list call give 0
// failures and the old time.
void UpstreamHealth::CountCall(std::string_view name, bool list, bool ok,
                               double unix_seconds) {
  std::lock_guard lock(mu_);
  auto it = states_.find(name);
  // The string is built only for a name not yet held.
  if (it == states_.end())
    it = states_.emplace(std::string(name), State{}).first;
  if (!ok) {
    ++it->second.failures;
    return;
  }
  it->second.failures = 0;
  if (list) it->second.last_list_success = unix_seconds;
}

// Removes the upstream from both gauges; an unknown name is ignored. A later CountCall for the
// name starts again from an empty state.
void UpstreamHealth::Forget(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = states_.find(name); it != states_.end()) states_.erase(it);
}

// Runs inside Registry::Write, so the registry's lock is taken first and mu_ second. Code that
// holds mu_ must therefore not call into the registry, or the two could deadlock.
std::vector<GaugeSample> UpstreamHealth::Samples(bool failures) const {
  std::vector<GaugeSample> samples;
  std::lock_guard lock(mu_);
  for (const auto& [name, state] : states_) {
    if (failures) {
      samples.push_back({{name}, static_cast<double>(state.failures)});
    } else if (state.last_list_success) {
      samples.push_back({{name}, *state.last_list_success});
    }
  }
  return samples;
}

// The two gauges join the default registry on the first call, not before.
UpstreamHealth& DefaultUpstreamHealth() {
  // Never destroyed, as the registry it writes to.
  static UpstreamHealth* health = new UpstreamHealth(Default());
  return *health;
}

}  // namespace tf::metrics

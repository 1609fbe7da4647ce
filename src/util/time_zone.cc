#include "util/time_zone.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tf {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::size_t kHeaderSize = 44;
// No zone's name is longer; the bound keeps odd requests from odd paths.
constexpr std::size_t kMaxNameSize = 255;

Error Unknown(std::string_view name) {
  return Error{"unknown time zone " + std::string(name)};
}

// Only names a zone may have: letters, digits and "/_-+", no empty, "." or
// ".." component, so that no name reaches outside the zone directory.
bool CanNameZone(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameSize) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part.front() == '.' || part.front() == '-') {
      return false;
    }
    for (const char c : part) {
      const bool fits = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                        c == '+' || c == '.';
      if (!fits) return false;
    }
    start = end + 1;
  }
  return true;
}

std::int64_t BigEndian(std::string_view bytes, std::size_t at,
                       std::size_t size) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < size; ++i) {
    v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  // Sign-extend from `size` bytes.
  const unsigned shift = static_cast<unsigned>(64 - 8 * size);
  return static_cast<std::int64_t>(v << shift) >> shift;
}

struct Counts {
  std::size_t isut, isstd, leap, time, type, chars;
};

// The counts of the header at `at`; false when the bytes are no TZif header.
bool ReadHeader(std::string_view tzif, std::size_t at, Counts& counts,
                char& version) {
  if (tzif.size() < at + kHeaderSize || tzif.substr(at, 4) != "TZif") {
    return false;
  }
  version = tzif[at + 4];
  std::size_t* const fields[] = {&counts.isut, &counts.isstd, &counts.leap,
                                 &counts.time, &counts.type,  &counts.chars};
  for (std::size_t i = 0; i < 6; ++i) {
    *fields[i] = static_cast<std::size_t>(BigEndian(tzif, at + 20 + 4 * i, 4));
  }
  return counts.type > 0;
}

std::size_t DataSize(const Counts& c, std::size_t time_size) {
  return c.time * time_size + c.time + c.type * 6 + c.chars +
         c.leap * (time_size + 4) + c.isstd + c.isut;
}

}  // namespace

Result<std::shared_ptr<const TimeZone>> TimeZone::Parse(std::string_view name,
                                                        std::string_view tzif) {
  Counts counts{};
  char version = 0;
  if (!ReadHeader(tzif, 0, counts, version))
    return std::unexpected(Unknown(name));
  std::size_t at = kHeaderSize;
  std::size_t time_size = 4;
  // Version 2 and later repeat the data with 64-bit times after the first.
  if (version != '\0') {
    at += DataSize(counts, 4);
    if (!ReadHeader(tzif, at, counts, version)) {
      return std::unexpected(Unknown(name));
    }
    at += kHeaderSize;
    time_size = 8;
  }
  if (tzif.size() < at + DataSize(counts, time_size)) {
    return std::unexpected(Unknown(name));
  }
  auto zone = std::shared_ptr<TimeZone>(new TimeZone());
  zone->name_ = std::string(name);
  const std::size_t types_at = at + counts.time * (time_size + 1);
  std::vector<std::int32_t> type_offsets(counts.type);
  for (std::size_t i = 0; i < counts.type; ++i) {
    type_offsets[i] =
        static_cast<std::int32_t>(BigEndian(tzif, types_at + 6 * i, 4));
  }
  zone->initial_offset_ = type_offsets[0];
  for (std::size_t i = 0; i < counts.time; ++i) {
    const std::int64_t when = BigEndian(tzif, at + i * time_size, time_size);
    const auto type =
        static_cast<unsigned char>(tzif[at + counts.time * time_size + i]);
    if (type >= counts.type) return std::unexpected(Unknown(name));
    if (!zone->transitions_.empty() && when <= zone->transitions_.back()) {
      return std::unexpected(Unknown(name));
    }
    zone->transitions_.push_back(when);
    zone->offsets_.push_back(type_offsets[type]);
  }
  return std::shared_ptr<const TimeZone>(std::move(zone));
}

Result<std::shared_ptr<const TimeZone>> TimeZone::Load(std::string_view name,
                                                       std::string_view dir) {
  if (!CanNameZone(name)) return std::unexpected(Unknown(name));
  std::ifstream in(std::string(dir) + "/" + std::string(name),
                   std::ios::binary);
  if (!in) return std::unexpected(Unknown(name));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // A directory opens but does not read.
  if (in.bad() || bytes.str().empty()) return std::unexpected(Unknown(name));
  return Parse(name, bytes.str());
}

std::int32_t TimeZone::OffsetAt(std::int64_t unix_seconds) const {
  const auto next =
      std::upper_bound(transitions_.begin(), transitions_.end(), unix_seconds);
  if (next == transitions_.begin()) return initial_offset_;
  return offsets_[static_cast<std::size_t>(next - transitions_.begin()) - 1];
}

Time TimeZone::FromLocal(const Time& local) const {
  const std::int64_t wall = local.unix_nanos / kNanosPerSecond;
  // The offset in force a moment before the wall time read as UTC is at
  // most one change away from the right one; one more step settles it.
  const std::int32_t first = OffsetAt(wall - OffsetAt(wall));
  std::int32_t offset = OffsetAt(wall - first);
  if (OffsetAt(wall - offset) != offset) offset = first;
  return Time{Clamp(Wide{local.unix_nanos} - Wide{offset} * kNanosPerSecond),
              offset};
}

Result<std::shared_ptr<const TimeZone>> TimeZones::Get(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = zones_.find(std::string(name)); it != zones_.end()) {
    return it->second;
  }
  Result<std::shared_ptr<const TimeZone>> zone = TimeZone::Load(name, dir_);
  // Only names that load are kept, so that unknown ones cannot grow the map.
  if (zone) zones_.emplace(std::string(name), zone);
  return zone;
}

TimeZones& TimeZones::Default() {
  static TimeZones* const zones = new TimeZones();
  return *zones;
}

}  // namespace tf

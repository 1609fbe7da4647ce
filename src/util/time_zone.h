#pragma once

// IANA time zones read from the system's TZif files. g++ 12's <chrono> has
// no zone database, and localtime_r with TZ set changes the whole process's
// zone; a loaded zone is immutable and may be shared between threads.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace tf {

inline constexpr std::string_view kZoneInfoDir = "/usr/share/zoneinfo";

class TimeZone {
 public:
  // The zone `name` (e.g. "America/New_York") from the TZif file of that
  // name under `dir`. Fails with "unknown time zone NAME" for a name that is
  // not a zone's (never reads outside `dir`) and for a file that is no TZif.
  [[nodiscard]] static Result<std::shared_ptr<const TimeZone>> Load(
      std::string_view name, std::string_view dir = kZoneInfoDir);
  // The zone described by the contents of a TZif file (version 1 or later).
  [[nodiscard]] static Result<std::shared_ptr<const TimeZone>> Parse(
      std::string_view name, std::string_view tzif);

  const std::string& name() const { return name_; }

  // The offset east of UTC in force at `unix_seconds`. Past the file's last
  // transition the last offset stays (Debian's files list them up to 2037).
  std::int32_t OffsetAt(std::int64_t unix_seconds) const;

  // The instant whose wall-clock time in this zone is `local` (a time read
  // as if it were UTC), shown in this zone. A wall time that occurs twice
  // reads as one of them; one that a change skips, with the offset before it.
  Time FromLocal(const Time& local) const;

 private:
  TimeZone() = default;

  std::string name_;
  std::vector<std::int64_t> transitions_;  // ascending Unix seconds
  std::vector<std::int32_t> offsets_;      // in force from each transition
  std::int32_t initial_offset_ = 0;        // before the first transition
};

// Zones by name, each file read once. Thread-safe.
class TimeZones {
 public:
  explicit TimeZones(std::string dir = std::string(kZoneInfoDir))
      : dir_(std::move(dir)) {}
  // TimeZone::Load, its outcome kept.
  [[nodiscard]] Result<std::shared_ptr<const TimeZone>> Get(
      std::string_view name);

  // The process's zones, from kZoneInfoDir.
  static TimeZones& Default();

 private:
  const std::string dir_;
  std::mutex mu_;
  std::unordered_map<std::string, Result<std::shared_ptr<const TimeZone>>>
      zones_;
};

}  // namespace tf

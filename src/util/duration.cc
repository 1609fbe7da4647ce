/*
 * Turns the text of a signed time span into nanoseconds, stopping at the first error. The sign is
 * taken off first, then each pass of the loop cuts one number and its unit from the front and adds
 * them to a running total. Integer overflow is gathered in a flag and reported once the unit is
 * known.
 */
#include "util/duration.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

#include "util/ascii.h"
#include "util/quote.h"

namespace tf {

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "+0" and "-0" pass too; other numbers need a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail("not a duration");
  struct Unit {
    std::string_view name;
    std::int64_t nanos;
  };
  // The micro sign (U+00B5) and the Greek mu (U+03BC) look alike but differ in bytes, so both are
  // listed.
  static constexpr Unit kUnits[] = {
      {"ns", 1},
      {"us", 1'000},
      {"\u00b5s", 1'000},
      {"\u03bcs", 1'000},
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  };
  std::int64_t total = 0;
  while (!s.empty()) {
    std::int64_t whole = 0;
    std::size_t i = 0;
    bool digits = false;
    bool overflow = false;
    for (; i < s.size() && IsAsciiDigit(s[i]); ++i, digits = true) {
      overflow |= __builtin_mul_overflow(whole, 10, &whole) ||
                  __builtin_add_overflow(whole, s[i] - '0', &whole);
    }
    long double fraction = 0;
    if (i < s.size() && s[i] == '.') {
      long double scale = 1;
      for (++i; i < s.size() && IsAsciiDigit(s[i]); ++i, digits = true) {
        scale /= 10;
        fraction += static_cast<long double>(s[i] - '0') * scale;
      }
    }
    if (!digits) return Fail("not a duration");
    std::size_t unit_end = i;
    // The unit runs to the next digit or dot and must match a whole name, so "ms" is not taken for
    // "m".
    while (unit_end < s.size() && !IsAsciiDigit(s[unit_end]) &&
           s[unit_end] != '.') {
      ++unit_end;
    }
    const std::string_view unit_name = s.substr(i, unit_end - i);
    if (unit_name.empty()) return Fail("missing unit");
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unit_name) unit = &u;
    }
    if (unit == nullptr) {
      return Fail(fmt::format("unknown unit {}", Quote(unit_name)));
    }
    std::int64_t part = 0;
    overflow |= __builtin_mul_overflow(whole, unit->nanos, &part);
    // Anything below a nanosecond is dropped: the .5 of "1.5h" adds 1'800'000'000'000, that of
    // "1.5ns" adds 0.
    const long double extra =
        std::floor(fraction * static_cast<long double>(unit->nanos));
    overflow |=
        __builtin_add_overflow(part, static_cast<std::int64_t>(extra), &part);
    overflow |= __builtin_add_overflow(total, part, &total);
    if (overflow) return Fail("out of range");
    s.remove_prefix(unit_end);
  }
  return std::chrono::nanoseconds(negative ? -total : total);
}

}  // namespace tf

#pragma once

// What the fuzz targets share: stopping with a readable report when a
// property fails. libFuzzer keeps the input that made the target abort.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "util/quote.h"

namespace tf::fuzz {

// Prints `what`, and each (label, text) pair quoted, then aborts.
[[noreturn]] inline void Failed(
    std::string_view what,
    std::initializer_list<std::pair<std::string_view, std::string_view>> shown =
        {}) {
  std::string report = "property failed: ";
  report += what;
  report += '\n';
  for (const auto& [label, text] : shown) {
    report += "  ";
    report += label;
    report += ": ";
    report += Quote(text);
    report += '\n';
  }
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::abort();
}

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace tf::fuzz

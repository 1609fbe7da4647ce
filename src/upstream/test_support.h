#pragma once

// Test-only helpers shared by the upstream tests. Header-only: it is never
// part of the library.

#include <string>
#include <string_view>
#include <vector>

#include "log/capture.h"

namespace tf::test {

// Collects the application log's lines, without their date and time, for the
// lifetime of the object.
class LogCapture {
 public:
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const std::string& line : capture_.lines()) {
      out.emplace_back(log::StripStamp(line));
    }
    return out;
  }

 private:
  log::ScopedCapture capture_;
};

}  // namespace tf::test

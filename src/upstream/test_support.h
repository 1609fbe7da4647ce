#pragma once

// Test-only helpers shared by the upstream tests. Header-only: it is never
// part of the library.

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace tf::test {

// Collects the application log's lines, without their date and time, for the
// lifetime of the object.
class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      static const std::regex kStamp(
          R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
      lines_.push_back(std::regex_replace(std::string(line), kStamp, ""));
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

}  // namespace tf::test

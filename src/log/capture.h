#pragma once

// A capture of a logger's lines for tests, in place of its sink.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace tf::log {

// For its lifetime, the sink of `logger`: every line the logger writes is
// kept, whole and as written (date, time and line feed included), and
// nothing reaches the sink it replaced. The destructor puts that sink back.
// A capture made while another is installed takes over until it goes.
// REQUIRES: captures of one logger end in the reverse order of their making.
// The accessors are safe while other threads log.
class ScopedCapture {
 public:
  explicit ScopedCapture(Logger& logger = Default());
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  // The lines captured so far (since the last Take or Clear), in order.
  std::vector<std::string> lines() const;
  // lines(), then forgets them.
  std::vector<std::string> Take();
  void Clear();
  // Whether one of lines() holds `text`.
  bool Contains(std::string_view text) const;
  // Waits until one of lines() holds `text` or `timeout` has passed; gives
  // whether one does.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout);

 private:
  bool ContainsLocked(std::string_view text) const;

  Logger& logger_;
  Sink before_;
  mutable std::mutex mu_;
  std::condition_variable added_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// `line` without the "YYYY/MM/DD HH:MM:SS " in front of it (the whole line
// when it does not start with one).
std::string_view StripStamp(std::string_view line);

}  // namespace tf::log

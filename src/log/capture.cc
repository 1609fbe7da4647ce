/*
 * Stands in for a logger's sink and keeps each line it is handed in a vector guarded by mu_. The
 * logger calls the sink with its own lock held, and mu_ is taken inside that; the accessors take
 * mu_ alone, so the two locks nest in one order.
 */
#include "log/capture.h"

#include <algorithm>
#include <utility>

namespace tf::log {

ScopedCapture::ScopedCapture(Logger& logger) : logger_(logger) {
  before_ = logger_.ExchangeSink([this](std::string_view line) {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }
    // Notified after mu_ is released, so a woken waiter need not block on it at once.
    added_.notify_all();
  });
}

// SetSink takes the lock the sink runs under, so a call in progress finishes before the members
// go.
ScopedCapture::~ScopedCapture() {
  // Once the old sink is back, the logger calls this one no more.
  logger_.SetSink(std::move(before_));
}

std::vector<std::string> ScopedCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> ScopedCapture::Take() {
  std::lock_guard lock(mu_);
  // Copying and emptying under one lock leaves no gap for a line to be lost in.
  return std::exchange(lines_, {});
}

void ScopedCapture::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

bool ScopedCapture::Contains(std::string_view text) const {
  std::lock_guard lock(mu_);
  return ContainsLocked(text);
}

bool ScopedCapture::WaitFor(std::string_view text,
                            std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The condition is tested before the first wait, so a line already captured returns at once.
  return added_.wait_for(lock, timeout, [&] { return ContainsLocked(text); });
}

bool ScopedCapture::ContainsLocked(std::string_view text) const {
  return std::any_of(lines_.begin(), lines_.end(),
                     [text](const std::string& l) {
                       return l.find(text) != std::string::npos;
                     });
}

std::string_view StripStamp(std::string_view line) {
  // "2024/03/05 07:08:09 ": digits where the pattern has '9'.
  constexpr std::string_view kPattern = "9999/99/99 99:99:99 ";
  // Keeps the indexing below in range.
  if (line.size() < kPattern.size()) return line;
  for (std::size_t i = 0; i < kPattern.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kPattern[i] == '9' ? !digit : line[i] != kPattern[i]) return line;
  }
  return line.substr(kPattern.size());
}

}  // namespace tf::log

#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

namespace tf {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread. Threads started
// later inherit the block, so the signals reach no thread but StopSignals' own.
// REQUIRES: no other thread runs yet.
void BlockStopSignals();

// Turns SIGTERM and SIGINT (blocked by BlockStopSignals) into a graceful
// stop. A thread of its own waits for them; the first logs Info "Shutting
// down" with signal=SIGTERM or signal=SIGINT and requests a stop on `stop`.
// After that, a second signal ends the process at once, and so does `grace`
// passing (with Warn "Shutdown grace period over; ending with requests in
// progress"). Either way the process ends by the first signal. SIGHUP, at
// any time, only logs Info "Ignoring a signal" with signal=SIGHUP.
class StopSignals {
 public:
  StopSignals(std::stop_source stop, std::chrono::milliseconds grace);
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Ends the process by the signal that asked for the stop, with the
  // signal's default action, so that whoever waits for the process sees it
  // killed by that signal as if it had not been handled.
  // REQUIRES: a stop signal arrived (the stop was requested by it).
  [[noreturn]] void Finish();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tf

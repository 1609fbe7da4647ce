#include "app/stop_signals.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <utility>

#include "log/log.h"
#include "util/executor.h"

namespace tf {
namespace {

// SIGHUP comes with log rotation, a closed terminal or a service manager's
// reload; the service has nothing to reload, so it is only logged.
sigset_t WatchedSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

std::string_view SignalName(int signal) {
  return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

// Logs an ignored SIGHUP; true when `signal` was one.
bool IgnoredHangup(int signal) {
  if (signal != SIGHUP) return false;
  log::Info("Ignoring a signal", {{"signal", "SIGHUP"}});
  return true;
}

// Restores the default action and lets the signal through to this thread,
// which ends the process the way the signal would have without handling.
[[noreturn]] void DieBy(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(signal);
  std::_Exit(128 + signal);  // not reached: the default action terminates
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = WatchedSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct StopSignals::State {
  std::stop_source stop;
  std::chrono::milliseconds grace;
  std::atomic<int> signal{0};
};

StopSignals::StopSignals(std::stop_source stop, std::chrono::milliseconds grace)
    : state_(std::make_shared<State>()) {
  state_->stop = std::move(stop);
  state_->grace = grace;
  // On the process's executor, which is never destroyed: the watcher lives
  // as long as the process and ends it when needed.
  const bool started = Executor::Default().Spawn([state =
                                                      state_](std::stop_token) {
    const sigset_t set = WatchedSet();
    int first = 0;
    while (first == 0) {
      if (sigwait(&set, &first) != 0 || IgnoredHangup(first)) first = 0;
    }
    state->signal = first;
    log::Info("Shutting down", {{"signal", SignalName(first)}});
    state->stop.request_stop();

    const auto give_up = std::chrono::steady_clock::now() + state->grace;
    for (;;) {
      const auto left = give_up - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds(0)) break;
      const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
      const timespec wait{
          static_cast<time_t>(seconds.count()),
          static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
      const int next = sigtimedwait(&set, nullptr, &wait);
      if (next > 0 && !IgnoredHangup(next)) DieBy(first);
      if (next < 0 && errno == EAGAIN) break;
    }
    log::Warn("Shutdown grace period over; ending with requests in progress");
    DieBy(first);
  });
  // As a thread that cannot be started fails its constructor.
  if (!started) {
    throw std::system_error(
        std::make_error_code(std::errc::resource_unavailable_try_again),
        "cannot start the stop signal watcher");
  }
}

void StopSignals::Finish() {
  const int signal = state_->signal.load();
  DieBy(signal != 0 ? signal : SIGTERM);
}

}  // namespace tf

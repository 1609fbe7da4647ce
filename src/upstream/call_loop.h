#pragma once

// The thread that performs upstream calls: libcurl's multi interface, so that
// calls in flight cost sockets, not threads. One thread alone touches the
// multi handle (libcurl allows no other use); other threads hand it calls
// through a queue and wake it with curl_multi_wakeup.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include "util/executor.h"

namespace tf::upstream {

class CallLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // How a call ended: libcurl performed it (with its result code), a stop
  // ended it (in flight or still queued), its deadline passed while it was
  // queued (never sent), or no thread could run the loop.
  enum class End { kPerformed, kStopped, kExpiredQueued, kNoLoop };

  struct Job {
    // Called on the loop's thread when the call's turn comes: the easy
    // handle, set up with every option but CURLOPT_TIMEOUT_MS, which the
    // loop sets from `deadline`; owned by the caller, who must keep it until
    // `ended` has run. Null when it cannot be made (the call then ends as
    // performed with CURLE_FAILED_INIT).
    std::function<CURL*()> open;
    Clock::time_point deadline = Clock::time_point::max();
    std::stop_token stop;
    // Called once, on the loop's thread (or, for kNoLoop and calls added
    // after the loop ended, on the adding thread), after `easy` left the
    // multi handle. Must not block; must not call Send (it would wait on
    // the loop it runs on).
    std::function<void(End, CURLcode)> ended;
  };

  // Starts the loop's thread. At most `max_in_flight` calls are sent at
  // once; later ones wait, in the order added, without a thread.
  explicit CallLoop(std::size_t max_in_flight);
  // Ends every call not ended yet as stopped, then the thread.
  ~CallLoop();
  CallLoop(const CallLoop&) = delete;
  CallLoop& operator=(const CallLoop&) = delete;

  // Queues `job`; thread-safe.
  void Add(Job job);
  // Runs `task` on the loop's thread (there when it has ended); thread-safe.
  void Post(std::function<void()> task);
  // Replaces the bound on calls in flight; calls in flight above a lower one
  // go on. Also the size of the connection cache. Thread-safe.
  void SetMaxInFlight(std::size_t max_in_flight);
  // Closes every cached connection before any later call connects (waiting
  // for the calls in flight to end first); thread-safe.
  void ResetConnections();

 private:
  struct Entry;
  void Run(const std::stop_token& stop);
  void Wake();
  // Ends `entry` (out of the multi handle already). Loop thread only, with
  // mu_ not held.
  static void Finish(std::unique_ptr<Entry> entry, End end, CURLcode rc);
  // Ends the queued and running calls whose stop was requested, and the
  // queued ones past their deadline.
  void EndStoppedAndExpired(Clock::time_point now, bool check_stops);
  void Admit(std::size_t max_in_flight);

  std::mutex mu_;
  // Guarded by mu_:
  std::vector<std::unique_ptr<Entry>> inbox_;
  std::vector<std::function<void()>> tasks_;
  std::size_t max_in_flight_;
  bool reset_asked_ = false;
  bool closed_ = false;  // the loop has ended; nothing more reaches it
  bool no_thread_ = false;

  // Read by Wake on any thread under mu_; replaced only by the loop's
  // thread, under mu_.
  CURLM* multi_ = nullptr;
  // A stop callback fired: the loop looks for stopped calls.
  std::atomic<bool> stops_seen_{false};

  // The loop thread's own:
  std::deque<std::unique_ptr<Entry>> queued_;
  std::unordered_map<CURL*, std::unique_ptr<Entry>> running_;
  Clock::time_point next_expiry_ = Clock::time_point::max();
  bool reset_pending_ = false;
  std::size_t cache_size_ = 0;

  Executor executor_;  // last: its thread ends before the members above go
};

}  // namespace tf::upstream

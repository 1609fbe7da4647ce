#include "upstream/call_loop.h"

#include <algorithm>
#include <utility>

namespace tf::upstream {

struct CallLoop::Entry {
  Job job;
  // Wakes the loop when the call's stop is requested. Made on the adding
  // thread, destroyed on the loop's before the call ends.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
};

namespace {

// The longest the loop sleeps without looking at its queue: a bound for
// anything that could not wake it.
constexpr int kLongestSleepMs = 1000;

CURLM* NewMulti(std::size_t cache_size) {
  CURLM* multi = curl_multi_init();
  if (multi != nullptr) {
    // Room for a live connection to each of many upstreams; libcurl's own
    // default (four per call added) would close them between calls.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS,
                      static_cast<long>(cache_size));
  }
  return multi;
}

}  // namespace

CallLoop::CallLoop(std::size_t max_in_flight)
    : max_in_flight_(std::max<std::size_t>(max_in_flight, 1)) {
  cache_size_ = max_in_flight_;
  multi_ = NewMulti(cache_size_);
  if (multi_ == nullptr ||
      !executor_.Spawn([this](std::stop_token stop) { Run(stop); })) {
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    multi_ = nullptr;
    no_thread_ = true;
  }
}

// The executor, destroyed first, ends the loop's thread (Run's stop).
CallLoop::~CallLoop() = default;

void CallLoop::Add(Job job) {
  auto entry = std::make_unique<Entry>();
  entry->job = std::move(job);
  if (entry->job.stop.stop_possible()) {
    entry->on_stop.emplace(entry->job.stop, std::function<void()>([this] {
                             stops_seen_.store(true);
                             Wake();
                           }));
  }
  std::unique_lock lock(mu_);
  if (closed_ || no_thread_) {
    const End end = no_thread_ ? End::kNoLoop : End::kStopped;
    lock.unlock();
    Finish(std::move(entry), end, CURLE_OK);
    return;
  }
  inbox_.push_back(std::move(entry));
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
}

void CallLoop::Post(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (closed_ || no_thread_) {
    lock.unlock();
    task();
    return;
  }
  tasks_.push_back(std::move(task));
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
}

void CallLoop::SetMaxInFlight(std::size_t max_in_flight) {
  std::lock_guard lock(mu_);
  max_in_flight_ = std::max<std::size_t>(max_in_flight, 1);
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
}

void CallLoop::ResetConnections() {
  std::lock_guard lock(mu_);
  reset_asked_ = true;
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
}

void CallLoop::Wake() {
  std::lock_guard lock(mu_);
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
}

void CallLoop::Finish(std::unique_ptr<Entry> entry, End end, CURLcode rc) {
  // Waits for a stop callback running on another thread (it only wakes).
  entry->on_stop.reset();
  std::function<void(End, CURLcode)> ended = std::move(entry->job.ended);
  entry.reset();
  ended(end, rc);
}

void CallLoop::EndStoppedAndExpired(Clock::time_point now, bool check_stops) {
  std::vector<std::unique_ptr<Entry>> stopped;
  if (check_stops) {
    for (auto it = running_.begin(); it != running_.end();) {
      if (it->second->job.stop.stop_requested()) {
        // Stops this transfer only; its connection is closed.
        curl_multi_remove_handle(multi_, it->first);
        stopped.push_back(std::move(it->second));
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::vector<std::unique_ptr<Entry>> expired;
  if (check_stops || now >= next_expiry_) {
    std::deque<std::unique_ptr<Entry>> kept;
    next_expiry_ = Clock::time_point::max();
    for (std::unique_ptr<Entry>& entry : queued_) {
      if (entry->job.stop.stop_requested()) {
        stopped.push_back(std::move(entry));
      } else if (entry->job.deadline <= now) {
        expired.push_back(std::move(entry));
      } else {
        next_expiry_ = std::min(next_expiry_, entry->job.deadline);
        kept.push_back(std::move(entry));
      }
    }
    queued_.swap(kept);
  }
  for (std::unique_ptr<Entry>& entry : stopped) {
    Finish(std::move(entry), End::kStopped, CURLE_ABORTED_BY_CALLBACK);
  }
  for (std::unique_ptr<Entry>& entry : expired) {
    Finish(std::move(entry), End::kExpiredQueued, CURLE_OPERATION_TIMEDOUT);
  }
}

void CallLoop::Admit(std::size_t max_in_flight) {
  while (running_.size() < max_in_flight && !queued_.empty()) {
    std::unique_ptr<Entry> entry = std::move(queued_.front());
    queued_.pop_front();
    CURL* easy = entry->job.open();
    if (easy == nullptr) {
      Finish(std::move(entry), End::kPerformed, CURLE_FAILED_INIT);
      continue;
    }
    long timeout_ms = 0;  // libcurl's: no bound
    if (entry->job.deadline != Clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          entry->job.deadline - Clock::now());
      // At least a millisecond: libcurl reads 0 as no bound at all.
      timeout_ms = std::max<long>(static_cast<long>(left.count()), 1);
    }
    if (curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms) != CURLE_OK ||
        curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      Finish(std::move(entry), End::kPerformed, CURLE_FAILED_INIT);
      continue;
    }
    running_.emplace(easy, std::move(entry));
  }
  if (queued_.empty()) next_expiry_ = Clock::time_point::max();
}

void CallLoop::Run(const std::stop_token& stop) {
  std::stop_callback wake_on_stop(stop, [this] { Wake(); });
  for (;;) {
    std::vector<std::unique_ptr<Entry>> added;
    std::vector<std::function<void()>> tasks;
    std::size_t max_in_flight = 0;
    {
      std::lock_guard lock(mu_);
      added.swap(inbox_);
      tasks.swap(tasks_);
      max_in_flight = max_in_flight_;
      if (reset_asked_) reset_pending_ = true;
      reset_asked_ = false;
    }
    for (std::unique_ptr<Entry>& entry : added) {
      next_expiry_ = std::min(next_expiry_, entry->job.deadline);
      queued_.push_back(std::move(entry));
    }
    for (std::function<void()>& task : tasks) task();
    if (stop.stop_requested()) break;

    if (reset_pending_ && running_.empty()) {
      // A new multi handle: the old one closes its cached connections.
      if (CURLM* fresh = NewMulti(max_in_flight)) {
        CURLM* old = nullptr;
        {
          std::lock_guard lock(mu_);
          old = std::exchange(multi_, fresh);
        }
        curl_multi_cleanup(old);
        cache_size_ = max_in_flight;
      }
      reset_pending_ = false;
      continue;  // a wake sent to the old handle is not lost
    }
    if (cache_size_ != max_in_flight) {
      curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS,
                        static_cast<long>(max_in_flight));
      cache_size_ = max_in_flight;
    }
    EndStoppedAndExpired(Clock::now(), stops_seen_.exchange(false));
    if (!reset_pending_) Admit(max_in_flight);

    int still_running = 0;
    curl_multi_perform(multi_, &still_running);
    bool ended_some = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // Read before removing: the message does not outlive that.
      CURL* easy = msg->easy_handle;
      const CURLcode rc = msg->data.result;
      curl_multi_remove_handle(multi_, easy);
      auto it = running_.find(easy);
      if (it == running_.end()) continue;
      std::unique_ptr<Entry> entry = std::move(it->second);
      running_.erase(it);
      Finish(std::move(entry), End::kPerformed, rc);
      ended_some = true;
    }
    // Room freed for queued calls: send them before sleeping.
    if (ended_some && !queued_.empty()) continue;

    int sleep_ms = kLongestSleepMs;
    if (!queued_.empty() && next_expiry_ != Clock::time_point::max()) {
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(
          next_expiry_ - Clock::now());
      sleep_ms = static_cast<int>(
          std::clamp<std::int64_t>(until.count(), 0, kLongestSleepMs));
    }
    curl_multi_poll(multi_, nullptr, 0, sleep_ms, nullptr);
  }

  // Stopping: nothing more reaches the loop; what it holds ends as stopped.
  std::vector<std::unique_ptr<Entry>> late;
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    late.swap(inbox_);
    tasks.swap(tasks_);
  }
  std::vector<std::unique_ptr<Entry>> ending;
  for (auto& [easy, entry] : running_) {
    curl_multi_remove_handle(multi_, easy);
    ending.push_back(std::move(entry));
  }
  running_.clear();
  for (std::unique_ptr<Entry>& entry : queued_) {
    ending.push_back(std::move(entry));
  }
  queued_.clear();
  for (std::unique_ptr<Entry>& entry : late) ending.push_back(std::move(entry));
  for (std::unique_ptr<Entry>& entry : ending) {
    Finish(std::move(entry), End::kStopped, CURLE_ABORTED_BY_CALLBACK);
  }
  for (std::function<void()>& task : tasks) task();
  CURLM* old = nullptr;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(multi_, nullptr);
  }
  curl_multi_cleanup(old);
}

}  // namespace tf::upstream

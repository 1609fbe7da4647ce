#include "http/health.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "db/pool.h"

namespace tf::http {
namespace {

void Ok(ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  w.Write("ok\n");
}

std::string Span(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

void Livez(ResponseWriter& w, const Request&) { Ok(w); }

// The check runs on a thread of its own and the request only waits for it
// until the deadline. Nothing else bounds it: the pool has no way to cancel
// a statement or a connect, a statement_timeout is never applied by a server
// that does not read the statement, connect_timeout (120 s unless the
// connection string says otherwise) is far above the deadline, and Acquire
// waits while every connection is lent. At most one check runs at a time,
// and requests that come while it runs wait for that one, so a database that
// accepts connections and never answers holds one thread and one connection,
// not one per request.
struct Readiness::Probe {
  std::shared_ptr<db::Pool> pool;
  std::chrono::milliseconds deadline;

  std::mutex mu;
  std::condition_variable finished;
  bool running = false;
  std::uint64_t completed = 0;      // checks finished so far
  std::optional<Error> last_error;  // of the latest finished check
};

Readiness::Readiness(std::shared_ptr<db::Pool> pool,
                     std::chrono::milliseconds deadline)
    : probe_(std::make_shared<Probe>()) {
  probe_->pool = std::move(pool);
  probe_->deadline = deadline;
}

void Readiness::operator()(ResponseWriter& w, const Request&) const {
  const auto give_up = std::chrono::steady_clock::now() + probe_->deadline;
  std::unique_lock lock(probe_->mu);
  const std::uint64_t wanted = probe_->completed + 1;
  if (!probe_->running) {
    try {
      // Detached: a check that hangs must not hold up the process's end.
      std::thread([probe = probe_] {
        db::DbResult<db::Rows> result = probe->pool->Exec("SELECT 1");
        std::lock_guard done(probe->mu);
        probe->running = false;
        ++probe->completed;
        probe->last_error =
            result ? std::nullopt : std::optional<Error>(result.error());
        probe->finished.notify_all();
      }).detach();
    } catch (const std::exception& e) {
      lock.unlock();
      return ErrorReply(
          w,
          fmt::format("database is not ready: cannot start the check: {}",
                      e.what()),
          503);
    }
    probe_->running = true;
  }
  const bool answered = probe_->finished.wait_until(
      lock, give_up, [&] { return probe_->completed >= wanted; });
  std::optional<Error> error =
      answered
          ? probe_->last_error
          : Error{fmt::format("no answer within {}", Span(probe_->deadline))};
  lock.unlock();
  if (!error) return Ok(w);
  ErrorReply(w, fmt::format("database is not ready: {}", error->message), 503);
}

}  // namespace tf::http

#include "service/health.h"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "service/access.h"
#include "util/executor.h"
#include "util/single_flight.h"

namespace tf::service {

using http::ErrorReply;
using http::Request;
using http::ResponseWriter;

namespace {

constexpr std::string_view kNotReady = "database is not ready";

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
  ReadinessCheck check;
  std::chrono::milliseconds deadline;
  // The check running now; its result is its error, if any.
  SingleFlight<std::optional<Error>> checks;
};

Readiness::Readiness(ReadinessCheck check, std::chrono::milliseconds deadline)
    : probe_(std::make_shared<Probe>()) {
  probe_->check = std::move(check);
  probe_->deadline = deadline;
}

namespace {

// An eventfd that reads once it is signalled: what a deferred reply waits
// on, on its socket thread, for the check to land. Closed when the last
// holder lets go.
class Signal {
 public:
  Signal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  ~Signal() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  void Raise() const {
    const std::uint64_t one = 1;
    // A full counter reads already: nothing more to do.
    (void)!::write(fd_, &one, sizeof one);
  }

 private:
  const int fd_;
};

}  // namespace

void Readiness::operator()(ResponseWriter& w, const Request& r) const {
  // The database's errors name its hosts, sockets and roles: for those who
  // reach this from beyond loopback, the status alone.
  const bool detailed = IsLoopbackPeer(r.remote_addr);
  auto answer = [detailed, deadline = probe_->deadline](
                    ResponseWriter& out, const std::optional<Error>* landed) {
    std::optional<Error> error =
        landed != nullptr
            ? *landed
            : Error{fmt::format("no answer within {}", Span(deadline))};
    if (!error) return Ok(out);
    if (!detailed) return ErrorReply(out, kNotReady, 503);
    ErrorReply(out, fmt::format("{}: {}", kNotReady, error->message), 503);
  };
  const auto give_up = std::chrono::steady_clock::now() + probe_->deadline;
  SingleFlight<std::optional<Error>>::Joined check = probe_->checks.Join("");
  if (check.leads) {
    // On the process's executor, which is never destroyed: a check
    // that hangs must not hold up the process's end.
    const bool started =
        Executor::Default().Spawn([probe = probe_](std::stop_token) {
          Status result = probe->check();
          probe->checks.Land(
              "", result ? std::nullopt : std::optional<Error>(result.error()));
        });
    if (!started) {
      const std::string reason = fmt::format(
          "cannot start the check: {}",
          std::system_error(
              std::make_error_code(std::errc::resource_unavailable_try_again))
              .what());
      // Requests that joined meanwhile are told the same.
      probe_->checks.Land("", Error{reason});
      const std::optional<Error> error = Error{reason};
      return answer(w, &error);
    }
  }
  auto signal = std::make_shared<Signal>();
  if (!w.CanDefer() || signal->fd() < 0) {
    return answer(w, check.flight->WaitUntil(give_up));
  }
  // On the socket thread: the reply waits there, never on a worker, so that
  // busy workers cannot hold it up. The check raises the signal when it
  // lands; a check that never does leaves only a callback that raises
  // nothing once the reply is gone.
  std::shared_ptr<http::Deferral> reply = w.Defer();
  check.flight->OnLanded(
      [weak = std::weak_ptr<Signal>(signal)](const std::optional<Error>&) {
        if (std::shared_ptr<Signal> alive = weak.lock()) alive->Raise();
      });
  const int fd = signal->fd();
  reply->AwaitReadable(
      fd, give_up,
      [reply, signal = std::move(signal), flight = check.flight, answer](bool) {
        // Landed or not, whatever woke the wait.
        answer(reply->writer(), flight->WaitUntil({}));
        reply->Finish();
      });
}

}  // namespace tf::service

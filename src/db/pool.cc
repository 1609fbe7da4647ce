#include "db/pool.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <stop_token>
#include <system_error>
#include <utility>

#include "db/conninfo.h"
#include "util/call_context.h"
#include "util/executor.h"
#include "util/time.h"

namespace tf::db {
namespace {

using Clock = std::chrono::steady_clock;

struct PqFinish {
  void operator()(PGconn* conn) const noexcept { PQfinish(conn); }
};
struct PqClear {
  void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using PgConn = std::unique_ptr<PGconn, PqFinish>;
using PgResult = std::unique_ptr<PGresult, PqClear>;

}  // namespace

class Connection {
 public:
  PgConn conn;
  Clock::time_point expires;     // opened + lifetime + this one's jitter
  Clock::time_point idle_since;  // when it last came back
  bool broken = false;           // left in a state no statement can follow
  // The server sent a FATAL error while no statement ran: it is closing
  // the session (terminated backend, shutdown, idle_session_timeout).
  bool server_closing = false;
  std::set<std::string, std::less<>> prepared;  // statement names
  // Names the server still holds whose plans it refused (kReplan): they are
  // deallocated before they are prepared again.
  std::set<std::string, std::less<>> stale;
  // What the last failed result said of the prepared statement it ran.
  enum class Plan { kUsable, kReplan, kGone } plan = Plan::kUsable;
};

namespace {

// The client library's texts end in a line feed, and connect errors add a
// tab-indented hint line: one trimmed line is what callers and logs get.
std::string FirstLine(const char* text) {
  std::string_view s = text == nullptr ? "" : text;
  s = s.substr(0, s.find('\n'));
  s.remove_prefix(std::min(s.find_first_not_of(" \t"), s.size()));
  return std::string(s.substr(0, s.find_last_not_of(" \t\r") + 1));
}

// The server's primary message, else the client library's.
std::string ResultError(const PGresult* result, const PGconn* conn) {
  for (const char* text :
       {PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY),
        PQresultErrorMessage(result), PQerrorMessage(conn)}) {
    if (std::string line = FirstLine(text); !line.empty()) return line;
  }
  return "unknown database error";
}

// `t` + `d` (d >= 0), or the last time point when that is out of range.
Clock::time_point AddSaturating(Clock::time_point t,
                                std::chrono::nanoseconds d) {
  const std::chrono::nanoseconds base = t.time_since_epoch();
  return Clock::time_point(
      std::chrono::nanoseconds(Clamp(Wide{base.count()} + d.count())));
}

std::unexpected<DbError> DbFail(std::string message) {
  return std::unexpected(DbError{{std::move(message)}});
}

std::string AnswerTimedOut(std::chrono::milliseconds bound) {
  return DatabaseTimedOut(bound);
}

// Why `params` cannot be sent, if they cannot. Parameters go to the client
// library as C strings, which would end a text at a NUL byte and so run the
// statement on a shorter value (`server = $1` with "acme\0x" would match
// "acme"). The server itself rejects NUL in a text, and its words are used
// for the refusal.
std::optional<std::unexpected<DbError>> Refused(
    std::span<const std::string> params) {
  if (params.size() > static_cast<std::size_t>(INT_MAX)) {
    return DbFail("too many statement parameters");
  }
  for (const std::string& p : params) {
    if (p.find('\0') != std::string::npos) {
      return DbFail(R"(invalid byte sequence for encoding "UTF8": 0x00)");
    }
  }
  return std::nullopt;
}

// Whether a failed result (or none) shows the connection lost with the
// statement never read by the server, so that it may go once more on another
// connection: the client library's own error (the server said nothing: it
// closed the socket, or the network dropped it), or the end of a session
// that sat waiting (idle_session_timeout). Not a backend terminated by an
// administrator or a shutdown: it may have been running the statement, which
// must not run twice. A backend that crashes mid-statement dies without a
// word too; what it did is rolled back, unless it died between its commit
// and its reply, which no client can tell apart.
bool LostUnread(const PGconn* conn, const PGresult* result) {
  if (PQstatus(conn) != CONNECTION_BAD) return false;
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  return state == nullptr || std::strcmp(state, "57P05") == 0;
}

// What an error says of the prepared statement that raised it: the server
// refused its plan, the result type having changed under it (a table
// re-created or altered), or it has no statement of that name (DEALLOCATE
// ALL, DISCARD ALL). Both are raised while the statement is bound, before
// anything of it runs. Told apart by the routine that raises them, as a
// function that raises an error of the same code and text is not either.
Connection::Plan PlanOf(const PGresult* result) {
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char* routine = PQresultErrorField(result, PG_DIAG_SOURCE_FUNCTION);
  if (state == nullptr || routine == nullptr) return Connection::Plan::kUsable;
  if (std::strcmp(state, "0A000") == 0 &&
      std::strcmp(routine, "RevalidateCachedQuery") == 0) {
    return Connection::Plan::kReplan;
  }
  if (std::strcmp(state, "26000") == 0 &&
      std::strcmp(routine, "FetchPreparedStatement") == 0) {
    return Connection::Plan::kGone;
  }
  return Connection::Plan::kUsable;
}

// Messages the server sends while no statement runs reach the client library
// as notices; they would otherwise be printed raw on standard error, in the
// middle of our log. A FATAL one says the server is ending the session.
void OnNotice(void* arg, const PGresult* notice) {
  const char* severity =
      PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity != nullptr && (std::strcmp(severity, "FATAL") == 0 ||
                              std::strcmp(severity, "PANIC") == 0)) {
    static_cast<Connection*>(arg)->server_closing = true;
  }
}

// Whether a connection that sat unused can take a statement: the server has
// not closed it nor said it would, and it holds no transaction. A server
// that drops a connection sends its FATAL error and closes the socket; both
// wait unread until the connection is used, and a write to the closed socket
// may even succeed. So the socket is polled (without waiting), and whatever
// arrived is read and parsed, which shows the error (OnNotice) and the end of
// the stream.
bool StillOpen(Connection& c) {
  PGconn* conn = c.conn.get();
  // Anything more than a few messages in a row while idle is not normal.
  constexpr int kMostReads = 8;
  for (int reads = 0;;) {
    if (c.server_closing || PQstatus(conn) != CONNECTION_OK) return false;
    pollfd p{};
    p.fd = PQsocket(conn);
    p.events = POLLIN | POLLRDHUP;
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) break;
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL | POLLRDHUP)) != 0) {
      return false;
    }
    if (++reads > kMostReads || PQconsumeInput(conn) == 0) return false;
    (void)PQisBusy(conn);  // parses what came; notices go to OnNotice
  }
  return PQtransactionStatus(conn) == PQTRANS_IDLE;
}

// Sends what the client library holds for `conn` and waits until a whole
// result (or the end of the results) has come, so that PQgetResult does not
// block; also when the connection fails, which PQgetResult then reports.
// False when `deadline` passed first.
bool AwaitResult(PGconn* conn, Clock::time_point deadline) {
  for (;;) {
    const int unsent = PQflush(conn);  // 1: more to send, -1: failed
    if (unsent < 0 || PQconsumeInput(conn) == 0) return true;
    if (unsent == 0 && PQisBusy(conn) == 0) return true;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{};
    p.fd = PQsocket(conn);
    p.events = static_cast<short>(POLLIN | (unsent != 0 ? POLLOUT : 0));
    if (::poll(&p, 1,
               static_cast<int>(
                   std::min<std::int64_t>(left.count(), INT_MAX))) < 0 &&
        errno != EINTR) {
      return true;
    }
  }
}

// Asks the server to cancel the statement running on `conn`, on a thread of
// `executor`: the request waits for the server's word, which a server that
// is not running never gives. `in_flight` counts such requests; past `most`
// none is made (best effort either way).
void CancelInBackground(PGconn* conn,
                        const std::shared_ptr<std::atomic<int>>& in_flight,
                        int most, Executor& executor) {
  if (in_flight->fetch_add(1) >= most) {
    in_flight->fetch_sub(1);
    return;
  }
  PGcancel* cancel = PQgetCancel(conn);
  // The task holds nothing of the pool, which may go before it ends.
  if (!executor.Spawn([cancel, in_flight](std::stop_token) {
        char reason[256];
        if (cancel != nullptr) (void)PQcancel(cancel, reason, sizeof reason);
        PQfreeCancel(cancel);
        in_flight->fetch_sub(1);
      })) {
    PQfreeCancel(cancel);
    in_flight->fetch_sub(1);
  }
}

}  // namespace

struct Answering {
  std::string statement;  // the prepared statement's name, if one runs
  std::shared_ptr<pg_result> rows;
  DbError error;
  bool answered = false;  // something other than an error came back
  bool lost_unread = false;
  bool over = false;  // nothing more is read

  // Reads the results that have come, without waiting (but for the first
  // with `take_one`, which the client library then waits for when the
  // connection is in trouble); true once there are no more. Every result
  // is read: a statement's row count can be followed by an error raised
  // when its implicit transaction commits.
  bool ReadSome(Connection& c, bool take_one) {
    PGconn* conn = c.conn.get();
    while (!over && (std::exchange(take_one, false) || PQisBusy(conn) == 0)) {
      PgResult result{PQgetResult(conn)};
      if (!result) {
        over = true;
        break;
      }
      const ExecStatusType status = PQresultStatus(result.get());
      if (status == PGRES_TUPLES_OK || status == PGRES_SINGLE_TUPLE ||
          status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY) {
        answered = true;
        const char* count = PQcmdTuples(result.get());
        std::from_chars(count, count + std::strlen(count), error.rows_affected);
        if (status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY &&
            !rows) {
          rows = std::shared_ptr<pg_result>(result.release(), PqClear());
        }
      } else if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT ||
                 status == PGRES_COPY_BOTH) {
        // Nothing here speaks the COPY sub-protocol; the connection is
        // given up instead of being driven out of it.
        c.broken = true;
        if (error.message.empty()) error.message = "COPY is not supported";
        over = true;
      } else if (error.message.empty()) {
        error.message = ResultError(result.get(), conn);
        lost_unread = !answered && LostUnread(conn, result.get());
        c.plan = PlanOf(result.get());
      }
    }
    return over;
  }

  DbResult<Rows> Take() {
    if (!error.message.empty()) return std::unexpected(std::move(error));
    return Rows(std::move(rows), error.rows_affected);
  }
};

struct Pool::Impl {
  Impl(ConnSettings conn, PoolOptions pool_options)
      : params(std::move(conn.params)),
        settings(conn.pool),
        options(pool_options),
        executor(pool_options.executor != nullptr ? *pool_options.executor
                                                  : Executor::Default()),
        rng(std::random_device()()) {}

  // REQUIRES: `lock` holds mu and an idle connection waits. The newest idle
  // connection, with `lock` released; or null, with `lock` held again, when
  // the server dropped it while it sat there (restart, terminated backend,
  // idle timeout) or it outlived its lifetime: it is closed, not lent.
  std::unique_ptr<Connection> TakeIdle(std::unique_lock<std::mutex>& lock) {
    std::unique_ptr<Connection> c = std::move(idle.back());
    idle.pop_back();
    lock.unlock();
    if (Clock::now() < c->expires && StillOpen(*c)) return c;
    c.reset();
    lock.lock();
    --open;
    return nullptr;
  }

  // Files `c` with the idle connections, or closes it when memory runs out:
  // Return() files connections from a destructor, where nothing may throw.
  // REQUIRES: mu held.
  void Park(std::unique_ptr<Connection> c) noexcept {
    try {
      idle.push_back(std::move(c));
    } catch (const std::bad_alloc&) {
      --open;
    }
  }

  // Opens one connection in a slot counted in `open` already, and frees the
  // slot when that fails. Takes no lock while connecting.
  Result<std::unique_ptr<Connection>> Open();
  // As Open, for a caller that waits at most the answer timeout: a server
  // that takes the connection and then says nothing (stopped) would hold it
  // for the whole connect_timeout. The opening runs on a thread of the
  // executor and goes on after the caller gave up; its connection is parked
  // then.
  // A caller's `bound` ends its wait earlier, with the same error.
  static Result<std::unique_ptr<Connection>> OpenWithin(
      const std::shared_ptr<Impl>& impl, Clock::time_point bound);
  // Opens connections until the minimums hold; failures end the attempt.
  void TopUp();
  // Closes aged and idle connections and tops up, every health check
  // period, until the pool closes or `stop` is requested; then marks the
  // loop ended (health_running).
  void HealthLoop(const std::stop_token& stop);
  void HealthPasses();  // HealthLoop's work

  const std::map<std::string, std::string> params;
  const PoolSettings settings;
  const PoolOptions options;
  Executor& executor;

  std::mutex mu;
  std::condition_variable available;  // a connection came back or a slot freed
  std::condition_variable wake_health;  // also when the health loop ends
  std::vector<std::unique_ptr<Connection>> idle;  // back: most recently used
  int open = 0;  // connections open or being opened, lent or idle
  bool closing = false;
  std::mt19937_64 rng;
  bool health_running = false;  // HealthLoop has started and not ended
  bool health_stop = false;     // the executor asked the loop to stop
  // Cancel requests still waiting for the server (CancelInBackground).
  std::shared_ptr<std::atomic<int>> cancelling =
      std::make_shared<std::atomic<int>>(0);
};

Result<std::unique_ptr<Connection>> Pool::Impl::Open() {
  std::vector<const char*> keys, values;
  for (const auto& [key, value] : params) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PgConn conn(PQconnectdbParams(keys.data(), values.data(), 0));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    std::string text = conn ? FirstLine(PQerrorMessage(conn.get()))
                            : "out of memory opening a database connection";
    if (text.empty()) text = "could not connect to the database";
    {
      std::lock_guard lock(mu);
      --open;
    }
    available.notify_one();
    return Fail(std::move(text));
  }
  // Sending never blocks: a server that reads nothing would hold a large
  // statement in a full socket buffer beyond the answer timeout.
  (void)PQsetnonblocking(conn.get(), 1);
  auto c = std::make_unique<Connection>();
  PQsetNoticeReceiver(conn.get(), OnNotice, c.get());
  c->conn = std::move(conn);
  std::chrono::nanoseconds jitter{0};
  if (settings.max_conn_lifetime_jitter.count() > 0) {
    std::lock_guard lock(mu);
    jitter =
        std::chrono::nanoseconds(std::uniform_int_distribution<std::int64_t>(
            0, settings.max_conn_lifetime_jitter.count())(rng));
  }
  const Clock::time_point now = Clock::now();
  c->expires =
      AddSaturating(AddSaturating(now, settings.max_conn_lifetime), jitter);
  c->idle_since = now;
  return c;
}

Result<std::unique_ptr<Connection>> Pool::Impl::OpenWithin(
    const std::shared_ptr<Impl>& impl, Clock::time_point until) {
  const std::chrono::milliseconds bound = impl->options.answer_timeout;
  if (bound.count() <= 0 && until == Clock::time_point::max()) {
    return impl->Open();
  }
  struct Opening {
    std::mutex mu;
    std::condition_variable done;
    std::optional<Result<std::unique_ptr<Connection>>> result;
    bool abandoned = false;
  };
  auto opening = std::make_shared<Opening>();
  const Clock::time_point deadline =
      std::min(bound.count() > 0 ? AddSaturating(Clock::now(), bound)
                                 : Clock::time_point::max(),
               until);
  const bool spawned = impl->executor.Spawn([impl, opening](std::stop_token) {
    Result<std::unique_ptr<Connection>> c = impl->Open();
    {
      std::lock_guard lock(opening->mu);
      if (!opening->abandoned) {
        opening->result = std::move(c);
        opening->done.notify_one();
        return;
      }
    }
    if (!c) return;
    std::lock_guard lock(impl->mu);
    if (impl->closing) {
      --impl->open;
      return;
    }
    impl->Park(std::move(*c));
    impl->available.notify_one();
  });
  if (!spawned) return impl->Open();
  std::unique_lock lock(opening->mu);
  if (!opening->done.wait_until(lock, deadline,
                                [&] { return opening->result.has_value(); })) {
    opening->abandoned = true;
    return Fail(AnswerTimedOut(bound));
  }
  return std::move(*opening->result);
}

void Pool::Impl::TopUp() {
  for (;;) {
    {
      std::lock_guard lock(mu);
      const bool short_of_minimum =
          open < settings.min_conns ||
          static_cast<int>(idle.size()) < settings.min_idle_conns;
      if (closing || !short_of_minimum || open >= settings.max_conns) return;
      ++open;
    }
    // A statement that needs a connection will report a failure.
    Result<std::unique_ptr<Connection>> c = Open();
    if (!c) return;
    std::lock_guard lock(mu);
    Park(std::move(*c));
    available.notify_one();
  }
}

void Pool::Impl::HealthLoop(const std::stop_token& stop) {
  {
    // An executor that is destroyed first asks its tasks to stop, and waits.
    std::stop_callback on_stop(stop, [this] {
      std::lock_guard lock(mu);
      health_stop = true;
      wake_health.notify_all();
    });
    HealthPasses();
  }
  // Under the lock: once the pool's destructor sees it, nothing here touches
  // the pool again.
  std::lock_guard lock(mu);
  health_running = false;
  wake_health.notify_all();
}

void Pool::Impl::HealthPasses() {
  TopUp();
  std::unique_lock lock(mu);
  const auto over = [&] { return closing || health_stop; };
  while (!over()) {
    const Clock::time_point next =
        AddSaturating(Clock::now(), settings.health_check_period);
    wake_health.wait_until(lock, next, over);
    if (over()) break;
    const Clock::time_point now = Clock::now();
    std::vector<std::unique_ptr<Connection>> stale;
    std::erase_if(idle, [&](std::unique_ptr<Connection>& c) {
      if (now < c->expires &&
          now - c->idle_since < settings.max_conn_idle_time) {
        return false;
      }
      stale.push_back(std::move(c));
      return true;
    });
    open -= static_cast<int>(stale.size());
    lock.unlock();
    stale.clear();
    available.notify_all();
    TopUp();
    lock.lock();
  }
}

Pool::Pool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pool::~Pool() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->closing = true;
  }
  impl_->wake_health.notify_all();
  std::unique_lock lock(impl_->mu);
  impl_->wake_health.wait(lock, [&] { return !impl_->health_running; });
}

Result<std::shared_ptr<Pool>> Pool::Create(std::string_view conninfo,
                                           PoolOptions options) {
  // Changing the environment races with threads that read it (connecting
  // does): done before this pool's health thread starts.
  ClearEmptyConnVars();
  Result<ConnSettings> settings = ParseConnString(conninfo, ProcessConnEnv());
  if (!settings) return Fail(settings.error().message);
  return Start(std::move(*settings), options);
}

Result<std::shared_ptr<Pool>> Pool::Single() const {
  ConnSettings settings{impl_->params, impl_->settings};
  settings.pool.max_conns = 1;
  settings.pool.min_conns = 0;
  settings.pool.min_idle_conns = 0;
  return Start(std::move(settings), impl_->options);
}

Result<std::shared_ptr<Pool>> Pool::Start(ConnSettings settings,
                                          PoolOptions options) {
  // The statements that run often are prepared once per session. After
  // ANALYZE the server would otherwise plan them anew at every execution
  // (custom plans), at several times the CPU, for the same plan; a
  // connection string that sets the mode itself keeps its own.
  std::string& run_time = settings.params["options"];
  if (run_time.find("plan_cache_mode") == std::string::npos) {
    run_time += run_time.empty() ? "" : " ";
    run_time += "-c plan_cache_mode=force_generic_plan";
  }
  try {
    std::shared_ptr<Pool> pool(
        new Pool(std::make_shared<Impl>(std::move(settings), options)));
    Impl* impl = pool->impl_.get();
    impl->health_running = true;  // no thread runs yet to see it
    bool started = false;
    try {
      started = impl->executor.Spawn(
          [impl](std::stop_token stop) { impl->HealthLoop(stop); });
    } catch (const std::exception&) {
      impl->health_running = false;  // the pool's end must not wait for it
      throw;
    }
    if (!started) {
      impl->health_running = false;
      // What starting a thread throws, then, in the text it gave before.
      return Fail(fmt::format(
          "cannot start the database pool: {}",
          std::make_error_code(std::errc::resource_unavailable_try_again)
              .message()));
    }
    return pool;
  } catch (const std::exception& e) {
    return Fail(fmt::format("cannot start the database pool: {}", e.what()));
  }
}

Result<Lease> Pool::Acquire(Clock::time_point bound) {
  Impl& p = *impl_;
  const std::chrono::milliseconds timeout = p.options.acquire_timeout;
  const Clock::time_point deadline = timeout.count() <= 0
                                         ? Clock::time_point::max()
                                         : AddSaturating(Clock::now(), timeout);
  std::unique_lock lock(p.mu);
  for (;;) {
    if (!p.idle.empty()) {
      if (std::unique_ptr<Connection> c = p.TakeIdle(lock)) {
        return Lease(this, std::move(c), bound);
      }
      continue;
    }
    if (Clock::now() >= bound) {
      return Fail(AnswerTimedOut(p.options.answer_timeout));
    }
    if (p.open < p.settings.max_conns) {
      ++p.open;
      lock.unlock();
      Result<std::unique_ptr<Connection>> c = Impl::OpenWithin(impl_, bound);
      if (!c) return std::unexpected(c.error());
      return Lease(this, std::move(*c), bound);
    }
    if (bound < deadline) {
      // The caller's own bound comes first: its wait ends as a statement's.
      (void)p.available.wait_until(lock, bound);
    } else if (timeout.count() <= 0) {
      p.available.wait(lock);
    } else if (p.available.wait_until(lock, deadline) ==
                   std::cv_status::timeout &&
               p.idle.empty() && p.open >= p.settings.max_conns) {
      // One stuck statement must not stall every request queued behind it.
      return Fail(fmt::format(
          "timed out after {}s waiting for a database connection (all {} in "
          "use)",
          std::chrono::duration<double>(timeout).count(),
          p.settings.max_conns));
    }
  }
}

std::optional<Lease> Pool::TryAcquire(Clock::time_point bound) {
  Impl& p = *impl_;
  std::unique_lock lock(p.mu);
  if (p.idle.empty()) return std::nullopt;
  if (std::unique_ptr<Connection> c = p.TakeIdle(lock)) {
    return Lease(this, std::move(c), bound);
  }
  // The closed one's place may be opened by a waiting Acquire.
  p.available.notify_one();
  return std::nullopt;
}

DbResult<Rows> Pool::Exec(std::string_view sql,
                          std::span<const std::string> params) {
  if (auto refused = Refused(params)) return std::move(*refused);
  Result<Lease> lease = Acquire();
  if (!lease) return DbFail(std::move(lease.error().message));
  return lease->Exec(sql, params);
}

std::chrono::milliseconds Pool::answer_timeout() const {
  return impl_->options.answer_timeout;
}

Pool::Counts Pool::Stats() const {
  std::lock_guard lock(impl_->mu);
  const int idle = static_cast<int>(impl_->idle.size());
  return {idle, impl_->open - idle, impl_->settings.max_conns};
}

void Pool::Return(std::unique_ptr<Connection> c) {
  PGconn* conn = c->conn.get();
  bool keep =
      !c->broken && !c->server_closing && PQstatus(conn) == CONNECTION_OK;
  const PGTransactionStatusType tx = PQtransactionStatus(conn);
  if (keep && (tx == PQTRANS_INTRANS || tx == PQTRANS_INERROR)) {
    // The next borrower must not inherit a transaction.
    bool lost_unread = false;
    keep = Answer(*c, PQsendQuery(conn, "ROLLBACK"), lost_unread,
                  Clock::time_point::max())
               .has_value();
  }
  const Clock::time_point now = Clock::now();
  keep = keep && PQtransactionStatus(conn) == PQTRANS_IDLE && now < c->expires;
  if (!keep) c.reset();

  Impl& p = *impl_;
  std::lock_guard lock(p.mu);
  if (keep) {
    c->idle_since = now;
    p.Park(std::move(c));
  } else {
    --p.open;
  }
  p.available.notify_one();
}

Lease::Lease(Pool* pool, std::unique_ptr<Connection> conn,
             Clock::time_point bound)
    : pool_(pool), conn_(std::move(conn)), bound_(bound) {}

Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      conn_(std::move(other.conn_)),
      used_(other.used_),
      answering_(std::move(other.answering_)),
      deadline_(other.deadline_),
      bound_(other.bound_) {}

Lease::~Lease() {
  if (pool_ == nullptr || conn_ == nullptr) return;
  // An answer still to come would be read by the next borrower.
  if (answering_) pool_->GiveUp(*conn_);
  pool_->Return(std::move(conn_));
}

DbResult<void> Lease::Replace() {
  conn_->broken = true;
  pool_->Return(std::move(conn_));
  Result<Lease> fresh = pool_->Acquire(bound_);
  if (!fresh) return DbFail(std::move(fresh.error().message));
  conn_ = std::move(fresh->conn_);
  return {};
}

bool Lease::InTransaction(bool failed) const {
  if (conn_ == nullptr || PQstatus(conn_->conn.get()) != CONNECTION_OK) {
    return false;
  }
  const PGTransactionStatusType status = PQtransactionStatus(conn_->conn.get());
  return status == PQTRANS_INERROR || (!failed && status == PQTRANS_INTRANS);
}

DbResult<Rows> Lease::Run(const std::string_view* name, std::string_view sql,
                          std::span<const std::string> params, Resend resend) {
  if (conn_ == nullptr) return DbFail("no database connection");
  if (auto refused = Refused(params)) return std::move(*refused);
  std::vector<const char*> values;
  for (const std::string& p : params) values.push_back(p.c_str());
  // Nothing is sent once the caller's bound has passed.
  if (Clock::now() >= bound_) {
    return DbFail(AnswerTimedOut(pool_->impl_->options.answer_timeout));
  }

  // Before the first statement, nothing of the session matters yet: a
  // connection that died while lent and unused is swapped unseen.
  const bool first = !std::exchange(used_, true);
  if (first && !StillOpen(*conn_)) {
    if (DbResult<void> st = Replace(); !st) return std::unexpected(st.error());
  }
  const bool may_resend =
      first && PQtransactionStatus(conn_->conn.get()) == PQTRANS_IDLE;
  bool lost_unread = false;
  DbResult<Rows> result = Attempt(name, sql, values, lost_unread);
  const bool lost_reading = resend == Resend::kIfLost && !result &&
                            !conn_->broken &&
                            PQstatus(conn_->conn.get()) == CONNECTION_BAD;
  if ((lost_unread || lost_reading) && may_resend) {
    if (DbResult<void> st = Replace(); !st) return std::unexpected(st.error());
    result = Attempt(name, sql, values, lost_unread);
  }
  // A plan the server refused is prepared again. Outside a transaction
  // block the statement goes once more at once: it failed before anything
  // of it ran. Inside one the error has ended the transaction, so the
  // statement fails and the next use prepares it. Once only: a second
  // refusal is the caller's error.
  if (!result && name != nullptr && Invalidated(*name) &&
      PQstatus(conn_->conn.get()) == CONNECTION_OK &&
      PQtransactionStatus(conn_->conn.get()) == PQTRANS_IDLE) {
    result = Attempt(name, sql, values, lost_unread);
    (void)Invalidated(*name);
  }
  return result;
}

bool Lease::Invalidated(std::string_view name) {
  const Connection::Plan plan =
      std::exchange(conn_->plan, Connection::Plan::kUsable);
  if (plan == Connection::Plan::kUsable) return false;
  if (auto it = conn_->prepared.find(name); it != conn_->prepared.end()) {
    if (plan == Connection::Plan::kReplan) conn_->stale.insert(*it);
    conn_->prepared.erase(it);
  }
  return true;
}

bool Lease::Start(std::string_view name, std::span<const std::string> params) {
  if (conn_ == nullptr || used_ || Refused(params) ||
      !conn_->prepared.contains(name) || Clock::now() >= bound_) {
    return false;
  }
  PGconn* conn = conn_->conn.get();
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& p : params) values.push_back(p.c_str());
  const std::string statement(name);
  used_ = true;
  conn_->plan = Connection::Plan::kUsable;
  if (PQsendQueryPrepared(conn, statement.c_str(),
                          static_cast<int>(values.size()), values.data(),
                          nullptr, nullptr, 1) == 0 ||
      PQflush(conn) != 0) {
    conn_->broken = true;
    return false;
  }
  answering_ = std::make_unique<Answering>();
  answering_->statement = statement;
  deadline_ = std::min(pool_->AnswerDeadline(), bound_);
  return true;
}

void Lease::set_bound(Clock::time_point bound) { bound_ = bound; }

int Lease::socket() const { return PQsocket(conn_->conn.get()); }

bool Lease::usable() const {
  return conn_ != nullptr && !conn_->broken && !conn_->server_closing &&
         PQstatus(conn_->conn.get()) == CONNECTION_OK;
}

std::optional<DbResult<Rows>> Lease::Poll() {
  if (!answering_) return DbFail("no statement was started");
  // A failed read leaves the connection bad, and its error is the result.
  (void)PQconsumeInput(conn_->conn.get());
  if (!answering_->ReadSome(*conn_, false)) return std::nullopt;
  // A refused plan is prepared again by the next statement of that name.
  (void)Invalidated(answering_->statement);
  DbResult<Rows> answer = answering_->Take();
  answering_.reset();
  return answer;
}

DbError Lease::Abandon() {
  if (answering_) {
    pool_->GiveUp(*conn_);
    answering_.reset();
  }
  DbError error;
  error.message = AnswerTimedOut(pool_->impl_->options.answer_timeout);
  return error;
}

DbResult<Rows> Lease::Attempt(const std::string_view* name,
                              std::string_view sql,
                              const std::vector<const char*>& values,
                              bool& lost_unread) {
  PGconn* conn = conn_->conn.get();
  const int nparams = static_cast<int>(values.size());
  const std::string query(sql);
  const std::string statement(name == nullptr ? "" : *name);
  if (name != nullptr && !conn_->prepared.contains(statement)) {
    if (auto it = conn_->stale.find(statement); it != conn_->stale.end()) {
      // Our own names: plain identifiers.
      const std::string drop = fmt::format("DEALLOCATE \"{}\"", statement);
      DbResult<Rows> dropped = pool_->Answer(
          *conn_, PQsendQuery(conn, drop.c_str()), lost_unread, bound_);
      if (!dropped) return dropped;
      conn_->stale.erase(it);
    }
    DbResult<Rows> prepared = pool_->Answer(
        *conn_,
        PQsendPrepare(conn, statement.c_str(), query.c_str(), nparams, nullptr),
        lost_unread, bound_);
    if (!prepared) return prepared;
    conn_->prepared.insert(statement);
  }
  // Text parameters, binary results (resultFormat 1).
  return pool_->Answer(
      *conn_,
      name == nullptr ? PQsendQueryParams(conn, query.c_str(), nparams, nullptr,
                                          values.data(), nullptr, nullptr, 1)
                      : PQsendQueryPrepared(conn, statement.c_str(), nparams,
                                            values.data(), nullptr, nullptr, 1),
      lost_unread, bound_);
}

DbResult<Rows> Pool::Answer(Connection& c, int sent, bool& lost_unread,
                            Clock::time_point bound) {
  PGconn* conn = c.conn.get();
  lost_unread = false;
  c.plan = Connection::Plan::kUsable;
  if (sent == 0) {
    lost_unread = LostUnread(conn, nullptr);
    return DbFail(ResultError(nullptr, conn));
  }
  const Clock::time_point deadline = std::min(AnswerDeadline(), bound);
  Answering answering;
  do {
    if (!AwaitResult(conn, deadline)) {
      GiveUp(c);
      return DbFail(AnswerTimedOut(impl_->options.answer_timeout));
    }
  } while (!answering.ReadSome(c, true));
  lost_unread = answering.lost_unread;
  return answering.Take();
}

Clock::time_point Pool::AnswerDeadline() const {
  const std::chrono::milliseconds bound = impl_->options.answer_timeout;
  return bound.count() > 0 ? AddSaturating(Clock::now(), bound)
                           : Clock::time_point::max();
}

void Pool::GiveUp(Connection& c) {
  // The statement may have run, or may yet: it is never sent again, and the
  // connection, still busy with it, is given up.
  CancelInBackground(c.conn.get(), impl_->cancelling, impl_->settings.max_conns,
                     impl_->executor);
  c.broken = true;
}

DbResult<Transaction> Transaction::Begin(Lease& lease) {
  DbResult<Rows> begun = lease.Exec("BEGIN");
  if (!begun) return std::unexpected(std::move(begun.error()));
  return Transaction(lease);
}

Transaction::Transaction(Transaction&& other) noexcept
    : lease_(std::exchange(other.lease_, nullptr)) {}

Transaction::~Transaction() {
  if (lease_ != nullptr && lease_->InTransaction(false)) {
    // A rollback that fails leaves the transaction to the pool, which
    // closes a connection it cannot roll back.
    (void)lease_->Exec("ROLLBACK");
  }
}

Status Transaction::Commit() {
  Lease* lease = std::exchange(lease_, nullptr);
  if (lease == nullptr) return Fail("the transaction is over");
  // The server answers COMMIT of a failed transaction by rolling back,
  // without an error: the caller would take the lost writes for stored.
  if (lease->InTransaction(true)) {
    (void)lease->Exec("ROLLBACK");
    return Fail(
        "current transaction is aborted, commands ignored until end of "
        "transaction block");
  }
  DbResult<Rows> done = lease->Exec("COMMIT");
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace tf::db

#include "store/pool.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "store/conninfo.h"
#include "util/time.h"

namespace tf::store {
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

// The client library's texts end in a line feed, and connect errors add a
// tab-indented hint line: one trimmed line is what callers and logs get.
std::string FirstLine(const char* text) {
  std::string_view s = text == nullptr ? std::string_view() : text;
  s = s.substr(0, s.find('\n'));
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

std::string ResultError(const PGresult* result, const PGconn* conn) {
  std::string text =
      FirstLine(PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY));
  if (text.empty()) text = FirstLine(PQresultErrorMessage(result));
  if (text.empty()) text = FirstLine(PQerrorMessage(conn));
  if (text.empty()) text = "unknown database error";
  return text;
}

Clock::time_point AddSaturating(Clock::time_point t,
                                std::chrono::nanoseconds d) {
  const auto base = std::chrono::duration_cast<std::chrono::nanoseconds>(
      t.time_since_epoch());
  std::int64_t sum = 0;
  if (__builtin_add_overflow(base.count(), d.count(), &sum)) {
    return Clock::time_point::max();
  }
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(sum)));
}

std::uint64_t Seed() {
  try {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  } catch (...) {
    return static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  }
}

// Parameters go to the client library as C strings, which would end a text
// at a NUL byte and so run the statement on a shorter value (`server = $1`
// with "acme\0x" would match "acme"). The server itself rejects NUL in a
// text, and its words are used for the refusal.
std::optional<Error> RefuseParams(std::span<const std::string> params) {
  for (const std::string& p : params) {
    if (p.find('\0') != std::string::npos) {
      return Error{R"(invalid byte sequence for encoding "UTF8": 0x00)"};
    }
  }
  return std::nullopt;
}

DbError DbFail(std::string message) { return DbError{{std::move(message)}}; }

// Whether a failed result shows the connection lost with the statement never
// read by the server, so that it may go once more on another connection:
// the client library's own error (the server said nothing at all: it closed
// the socket, or the network dropped it), or the server ending a session
// that sat waiting for a statement (idle_session_timeout). Not the error
// of a backend terminated by an administrator or a shutdown: that one may
// have been running the statement, which must not run twice (an
// administrator may have stopped it on purpose). A backend that crashes
// while running the statement also dies without a word; whatever it did is
// rolled back, unless it died in the instant between its commit and its
// reply, which no client can tell apart.
bool LostUnread(const PGconn* conn, const PGresult* result) {
  if (PQstatus(conn) != CONNECTION_BAD) return false;
  const char* state = result == nullptr
                          ? nullptr
                          : PQresultErrorField(result, PG_DIAG_SQLSTATE);
  return state == nullptr || std::strcmp(state, "57P05") == 0;
}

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
};

namespace {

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

}  // namespace

struct Pool::Impl {
  Impl(ConnSettings conn_settings, PoolOptions pool_options)
      : settings(conn_settings.pool), options(pool_options), rng(Seed()) {
    for (auto& [key, value] : conn_settings.params) {
      keys.push_back(key);
      values.push_back(value);
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      key_ptrs.push_back(keys[i].c_str());
      value_ptrs.push_back(values[i].c_str());
    }
    key_ptrs.push_back(nullptr);
    value_ptrs.push_back(nullptr);
  }

  // Counts one more connection as open, making room for it in `idle` first:
  // Return() files connections there from a destructor, where allocating
  // must not fail. Growing with `open` (not reserving the maximum up front)
  // keeps a huge pool_max_conns cheap. False when memory runs out.
  // REQUIRES: mu held, open < settings.max_conns.
  bool TakeSlot() {
    const auto needed = static_cast<std::size_t>(open) + 1;
    if (idle.capacity() < needed) {
      try {
        idle.reserve(std::min(std::max(needed, 2 * idle.capacity()),
                              static_cast<std::size_t>(settings.max_conns)));
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
    ++open;
    return true;
  }

  // Opens one connection; takes no lock while connecting.
  Result<std::unique_ptr<Connection>> Open();
  // Opens connections until the minimums hold; failures end the attempt.
  void TopUp();
  void HealthLoop();

  const PoolSettings settings;
  const PoolOptions options;
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::vector<const char*> key_ptrs;
  std::vector<const char*> value_ptrs;

  std::mutex mu;
  std::condition_variable available;  // a connection came back or a slot freed
  std::condition_variable wake_health;
  std::vector<std::unique_ptr<Connection>> idle;  // back: most recently used
  int open = 0;  // connections open or being opened, lent or idle
  bool closing = false;
  std::mt19937_64 rng;
  std::thread health;
};

Result<std::unique_ptr<Connection>> Pool::Impl::Open() {
  PgConn conn(PQconnectdbParams(key_ptrs.data(), value_ptrs.data(), 0));
  if (!conn) return Fail("out of memory opening a database connection");
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    std::string text = FirstLine(PQerrorMessage(conn.get()));
    if (text.empty()) text = "could not connect to the database";
    return Fail(std::move(text));
  }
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

void Pool::Impl::TopUp() {
  for (;;) {
    {
      std::lock_guard lock(mu);
      const bool short_of_minimum =
          open < settings.min_conns ||
          static_cast<int>(idle.size()) < settings.min_idle_conns;
      if (closing || !short_of_minimum || open >= settings.max_conns ||
          !TakeSlot()) {
        return;
      }
    }
    Result<std::unique_ptr<Connection>> c = Open();
    std::lock_guard lock(mu);
    if (!c) {
      // The statement that needs a connection will report the failure.
      --open;
      available.notify_one();
      return;
    }
    idle.push_back(std::move(*c));
    available.notify_one();
  }
}

void Pool::Impl::HealthLoop() {
  TopUp();
  std::unique_lock lock(mu);
  while (!closing) {
    const Clock::time_point next =
        AddSaturating(Clock::now(), settings.health_check_period);
    wake_health.wait_until(lock, next, [&] { return closing; });
    if (closing) break;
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

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pool::~Pool() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->closing = true;
  }
  impl_->wake_health.notify_all();
  if (impl_->health.joinable()) impl_->health.join();
}

Result<std::shared_ptr<Pool>> Pool::Create(std::string_view conninfo,
                                           PoolOptions options) {
  // Changing the environment races with threads that read it (connecting
  // does): done before this pool's health thread starts.
  ClearEmptyConnVars();
  Result<ConnSettings> settings = ParseConnString(conninfo, ProcessConnEnv());
  if (!settings) return Fail(settings.error().message);
  try {
    std::shared_ptr<Pool> pool(
        new Pool(std::make_unique<Impl>(std::move(*settings), options)));
    Impl* impl = pool->impl_.get();
    impl->health = std::thread([impl] { impl->HealthLoop(); });
    return pool;
  } catch (const std::exception& e) {
    return Fail(fmt::format("cannot start the database pool: {}", e.what()));
  }
}

Result<Lease> Pool::Acquire() {
  Impl& p = *impl_;
  const std::chrono::milliseconds timeout = p.options.acquire_timeout;
  const Clock::time_point deadline = AddSaturating(Clock::now(), timeout);
  std::unique_lock lock(p.mu);
  for (;;) {
    if (!p.idle.empty()) {
      std::unique_ptr<Connection> c = std::move(p.idle.back());
      p.idle.pop_back();
      lock.unlock();
      // A connection the server dropped while it sat here (restart,
      // terminated backend, idle timeout) is closed, not lent.
      if (Clock::now() < c->expires && StillOpen(*c)) {
        return Lease(this, std::move(c));
      }
      c.reset();
      lock.lock();
      --p.open;
      continue;
    }
    if (p.open < p.settings.max_conns) {
      if (!p.TakeSlot()) {
        return Fail("out of memory opening a database connection");
      }
      lock.unlock();
      Result<std::unique_ptr<Connection>> c = p.Open();
      if (!c) {
        lock.lock();
        --p.open;
        p.available.notify_one();
        return Fail(c.error().message);
      }
      return Lease(this, std::move(*c));
    }
    if (timeout.count() <= 0) {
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

DbResult<Rows> Pool::Exec(std::string_view sql,
                          std::span<const std::string> params) {
  if (std::optional<Error> refused = RefuseParams(params)) {
    return std::unexpected(DbFail(std::move(refused->message)));
  }
  Result<Lease> lease = Acquire();
  if (!lease) return std::unexpected(DbFail(std::move(lease.error().message)));
  return lease->Exec(sql, params);
}

Pool::Counts Pool::Stats() const {
  std::lock_guard lock(impl_->mu);
  const int idle = static_cast<int>(impl_->idle.size());
  return {idle, impl_->open - idle};
}

void Pool::Return(std::unique_ptr<Connection> c) {
  PGconn* conn = c->conn.get();
  bool keep =
      !c->broken && !c->server_closing && PQstatus(conn) == CONNECTION_OK;
  if (keep) {
    switch (PQtransactionStatus(conn)) {
      case PQTRANS_IDLE:
        break;
      case PQTRANS_INTRANS:
      case PQTRANS_INERROR: {
        // The next borrower must not inherit a transaction.
        PgResult result(PQexec(conn, "ROLLBACK"));
        keep = result != nullptr &&
               PQresultStatus(result.get()) == PGRES_COMMAND_OK &&
               PQtransactionStatus(conn) == PQTRANS_IDLE;
        break;
      }
      default:
        keep = false;
        break;
    }
  }
  const Clock::time_point now = Clock::now();
  if (keep && now >= c->expires) keep = false;
  if (!keep) c.reset();

  Impl& p = *impl_;
  std::lock_guard lock(p.mu);
  if (keep) {
    c->idle_since = now;
    p.idle.push_back(std::move(c));
  } else {
    --p.open;
  }
  p.available.notify_one();
}

Lease::Lease(Pool* pool, std::unique_ptr<Connection> conn)
    : pool_(pool), conn_(std::move(conn)) {}

Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      conn_(std::move(other.conn_)),
      used_(other.used_) {}

Lease::~Lease() {
  if (pool_ != nullptr && conn_ != nullptr) pool_->Return(std::move(conn_));
}

DbResult<Rows> Lease::Exec(std::string_view sql,
                           std::span<const std::string> params) {
  return Run(nullptr, sql, params);
}

DbResult<Rows> Lease::ExecPrepared(std::string_view name, std::string_view sql,
                                   std::span<const std::string> params) {
  return Run(&name, sql, params);
}

Status Lease::Replace() {
  conn_->broken = true;
  pool_->Return(std::move(conn_));
  Result<Lease> fresh = pool_->Acquire();
  if (!fresh) return std::unexpected(fresh.error());
  conn_ = std::move(fresh->conn_);
  return {};
}

bool Lease::InTransaction() const {
  if (conn_ == nullptr || PQstatus(conn_->conn.get()) != CONNECTION_OK) {
    return false;
  }
  const PGTransactionStatusType status = PQtransactionStatus(conn_->conn.get());
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

bool Lease::InFailedTransaction() const {
  return conn_ != nullptr && PQstatus(conn_->conn.get()) == CONNECTION_OK &&
         PQtransactionStatus(conn_->conn.get()) == PQTRANS_INERROR;
}

DbResult<Rows> Lease::Run(const std::string_view* name, std::string_view sql,
                          std::span<const std::string> params) {
  if (conn_ == nullptr) {
    return std::unexpected(DbFail("no database connection"));
  }
  if (params.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(DbFail("too many statement parameters"));
  }
  if (std::optional<Error> refused = RefuseParams(params)) {
    return std::unexpected(DbFail(std::move(refused->message)));
  }
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& p : params) values.push_back(p.c_str());

  // Before the first statement, nothing of the session matters yet: a
  // connection that died while lent and unused is swapped unseen.
  const bool first = !used_;
  used_ = true;
  if (first && !StillOpen(*conn_)) {
    if (Status st = Replace(); !st) {
      return std::unexpected(DbFail(std::move(st.error().message)));
    }
  }
  const bool may_resend =
      first && PQtransactionStatus(conn_->conn.get()) == PQTRANS_IDLE;
  bool lost_unread = false;
  DbResult<Rows> result = Attempt(name, sql, values, lost_unread);
  if (lost_unread && may_resend) {
    if (Status st = Replace(); !st) {
      return std::unexpected(DbFail(std::move(st.error().message)));
    }
    result = Attempt(name, sql, values, lost_unread);
  }
  return result;
}

DbResult<Rows> Lease::Attempt(const std::string_view* name,
                              std::string_view sql,
                              const std::vector<const char*>& values,
                              bool& lost_unread) {
  lost_unread = false;
  PGconn* conn = conn_->conn.get();
  const int nparams = static_cast<int>(values.size());
  int sent = 0;
  if (name == nullptr) {
    const std::string query(sql);
    // Text parameters, binary results (resultFormat 1).
    sent = PQsendQueryParams(conn, query.c_str(), nparams, nullptr,
                             values.data(), nullptr, nullptr, 1);
  } else {
    const std::string statement(*name);
    if (!conn_->prepared.contains(statement)) {
      const std::string query(sql);
      PgResult prepared(
          PQprepare(conn, statement.c_str(), query.c_str(), nparams, nullptr));
      if (prepared == nullptr ||
          PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
        lost_unread = LostUnread(conn, prepared.get());
        return std::unexpected(DbFail(prepared
                                          ? ResultError(prepared.get(), conn)
                                          : FirstLine(PQerrorMessage(conn))));
      }
      conn_->prepared.insert(statement);
    }
    sent = PQsendQueryPrepared(conn, statement.c_str(), nparams, values.data(),
                               nullptr, nullptr, 1);
  }
  if (sent == 0) {
    lost_unread = PQstatus(conn) == CONNECTION_BAD;
    return std::unexpected(DbFail(FirstLine(PQerrorMessage(conn))));
  }
  // Every result is read: a statement's row count can be followed by an
  // error raised when its implicit transaction commits.
  std::shared_ptr<pg_result> rows;
  std::int64_t affected = 0;
  std::optional<DbError> error;
  bool answered = false;  // something other than an error came back
  for (;;) {
    PgResult result(PQgetResult(conn));
    if (result == nullptr) break;
    switch (PQresultStatus(result.get())) {
      case PGRES_TUPLES_OK:
      case PGRES_SINGLE_TUPLE:
      case PGRES_COMMAND_OK: {
        answered = true;
        const std::string_view count = PQcmdTuples(result.get());
        std::int64_t n = 0;
        if (!count.empty() &&
            std::from_chars(count.data(), count.data() + count.size(), n).ec ==
                std::errc()) {
          affected = n;
        }
        if (PQresultStatus(result.get()) != PGRES_COMMAND_OK && !rows) {
          rows = std::shared_ptr<pg_result>(result.release(), PqClear());
        }
        break;
      }
      case PGRES_EMPTY_QUERY:
        answered = true;
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // Nothing here speaks the COPY sub-protocol; the connection is
        // given up instead of being driven out of it.
        conn_->broken = true;
        if (!error) error = DbFail("COPY is not supported");
        error->rows_affected = affected;
        return std::unexpected(std::move(*error));
      default:
        if (!error) {
          error = DbFail(ResultError(result.get(), conn));
          lost_unread = !answered && LostUnread(conn, result.get());
        }
        break;
    }
  }
  if (error) {
    error->rows_affected = affected;
    return std::unexpected(std::move(*error));
  }
  return Rows(std::move(rows), affected);
}

DbResult<Transaction> Transaction::Begin(Lease& lease) {
  DbResult<Rows> begun = lease.Exec("BEGIN");
  if (!begun) return std::unexpected(std::move(begun.error()));
  return Transaction(lease);
}

Transaction::Transaction(Transaction&& other) noexcept
    : lease_(std::exchange(other.lease_, nullptr)) {}

Transaction::~Transaction() {
  if (lease_ != nullptr && lease_->InTransaction()) {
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
  if (lease->InFailedTransaction()) {
    (void)lease->Exec("ROLLBACK");
    return Fail(
        "current transaction is aborted, commands ignored until end of "
        "transaction block");
  }
  DbResult<Rows> done = lease->Exec("COMMIT");
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

namespace {

// Type OIDs of the server's catalog.
constexpr std::uint32_t kInt8Oid = 20;
constexpr std::uint32_t kInt2Oid = 21;
constexpr std::uint32_t kInt4Oid = 23;
constexpr std::uint32_t kTimestampOid = 1114;
constexpr std::uint32_t kTimestamptzOid = 1184;
constexpr std::uint32_t kJsonbOid = 3802;

// PostgreSQL counts timestamps from 2000-01-01T00:00:00Z.
constexpr Wide kPgEpochUnixMicros = Wide{946'684'800} * 1'000'000;

// A big-endian two's complement integer of `bytes`' length.
std::int64_t BigEndianSigned(std::string_view bytes) {
  std::uint64_t bits = 0;
  for (const char byte : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(byte);
  }
  const auto width = static_cast<unsigned>(bytes.size() * 8);
  if (width < 64 && (bits >> (width - 1)) != 0) {
    bits |= ~std::uint64_t{0} << width;  // sign extension
  }
  return static_cast<std::int64_t>(bits);
}

}  // namespace

bool Field::is_null() const { return PQgetisnull(result_, row_, column_) != 0; }

std::uint32_t Field::type() const {
  return static_cast<std::uint32_t>(PQftype(result_, column_));
}

std::string_view Field::bytes() const {
  return std::string_view(
      PQgetvalue(result_, row_, column_),
      static_cast<std::size_t>(PQgetlength(result_, row_, column_)));
}

std::optional<std::string> Field::Text() const {
  if (is_null()) return std::nullopt;
  return std::string(bytes());
}

std::optional<std::int64_t> Field::Int64() const {
  if (is_null()) return std::nullopt;
  const std::string_view v = bytes();
  const std::uint32_t t = type();
  if ((t == kInt2Oid && v.size() == 2) || (t == kInt4Oid && v.size() == 4) ||
      (t == kInt8Oid && v.size() == 8)) {
    return BigEndianSigned(v);
  }
  return std::nullopt;
}

std::optional<std::int64_t> Field::UnixNanos() const {
  const std::uint32_t t = type();
  if (is_null() || (t != kTimestampOid && t != kTimestamptzOid)) {
    return std::nullopt;
  }
  const std::optional<std::int64_t> micros = DecodeTimestamp(bytes());
  if (!micros) return std::nullopt;
  return Clamp((Wide{*micros} + kPgEpochUnixMicros) * 1000);
}

std::optional<Time> Field::Timestamp() const {
  const std::optional<std::int64_t> nanos = UnixNanos();
  if (!nanos) return std::nullopt;
  // A zone-less timestamp holds UTC wall-clock time; a timestamptz is an
  // instant, shown in the service's own zone.
  return type() == kTimestampOid ? InUtc(*nanos) : InLocalZone(*nanos);
}

std::optional<std::string> Field::Json() const {
  if (is_null()) return std::nullopt;
  std::string_view v = bytes();
  if (type() == kJsonbOid && !v.empty() && v.front() == '\x01') {
    v.remove_prefix(1);
  }
  return std::string(v);
}

std::size_t Row::size() const {
  return static_cast<std::size_t>(PQnfields(result_));
}

Field Row::operator[](std::size_t column) const {
  return Field(result_, row_, static_cast<int>(column));
}

std::size_t Rows::size() const {
  return result_ ? static_cast<std::size_t>(PQntuples(result_.get())) : 0;
}

std::size_t Rows::columns() const {
  return result_ ? static_cast<std::size_t>(PQnfields(result_.get())) : 0;
}

std::uint32_t Rows::column_type(std::size_t c) const {
  return static_cast<std::uint32_t>(
      PQftype(result_.get(), static_cast<int>(c)));
}

Row Rows::operator[](std::size_t r) const {
  return Row(result_.get(), static_cast<int>(r));
}

std::optional<std::int64_t> DecodeTimestamp(std::string_view binary) {
  if (binary.size() != 8) return std::nullopt;
  std::uint64_t bits = 0;
  for (const char byte : binary) {
    bits = (bits << 8) | static_cast<unsigned char>(byte);
  }
  const auto micros = static_cast<std::int64_t>(bits);
  if (micros == std::numeric_limits<std::int64_t>::max() ||
      micros == std::numeric_limits<std::int64_t>::min()) {
    return std::nullopt;
  }
  return micros;
}

}  // namespace tf::store

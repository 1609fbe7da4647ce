#include "store/pool.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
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

// Server notices (and a termination notice that arrives while idle) would
// otherwise be printed raw on standard error, in the middle of our log.
void DropNotice(void*, const char*) {}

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

void CollectRows(const PGresult* result, QueryResult& out) {
  const int columns = PQnfields(result);
  out.column_types.clear();
  for (int c = 0; c < columns; ++c) {
    out.column_types.push_back(static_cast<std::uint32_t>(PQftype(result, c)));
  }
  const int rows = PQntuples(result);
  for (int r = 0; r < rows; ++r) {
    std::vector<std::optional<std::string>>& row = out.rows.emplace_back();
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      if (PQgetisnull(result, r, c)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::in_place, PQgetvalue(result, r, c),
                         static_cast<std::size_t>(PQgetlength(result, r, c)));
      }
    }
  }
}

}  // namespace

class Connection {
 public:
  PgConn conn;
  Clock::time_point expires;     // opened + lifetime + this one's jitter
  Clock::time_point idle_since;  // when it last came back
  bool broken = false;           // left in a state no statement can follow
  std::set<std::string, std::less<>> prepared;  // statement names
};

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
  PQsetNoticeProcessor(conn.get(), DropNotice, nullptr);
  auto c = std::make_unique<Connection>();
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
      // Reading what the server sent while the connection sat idle shows a
      // connection the server has dropped (restart, idle timeout).
      PGconn* conn = c->conn.get();
      if (Clock::now() < c->expires && PQconsumeInput(conn) == 1 &&
          PQstatus(conn) == CONNECTION_OK &&
          PQtransactionStatus(conn) == PQTRANS_IDLE) {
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

QueryResult Pool::Exec(std::string_view sql,
                       std::span<const std::string> params) {
  if (std::optional<Error> refused = RefuseParams(params)) {
    QueryResult out;
    out.error = std::move(refused);
    return out;
  }
  Result<Lease> lease = Acquire();
  if (!lease) {
    QueryResult out;
    out.error = lease.error();
    return out;
  }
  return lease->Exec(sql, params);
}

Pool::Counts Pool::Stats() const {
  std::lock_guard lock(impl_->mu);
  const int idle = static_cast<int>(impl_->idle.size());
  return {idle, impl_->open - idle};
}

void Pool::Return(std::unique_ptr<Connection> c) {
  PGconn* conn = c->conn.get();
  bool keep = !c->broken && PQstatus(conn) == CONNECTION_OK;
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
      conn_(std::move(other.conn_)) {}

Lease::~Lease() {
  if (pool_ != nullptr && conn_ != nullptr) pool_->Return(std::move(conn_));
}

QueryResult Lease::Exec(std::string_view sql,
                        std::span<const std::string> params) {
  return Run(nullptr, sql, params);
}

QueryResult Lease::ExecPrepared(std::string_view name, std::string_view sql,
                                std::span<const std::string> params) {
  return Run(&name, sql, params);
}

QueryResult Lease::Run(const std::string_view* name, std::string_view sql,
                       std::span<const std::string> params) {
  QueryResult out;
  if (conn_ == nullptr) {
    out.error = Error{"no database connection"};
    return out;
  }
  PGconn* conn = conn_->conn.get();
  if (params.size() > static_cast<std::size_t>(INT_MAX)) {
    out.error = Error{"too many statement parameters"};
    return out;
  }
  if (std::optional<Error> refused = RefuseParams(params)) {
    out.error = std::move(refused);
    return out;
  }
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& p : params) values.push_back(p.c_str());
  const int nparams = static_cast<int>(params.size());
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
        out.error = Error{prepared ? ResultError(prepared.get(), conn)
                                   : FirstLine(PQerrorMessage(conn))};
        return out;
      }
      conn_->prepared.insert(statement);
    }
    sent = PQsendQueryPrepared(conn, statement.c_str(), nparams, values.data(),
                               nullptr, nullptr, 1);
  }
  if (sent == 0) {
    out.error = Error{FirstLine(PQerrorMessage(conn))};
    return out;
  }
  // Every result is read: a statement's row count can be followed by an
  // error raised when its implicit transaction commits.
  for (;;) {
    PgResult result(PQgetResult(conn));
    if (result == nullptr) break;
    switch (PQresultStatus(result.get())) {
      case PGRES_TUPLES_OK:
      case PGRES_SINGLE_TUPLE:
        CollectRows(result.get(), out);
        [[fallthrough]];
      case PGRES_COMMAND_OK: {
        const std::string_view count = PQcmdTuples(result.get());
        std::int64_t n = 0;
        if (!count.empty() &&
            std::from_chars(count.data(), count.data() + count.size(), n).ec ==
                std::errc()) {
          out.rows_affected = n;
        }
        break;
      }
      case PGRES_EMPTY_QUERY:
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // Nothing here speaks the COPY sub-protocol; the connection is
        // given up instead of being driven out of it.
        if (!out.error) out.error = Error{"COPY is not supported"};
        conn_->broken = true;
        return out;
      default:
        if (!out.error) out.error = Error{ResultError(result.get(), conn)};
        break;
    }
  }
  return out;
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

/*
 * Checks the pool's public interface from outside: decoding of binary timestamps, what creation
 * refuses, and how borrowing, returning and closing connections behave. The first tests need no
 * server; those built on the PoolDbTest fixture connect to a real PostgreSQL server. There a test
 * turns a few pool keys into a connection string, makes its own pool from it, runs SQL that
 * reports on its own session, and compares backend process ids to tell a reused connection from a
 * new one. Where the server's view matters, a second pool, the observer, counts sessions by
 * application_name. Some tests change the process environment or wait on the background pass, so
 * the order of declarations and blocks in them matters.
 */
#include "store/pool.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/test_db.h"

namespace tf::store {
namespace {

using Row = std::vector<std::optional<std::string>>;

// Type OIDs of the server's catalog.
constexpr std::uint32_t kBool = 16;
constexpr std::uint32_t kBytea = 17;
constexpr std::uint32_t kInt8 = 20;
constexpr std::uint32_t kInt4 = 23;
constexpr std::uint32_t kText = 25;

// Taking unsigned char lets values such as 0xff stand in the braces without a narrowing error, and
// building from iterators keeps zero bytes, at which a plain C string would end.
std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The reference decoder that DecodeTimestamp is compared with. It shifts in one byte at a time,
// first byte highest: 0x0f 0x42 0x40 at the end of eight bytes gives 1,000,000. The cast to
// unsigned char stops a byte of 0x80 or above from being sign-extended over the bits already
// gathered.
std::int64_t BigEndian(const std::string& bytes) {
  std::uint64_t bits = 0;
  for (char b : bytes) bits = (bits << 8) | static_cast<unsigned char>(b);
  return static_cast<std::int64_t>(bits);
}

// Sets (or with nullopt removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the variable changes, because setenv or unsetenv may
    // invalidate the pointer that getenv returned. A null result leaves old_ empty, which the
    // destructor takes as "was not set".
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back the exact earlier state: a variable that was set to the empty text becomes empty
  // again, and one that was absent is removed. It also runs when a failed ASSERT leaves the test
  // early, so later tests see the environment unchanged.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(DecodeTimestampTest, BinaryValues) {
  struct Case {
    std::string name;
    std::string in;
    std::optional<std::int64_t> want;
  };
  // The two extreme int64 values stand for infinity and -infinity, so the largest finite timestamp
  // is one below the maximum. The seven- and nine-byte inputs sit either side of the only accepted
  // length.
  const Case cases[] = {
      {"epoch", Bytes({0, 0, 0, 0, 0, 0, 0, 0}), 0},
      {"one second", Bytes({0, 0, 0, 0, 0, 0x0f, 0x42, 0x40}), 1'000'000},
      {"before 2000", Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
       -1},
      {"largest finite",
       Bytes({0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}),
       std::numeric_limits<std::int64_t>::max() - 1},
      {"infinity", Bytes({0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
       std::nullopt},
      {"-infinity", Bytes({0x80, 0, 0, 0, 0, 0, 0, 0}), std::nullopt},
      {"too short", Bytes({0, 0, 0, 0, 0, 0, 0}), std::nullopt},
      {"too long", Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0}), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeTimestamp(c.in), c.want);
  }
}

TEST(PoolCreateTest, ChecksTheStringAndTheEnvironment) {
  struct Case {
    std::string conninfo;
    std::optional<std::string> pgport;
    std::string want;
  };
  // Each case fails before any connection is tried. The first also pins the masking of the
  // password inside the quoted string, the last that an error from the environment names its
  // variable.
  const Case cases[] = {
      {"postgres://bob:secret@db:abc/app", std::nullopt,
       "cannot parse `postgres://bob:xxxxx@db:abc/app`: invalid port \"abc\""},
      {"host=db pool_max_conns=0", std::nullopt,
       "cannot parse `host=db pool_max_conns=0`: invalid pool_max_conns \"0\": "
       "must be 1 or more"},
      {"", "abc", "cannot parse ``: invalid port \"abc\" (from PGPORT)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conninfo);
    // The guards must stand before Create, which reads the environment. A case with nullopt
    // removes PGPORT, and PGSERVICE and PGSSLMODE are removed throughout, so that settings of the
    // machine running the test cannot bring up a different error.
    ScopedEnv port("PGPORT", c.pgport);
    ScopedEnv service("PGSERVICE", std::nullopt);
    ScopedEnv sslmode("PGSSLMODE", std::nullopt);
    Result<std::shared_ptr<Pool>> pool = Pool::Create(c.conninfo);
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error().message, c.want);
  }
}

TEST(PoolCreateTest, ServerDownFailsAtAcquireNotAtCreate) {
  Result<std::shared_ptr<Pool>> pool = Pool::Create(
      "host=/nonexistent-pool-test port=5432 user=nobody dbname=x");
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  // A host that begins with a slash is a socket directory to the client library, which adds a file
  // name made from the port; hence the path ending in 5432.
  const std::string want =
      "connection to server on socket \"/nonexistent-pool-test/.s.PGSQL.5432\" "
      "failed: No such file or directory";
  Result<Lease> lease = (*pool)->Acquire();
  ASSERT_FALSE(lease.has_value());
  EXPECT_EQ(lease.error().message, want);
  // A failed attempt frees its slot: the next one fails the same way.
  const QueryResult result = (*pool)->Exec("SELECT 1", {});
  // Pool::Exec has no Result to return, so the failed acquire has to show up in the error field,
  // with the other fields left at their defaults.
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->message, want);
  EXPECT_EQ(result.rows_affected, 0);
  EXPECT_TRUE(result.rows.empty());
}

// Tests against the PostgreSQL server named by TICKETFEED_TEST_DBSTRING.
class PoolDbTest : public ::testing::Test {
 protected:
  void SetUp() override { test::ReadTestDbString(base_); }

  // A pool for the test server with `keys` (keyword=value, space separated)
  // added to its connection string.
  std::shared_ptr<Pool> MakePool(const std::string& keys) {
    // Uses EXPECT because ASSERT can only return from a void function. On failure the caller gets
    // nullptr, so each test asserts that the pool is not null before it uses it.
    Result<std::shared_ptr<Pool>> pool = Pool::Create(ConnInfo(keys));
    EXPECT_TRUE(pool.has_value()) << pool.error().message;
    return pool.has_value() ? *pool : nullptr;
  }

  // The test server's connection string with `keys` added.
  std::string ConnInfo(const std::string& keys) const {
    std::string conninfo = base_;
    if (!keys.empty()) {
      // The two forms of connection string take extra keys differently. For a URL, "a=1 b=2"
      // becomes "?a=1&b=2", or "&a=1&b=2" when the URL already has a query; for the keyword form
      // it is appended after a space.
      if (conninfo.starts_with("postgres://") ||
          conninfo.starts_with("postgresql://")) {
        std::string query = keys;
        std::replace(query.begin(), query.end(), ' ', '&');
        conninfo +=
            (conninfo.find('?') == std::string::npos ? "?" : "&") + query;
      } else {
        conninfo += " " + keys;
      }
    }
    return conninfo;
  }

  // A name no other test process uses at the same time.
  static std::string UniqueName(std::string_view what) {
    // The process id keeps parallel runs against one server apart, for example
    // "pool_test_max_1234". Two uses in the same process need a different `what`, or their
    // sessions would be counted together.
    return fmt::format("pool_test_{}_{}", what, ::getpid());
  }

  // The backend process of whichever connection runs the statement.
  static std::string BackendPid(Pool& pool) {
    // The cast to text makes the server send decimal digits, where a plain int4 would arrive as
    // four raw bytes. The connection is back in the pool when this returns, so two calls in a row
    // may meet the same backend. An empty result means failure; callers compare against it so that
    // two failures don't pass as the same process.
    const QueryResult r = pool.Exec("SELECT pg_backend_pid()::text", {});
    EXPECT_FALSE(r.error.has_value()) << r.error->message;
    return r.rows.empty() || !r.rows[0][0] ? "" : *r.rows[0][0];
  }

  // Open connections named `application_name`, as the server sees them.
  static int OpenConnections(Pool& observer,
                             const std::string& application_name) {
    // The observer must be a pool without this application_name, or its own session would be
    // counted too.
    const std::vector<std::string> params = {application_name};
    const QueryResult r = observer.Exec(
        "SELECT count(*)::text FROM pg_stat_activity WHERE application_name = "
        "$1",
        params);
    EXPECT_FALSE(r.error.has_value()) << r.error->message;
    // A failed query gives -1, which no expected count equals, so a check for zero open
    // connections cannot pass by accident.
    return r.rows.empty() || !r.rows[0][0] ? -1 : std::stoi(*r.rows[0][0]);
  }

  // Whether `done` comes to hold; gives up only after a span far beyond any
  // working pool's, so that a broken one fails instead of hanging.
  template <class Pred>
  static bool Eventually(Pred done) {
    // Polling is needed because the server drops a session some time after the client closes it,
    // and the health pass runs on its own schedule. The condition is tested before the deadline,
    // so one that already holds returns without sleeping.
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::string base_;
};

TEST_F(PoolDbTest, ExecGivesBinaryRowsTypesCountsAndOneLineErrors) {
  auto pool = MakePool("");
  ASSERT_NE(pool, nullptr);
  struct Case {
    std::string sql;
    std::vector<std::string> params;
    std::vector<std::uint32_t> want_types;
    std::vector<Row> want_rows;
    std::int64_t want_affected;
    std::optional<std::string> want_error;
  };
  // Parameters go in as text while results come back in binary: "-2" as int4 returns ff ff ff fe,
  // and 4294967296, which is 2^32, returns as int8 with only its fourth byte set to 1. A query
  // without rows still reports its column types, but a failed one reports none, even when it fails
  // while running, as the division by zero does.
  const Case cases[] = {
      {"SELECT $1::text, $2::int4, $3::int8, NULL::text, $4::bool, $5::bytea",
       {"h\u00e9llo w\u00f6rld", "-2", "4294967296", "true", "\\x00ff"},
       {kText, kInt4, kInt8, kText, kBool, kBytea},
       {{"h\u00e9llo w\u00f6rld", Bytes({0xff, 0xff, 0xff, 0xfe}),
         Bytes({0, 0, 0, 1, 0, 0, 0, 0}), std::nullopt, Bytes({1}),
         Bytes({0, 0xff})}},
       1,
       std::nullopt},
      {"SELECT g::text, NULLIF(g, 2) FROM generate_series(1, 3) g",
       {},
       {kText, kInt4},
       {{"1", Bytes({0, 0, 0, 1})},
        {"2", std::nullopt},
        {"3", Bytes({0, 0, 0, 3})}},
       3,
       std::nullopt},
      {"SELECT 1 WHERE false", {}, {kInt4}, {}, 0, std::nullopt},
      {"", {}, {}, {}, 0, std::nullopt},
      {"SELECT * FROM pool_test_nosuch",
       {},
       {},
       {},
       0,
       "relation \"pool_test_nosuch\" does not exist"},
      {"SELECT 1 / $1::int4", {"0"}, {}, {}, 0, "division by zero"},
      {"SELEC 1", {}, {}, {}, 0, "syntax error at or near \"SELEC\""},
      {"SELECT $1::int4",
       {"x"},
       {},
       {},
       0,
       "invalid input syntax for type integer: \"x\""},
      {"SELECT $1::text",
       {"a", "b"},
       {},
       {},
       0,
       "bind message supplies 2 parameters, but prepared statement \"\" "
       "requires 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // One pool serves all the cases, so a statement that ends in an error must not spoil those
    // after it.
    const QueryResult r = pool->Exec(c.sql, c.params);
    EXPECT_EQ(r.column_types, c.want_types);
    EXPECT_EQ(r.rows, c.want_rows);
    EXPECT_EQ(r.rows_affected, c.want_affected);
    // Turns the error into an optional text, so that "no error" and the exact message are checked
    // by one comparison.
    EXPECT_EQ(r.error ? std::optional(r.error->message) : std::nullopt,
              c.want_error);
  }
}

TEST_F(PoolDbTest, UnknownKeysReachTheServerAsRunTimeParameters) {
  auto pool = MakePool(
      R"(search_path='s1, "my schema"' statement_timeout=5s application_name=a\ b)");
  ASSERT_NE(pool, nullptr);
  const QueryResult r = pool->Exec(
      "SELECT current_setting('search_path'), "
      "current_setting('statement_timeout'), "
      "current_setting('application_name')",
      {});
  ASSERT_FALSE(r.error.has_value()) << r.error->message;
  // The quotes around search_path and the backslash in application_name belong to the connection
  // string's syntax and are gone from the values the server reports; the inner double quotes are
  // part of the value and stay.
  EXPECT_EQ(r.rows, (std::vector<Row>{{R"(s1, "my schema")", "5s", "a b"}}));
}

TEST_F(PoolDbTest, RowsAffectedAlsoBesideACommitTimeError) {
  auto pool = MakePool("");
  ASSERT_NE(pool, nullptr);
  // Temporary tables exist only in the session that made them, so every step has to run on this
  // one lease.
  Result<Lease> lease = pool->Acquire();
  ASSERT_TRUE(lease.has_value()) << lease.error().message;
  struct Step {
    std::string sql;
    std::vector<std::string> params;
    std::int64_t want_affected;
    std::optional<std::string> want_error;
  };
  // Each statement commits by itself, and the deferred foreign key is checked only at that commit.
  // Inserting 99 therefore counts one row and then fails, while the duplicate key fails inside the
  // statement and counts none. The steps build on each other: the update turns 1, 2, 3 into 1, 12,
  // 13, so 12 is a valid parent; the row with 99 was rolled back, so child holds one row; and
  // child must be emptied before parent, or the last delete would fail at its commit.
  const Step steps[] = {
      {"CREATE TEMP TABLE parent (id int PRIMARY KEY)", {}, 0, std::nullopt},
      {"CREATE TEMP TABLE child (pid int REFERENCES parent "
       "DEFERRABLE INITIALLY DEFERRED)",
       {},
       0,
       std::nullopt},
      {"INSERT INTO parent VALUES (1), (2), (3)", {}, 3, std::nullopt},
      {"UPDATE parent SET id = id + 10 WHERE id > $1::int",
       {"1"},
       2,
       std::nullopt},
      {"INSERT INTO child VALUES ($1::int)",
       {"99"},
       1,
       "insert or update on table \"child\" violates foreign key constraint "
       "\"child_pid_fkey\""},
      {"INSERT INTO child VALUES ($1::int)", {"12"}, 1, std::nullopt},
      {"INSERT INTO parent VALUES (1)",
       {},
       0,
       "duplicate key value violates unique constraint \"parent_pkey\""},
      {"DELETE FROM child", {}, 1, std::nullopt},
      {"DELETE FROM parent", {}, 3, std::nullopt},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.sql);
    const QueryResult r = lease->Exec(s.sql, s.params);
    EXPECT_EQ(r.rows_affected, s.want_affected);
    EXPECT_EQ(r.error ? std::optional(r.error->message) : std::nullopt,
              s.want_error);
  }
}

TEST_F(PoolDbTest, MaxConnsHoldsUnderConcurrentUse) {
  const std::string name = UniqueName("max");
  auto pool = MakePool("pool_max_conns=3 application_name=" + name);
  auto observer = MakePool("pool_max_conns=1");
  ASSERT_NE(pool, nullptr);
  ASSERT_NE(observer, nullptr);

  std::atomic<int> in_use{0};
  std::atomic<int> most_in_use{0};
  // Guards pids and errors while the threads run; after the joins they are read without it.
  std::mutex mu;
  std::set<std::string> pids;
  std::vector<std::string> errors;
  std::vector<std::thread> threads;
  // Twelve threads compete for three connections, so most of them have to wait in Acquire.
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        Result<Lease> lease = pool->Acquire();
        if (!lease) {
          std::lock_guard lock(mu);
          errors.push_back(lease.error().message);
          continue;
        }
        const int now = ++in_use;
        int seen = most_in_use.load();
        // Raises the recorded maximum without a lock. When another thread changed it first, the
        // failed exchange loads the new value into `seen`, and the loop ends as soon as that value
        // is no smaller than `now`.
        while (now > seen && !most_in_use.compare_exchange_weak(seen, now)) {
        }
        // The short sleep keeps the connection lent out long enough for the threads to overlap.
        const QueryResult r =
            lease->Exec("SELECT pg_backend_pid()::text, pg_sleep(0.01)", {});
        // Must come before the lease is given back at the end of the iteration. Counted down
        // later, another thread could already have borrowed the same connection, and the counter
        // would show 4 with only 3 lent out.
        --in_use;
        std::lock_guard lock(mu);
        if (r.error) {
          errors.push_back(r.error->message);
        } else if (!r.rows.empty() && r.rows[0][0]) {
          pids.insert(*r.rows[0][0]);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();

  EXPECT_THAT(errors, ::testing::IsEmpty());
  EXPECT_LE(most_in_use.load(), 3);
  EXPECT_GE(pids.size(), 1u);
  // Connections are reused between borrowers, so the 60 statements must come from no more than
  // three backends. This also catches a pool that stays under its limit by closing and reopening.
  EXPECT_LE(pids.size(), 3u);
  EXPECT_LE(OpenConnections(*observer, name), 3);
}

TEST_F(PoolDbTest, StatsCountIdleAndLentConnections) {
  auto pool = MakePool("pool_max_conns=3");
  ASSERT_NE(pool, nullptr);
  // Counts has no comparison operator, so the two numbers are paired for one check.
  auto counts = [&] {
    const Pool::Counts c = pool->Stats();
    return std::pair(c.idle, c.in_use);
  };
  EXPECT_EQ(counts(), std::pair(0, 0));
  {
    Result<Lease> first = pool->Acquire();
    Result<Lease> second = pool->Acquire();
    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_EQ(counts(), std::pair(0, 2));
    { Lease returned = std::move(*second); }
    // Moving the lease out of `second` hands over the connection, and the inner block's end
    // returns it. The emptied lease must return nothing when it is destroyed in turn, or the count
    // after the outer block would not be 2 idle.
    EXPECT_EQ(counts(), std::pair(1, 1));
  }
  EXPECT_EQ(counts(), std::pair(2, 0));
  // A connection closed on return leaves both counts.
  {
    Result<Lease> lease = pool->Acquire();
    ASSERT_TRUE(lease.has_value()) << lease.error().message;
    // An idle connection is lent before a new one is opened: the total stays at 2 although the
    // limit of 3 would allow another.
    EXPECT_EQ(counts(), std::pair(1, 1));
    const QueryResult r =
        lease->Exec("SELECT pg_terminate_backend(pg_backend_pid())", {});
    // The session ends itself, so the statement can only fail, and the pool gets back a connection
    // it cannot lend again.
    EXPECT_TRUE(r.error.has_value());
  }
  EXPECT_EQ(counts(), std::pair(1, 0));
}

TEST_F(PoolDbTest, TransactionLeftOpenIsRolledBackOnReturn) {
  struct Case {
    std::string name;
    std::vector<std::string> statements;
  };
  const Case cases[] = {
      {"open transaction", {"BEGIN", "CREATE TEMP TABLE pool_test_tx (x int)"}},
      {"failed transaction",
       {"BEGIN", "CREATE TEMP TABLE pool_test_tx (x int)", "SELECT 1 / 0"}},
  };
  // With a single slot, the check after the block has to run on the connection that was left in a
  // transaction, or on a replacement, which the process id would reveal.
  auto pool = MakePool("pool_max_conns=1");
  ASSERT_NE(pool, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pid;
    {
      Result<Lease> lease = pool->Acquire();
      ASSERT_TRUE(lease.has_value()) << lease.error().message;
      const QueryResult first =
          lease->Exec("SELECT pg_backend_pid()::text", {});
      ASSERT_EQ(first.rows.size(), 1u);
      pid = first.rows[0][0].value_or("");
      // Results are ignored because the last statement of the second case is meant to fail: it
      // leaves the transaction in the aborted state, which must be cleaned up as well.
      for (const std::string& sql : c.statements) (void)lease->Exec(sql, {});
    }
    // The same connection comes back, outside any transaction.
    const QueryResult r = pool->Exec(
        "SELECT pg_backend_pid()::text, to_regclass('pg_temp.pool_test_tx') IS "
        "NULL, "
        "pg_current_xact_id_if_assigned() IS NULL",
        {});
    ASSERT_FALSE(r.error.has_value()) << r.error->message;
    // Both flags are binary booleans, one byte each. The missing table shows that the CREATE was
    // undone; the missing transaction id shows that the transaction is over, since creating the
    // table had assigned one.
    EXPECT_EQ(r.rows, (std::vector<Row>{{pid, Bytes({1}), Bytes({1})}}));
  }
}

TEST_F(PoolDbTest, BrokenConnectionIsClosedAndReplaced) {
  auto pool = MakePool("pool_max_conns=1");
  ASSERT_NE(pool, nullptr);
  const std::string first = BackendPid(*pool);
  const QueryResult killed =
      pool->Exec("SELECT pg_terminate_backend(pg_backend_pid())", {});
  ASSERT_TRUE(killed.error.has_value());
  EXPECT_EQ(killed.error->message,
            "terminating connection due to administrator command");
  // With one slot, a leaked slot would make this wait forever.
  const std::string second = BackendPid(*pool);
  // An empty id would also differ from the first one, so success of the second statement is
  // checked by itself.
  EXPECT_NE(second, "");
  EXPECT_NE(second, first);
}

TEST_F(PoolDbTest, ConnectionPastItsLifetimeIsClosedOnReturn) {
  struct Case {
    std::string keys;
    bool same_connection;
    int open_after;
  };
  // The health pass is too far off to be the one that closes it.
  const Case cases[] = {
      {"pool_health_check_period=1h", true, 1},
      {"pool_health_check_period=1h pool_max_conn_lifetime=1ns", false, 0},
      {"pool_health_check_period=1h pool_max_conn_lifetime=1ns "
       "pool_max_conn_lifetime_jitter=1ns",
       false, 0},
  };
  auto observer = MakePool("pool_max_conns=1");
  ASSERT_NE(observer, nullptr);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    // A separate name for each case keeps sessions of an earlier pool that are still closing out
    // of this count.
    const std::string name = UniqueName(fmt::format("lifetime{}", ++n));
    auto pool = MakePool(c.keys + " application_name=" + name);
    ASSERT_NE(pool, nullptr);
    const std::string first = BackendPid(*pool);
    const std::string second = BackendPid(*pool);
    // Without this, two failed calls would both give an empty id and pass as the same connection.
    EXPECT_NE(first, "");
    EXPECT_EQ(first == second, c.same_connection);
    EXPECT_TRUE(Eventually(
        [&] { return OpenConnections(*observer, name) == c.open_after; }));
  }
}

TEST_F(PoolDbTest, HealthPassOpensTheMinimumAndClosesIdleConnections) {
  auto observer = MakePool("pool_max_conns=1");
  ASSERT_NE(observer, nullptr);

  const std::string kept = UniqueName("min");
  auto pool = MakePool(
      "pool_min_conns=2 pool_health_check_period=20ms "
      "application_name=" +
      kept);
  ASSERT_NE(pool, nullptr);
  // Nothing is borrowed from this pool, so the two sessions can only come from its background
  // work.
  EXPECT_TRUE(
      Eventually([&] { return OpenConnections(*observer, kept) == 2; }));
  // Drops the only reference to the pool, whose destruction must close the connections that the
  // minimum had kept open.
  pool.reset();
  EXPECT_TRUE(
      Eventually([&] { return OpenConnections(*observer, kept) == 0; }));

  const std::string idle = UniqueName("idle");
  pool = MakePool(
      "pool_max_conn_idle_time=1ms pool_health_check_period=20ms "
      "application_name=" +
      idle);
  ASSERT_NE(pool, nullptr);
  // Proves that a connection was really opened; otherwise the count of zero below would hold from
  // the start.
  EXPECT_NE(BackendPid(*pool), "");
  EXPECT_TRUE(
      Eventually([&] { return OpenConnections(*observer, idle) == 0; }));
}

TEST_F(PoolDbTest, EmptyClientVariablesCountAsUnset) {
  // The client library itself reads these; given "" they break every
  // connection unless creation clears them.
  for (const char* var : {"PGSERVICE", "PGTZ", "PGCONNECT_TIMEOUT", "PGSSLMODE",
                          "PGGSSENCMODE", "PGCHANNELBINDING", "PGGEQO"}) {
    SCOPED_TRACE(var);
    // Declared before the pool, so the pool is destroyed before the variable gets its earlier
    // state back. Setting one variable at a time lets a failure name its cause.
    ScopedEnv empty(var, "");
    auto pool = MakePool("");
    ASSERT_NE(pool, nullptr);
    const QueryResult r = pool->Exec("SELECT 'ok'::text", {});
    EXPECT_EQ(r.error ? r.error->message : "", "");
    EXPECT_EQ(r.rows, (std::vector<Row>{{"ok"}}));
    // The variable has to be gone from the process environment itself, since the client library
    // reads it from there.
    EXPECT_EQ(std::getenv(var), nullptr);
  }
}

TEST_F(PoolDbTest, TextsAreUtf8WhateverPGCLIENTENCODING) {
  struct Case {
    std::optional<std::string> pgclientencoding;
    std::string keys;
    std::string want_encoding;
    std::int32_t want_octets;  // of "héllo" as the server stores it
  };
  // In UTF-8 the text takes 6 bytes, because é is c3 a9. Read as LATIN1, those two bytes are two
  // characters, each stored as two bytes in a UTF-8 database: 4 plain letters plus 4 bytes give 8.
  const Case cases[] = {
      {std::nullopt, "", "UTF8", 6},
      {"LATIN1", "", "UTF8", 6},
      // Only the string may choose another encoding; the server then reads
      // our UTF-8 bytes as LATIN1 characters.
      {"UTF8", "client_encoding=LATIN1", "LATIN1", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pgclientencoding.value_or("unset") + " " + c.keys);
    ScopedEnv encoding("PGCLIENTENCODING", c.pgclientencoding);
    auto pool = MakePool(c.keys);
    ASSERT_NE(pool, nullptr);
    const std::vector<std::string> params = {"h\u00e9llo"};
    const QueryResult r = pool->Exec(
        "SELECT current_setting('client_encoding'), octet_length($1::text)",
        params);
    EXPECT_EQ(r.error ? r.error->message : "", "");
    // octet_length returns an int4, four bytes with the highest first; counts this small fit in
    // the last one.
    const auto octets = static_cast<unsigned char>(c.want_octets);
    EXPECT_EQ(r.rows,
              (std::vector<Row>{{c.want_encoding, Bytes({0, 0, 0, octets})}}));
  }
}

TEST_F(PoolDbTest, AcquireGivesUpAfterItsTimeoutWhileAllAreInUse) {
  using namespace std::chrono_literals;
  // Calls Create directly because MakePool has no way to pass PoolOptions.
  Result<std::shared_ptr<Pool>> created =
      Pool::Create(ConnInfo("pool_max_conns=1"), PoolOptions{200ms});
  ASSERT_TRUE(created.has_value()) << created.error().message;
  Pool& pool = **created;
  const std::string want =
      "timed out after 0.2s waiting for a database connection (all 1 in use)";
  std::string pid;
  {
    Result<Lease> held = pool.Acquire();
    ASSERT_TRUE(held.has_value()) << held.error().message;
    const QueryResult r = held->Exec("SELECT pg_backend_pid()::text", {});
    ASSERT_EQ(r.rows.size(), 1u);
    pid = r.rows[0][0].value_or("");

    const auto start = std::chrono::steady_clock::now();
    // The only connection is held by this same thread, so nothing can come back during the wait
    // and the call must run into its timeout.
    Result<Lease> waited = pool.Acquire();
    const auto waited_for = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().message, want);
    // Only the lower bound is checked; an upper one would fail at random on a busy machine.
    EXPECT_GE(waited_for, 200ms);
    const QueryResult r2 = pool.Exec("SELECT 1", {});
    EXPECT_EQ(r2.error ? r2.error->message : "", want);
  }
  // The timed-out callers took nothing: the returned connection serves.
  EXPECT_EQ(BackendPid(pool), pid);
}

TEST_F(PoolDbTest, AcquireWaitsForAConnectionThatComesBack) {
  using namespace std::chrono_literals;
  // No limit, and a limit far beyond the wait.
  for (std::chrono::milliseconds timeout : {0ms, 120'000ms}) {
    SCOPED_TRACE(timeout.count());
    Result<std::shared_ptr<Pool>> created =
        Pool::Create(ConnInfo("pool_max_conns=1"), PoolOptions{timeout});
    ASSERT_TRUE(created.has_value()) << created.error().message;
    Pool& pool = **created;
    // The optional lets another thread end the lease at a chosen moment with reset(), instead of
    // at the end of a scope.
    std::optional<Result<Lease>> held(pool.Acquire());
    ASSERT_TRUE(held->has_value()) << held->error().message;
    std::thread returner([&] {
      std::this_thread::sleep_for(300ms);
      held.reset();
    });
    // Normally starts while the connection is still lent out and has to wait about 300ms for it.
    // Should this thread be delayed past that point, the statement finds the connection idle and
    // the test still passes.
    const QueryResult r = pool.Exec("SELECT 'ok'::text", {});
    // Joined before any check, because destroying a thread that was not joined terminates the
    // process.
    returner.join();
    EXPECT_EQ(r.error ? r.error->message : "", "");
    EXPECT_EQ(r.rows, (std::vector<Row>{{"ok"}}));
  }
}

// Caps the address space a little above what the process uses now, so that
// memory sized by pool_max_conns cannot be had, then creates a pool from
// `conninfo` and runs one statement. Exits 0 when both work, else prints
// the error and exits 1.
[[noreturn]] void RunInCappedAddressSpace(const std::string& conninfo) {
  std::ifstream status("/proc/self/status");
  long long vm_kb = -1;
  for (std::string line; std::getline(status, line);) {
    // The prefix is 7 characters long; stoll then skips the blanks and stops at the unit, so
    // "VmSize:   123456 kB" gives 123456.
    if (line.starts_with("VmSize:")) vm_kb = std::stoll(line.substr(7));
  }
  rlimit limit{};
  // Without a known size or limit the cap would mean nothing, so the run counts as failed.
  // getrlimit also fills in the hard limit, which setrlimit needs and which stays as it is.
  if (vm_kb < 0 || ::getrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(1);
  // Leaves 1 GiB of headroom. With pool_max_conns at 2147483647, even one byte reserved for each
  // possible connection would need almost 2 GiB and fail.
  limit.rlim_cur = static_cast<rlim_t>(vm_kb * 1024 + (1LL << 30));
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(1);
  Result<std::shared_ptr<Pool>> pool = Pool::Create(conninfo);
  if (!pool) {
    std::fprintf(stderr, "%s\n", pool.error().message.c_str());
    std::_Exit(1);
  }
  const QueryResult r = (*pool)->Exec("SELECT 'ok'::text", {});
  if (r.error || r.rows != std::vector<Row>{{"ok"}}) {
    std::fprintf(stderr, "%s\n",
                 r.error ? r.error->message.c_str() : "unexpected rows");
    std::_Exit(1);
  }
  // Ends the process at once, without running destructors or exit handlers, while the pool still
  // exists.
  std::_Exit(0);
}

using PoolDbDeathTest = PoolDbTest;

TEST_F(PoolDbDeathTest, HugeMaxConnsCostsNothingUpFront) {
  const std::string conninfo = ConnInfo("pool_max_conns=2147483647");
  // The function runs in a child process, so neither the memory cap nor the exit touches the other
  // tests. The empty pattern accepts whatever the child prints.
  EXPECT_EXIT(RunInCappedAddressSpace(conninfo), ::testing::ExitedWithCode(0),
              "");
}

TEST_F(PoolDbTest, ParameterWithANulByteIsRefusedUnsent) {
  using namespace std::string_literals;
  const std::string want = R"(invalid byte sequence for encoding "UTF8": 0x00)";
  // The s suffix keeps the bytes after a NUL, which a plain literal would lose on conversion to a
  // string. The cases put the NUL in the middle, alone, and at the end of the second parameter, so
  // every parameter has to be scanned over its full length.
  const std::vector<std::string> cases[] = {
      {"acme\0x"s, "n"},
      {"\0"s, "n"},
      {"acme", "n\0"s},
  };
  const std::string insert =
      "INSERT INTO pg_temp.pool_test_nul VALUES ($1, $2)";
  auto check = [&](const QueryResult& r) {
    EXPECT_EQ(r.error ? r.error->message : "", want);
    EXPECT_EQ(r.rows_affected, 0);
    EXPECT_TRUE(r.rows.empty());
    EXPECT_TRUE(r.column_types.empty());
  };
  // One connection, so the temporary table is seen by every statement.
  auto pool = MakePool("pool_max_conns=1");
  ASSERT_NE(pool, nullptr);
  {
    Result<Lease> lease = pool->Acquire();
    ASSERT_TRUE(lease.has_value()) << lease.error().message;
    const QueryResult created = lease->Exec(
        "CREATE TEMP TABLE pool_test_nul (server text, note text)", {});
    ASSERT_FALSE(created.error.has_value()) << created.error->message;
    for (const auto& params : cases) {
      SCOPED_TRACE("Lease::Exec " + testing::PrintToString(params));
      // The lease's block closes before the same cases go through Pool::Exec: with only one
      // connection in the pool, those calls would otherwise wait for it until they time out.
      check(lease->Exec(insert, params));
    }
  }
  for (const auto& params : cases) {
    SCOPED_TRACE("Pool::Exec " + testing::PrintToString(params));
    check(pool->Exec(insert, params));
  }
  // Nothing reached the table, and the connection still works.
  const QueryResult r =
      pool->Exec("SELECT count(*)::text FROM pg_temp.pool_test_nul", {});
  EXPECT_EQ(r.error ? r.error->message : "", "");
  // A parameter cut short at its NUL would have left a row here, so a count of zero shows that no
  // shortened value was stored.
  EXPECT_EQ(r.rows, (std::vector<Row>{{"0"}}));
}

TEST_F(PoolDbTest, DecodesServerTimestamps) {
  auto pool = MakePool("");
  ASSERT_NE(pool, nullptr);
  const QueryResult r = pool->Exec(
      "SELECT now(), ((extract(epoch FROM now()) - 946684800) * "
      "1000000)::int8, "
      "'infinity'::timestamptz, '-infinity'::timestamp, "
      "'2000-01-01 00:00:01.5'::timestamp, '1999-12-31 23:59:59'::timestamp",
      {});
  ASSERT_FALSE(r.error.has_value()) << r.error->message;
  ASSERT_EQ(r.rows.size(), 1u);
  const Row& row = r.rows[0];
  ASSERT_EQ(row.size(), 6u);
  // now() stays the same within a statement, so both columns describe one instant: the first as a
  // timestamp, the second as the same microsecond count worked out in SQL and read by BigEndian.
  EXPECT_EQ(DecodeTimestamp(*row[0]), BigEndian(*row[1]));
  EXPECT_EQ(DecodeTimestamp(*row[2]), std::nullopt);
  EXPECT_EQ(DecodeTimestamp(*row[3]), std::nullopt);
  // 1.5 seconds after the start of 2000 is 1,500,000 microseconds; the last value, one second
  // before it, must come out negative.
  EXPECT_EQ(DecodeTimestamp(*row[4]), 1'500'000);
  EXPECT_EQ(DecodeTimestamp(*row[5]), -1'000'000);
}

}  // namespace
}  // namespace tf::store

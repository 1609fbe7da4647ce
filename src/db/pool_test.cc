/*
 * Exercises the connection pool, its leases, transactions and typed field readers, for the most
 * part against a live PostgreSQL server. Tests that need the server use PoolDbTest, whose MakePool
 * adds pool keys to the test connection string, and compare outcomes as plain values made by
 * Flatten. A second pool, mostly called observer, watches or ends the sessions of the pool under
 * test, so its own session has to stay apart from theirs. CuttingProxy stands between pool and
 * server where a test needs a lost or a silent connection. Effects of background work are awaited
 * through Eventually, as the health pass, cancels and late openings run on other threads.
 */
#include "db/pool.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/test_db.h"
#include "util/executor.h"

namespace tf::db {
namespace {

using Row = std::vector<std::optional<std::string>>;

// A statement's outcome in plain values, for comparing.
struct Outcome {
  // Stays empty when the statement failed, since Flatten returns before it looks at the columns;
  // cases that expect an error therefore list no types.
  std::vector<std::uint32_t> column_types;
  test::Rows rows;
  std::int64_t rows_affected = 0;
  // Unset on success. Tests compare it whole with std::nullopt, or use value_or("") so that a
  // success and a failure print as text side by side.
  std::optional<std::string> error;
};

// Takes the row count from whichever side `r` holds: an error has a count of its own, because a
// statement can report rows and still fail when it commits (see
// RowsAffectedAlsoBesideACommitTimeError). Cells are copied into plain strings, so two outcomes
// compare with == and print in a failure message.
Outcome Flatten(const DbResult<Rows>& r) {
  Outcome out;
  if (!r) {
    out.rows_affected = r.error().rows_affected;
    out.error = r.error().message;
    return out;
  }
  for (std::size_t c = 0; c < r->columns(); ++c) {
    out.column_types.push_back(r->column_type(c));
  }
  out.rows = test::Cells(*r);
  out.rows_affected = r->affected();
  return out;
}

// Type OIDs of the server's catalog.
constexpr std::uint32_t kBool = 16;
constexpr std::uint32_t kBytea = 17;
constexpr std::uint32_t kInt8 = 20;
constexpr std::uint32_t kInt4 = 23;
constexpr std::uint32_t kText = 25;

// Builds a string from byte values, zeros included: the length comes from the list, where a plain
// literal turned into a string would stop at its first zero. Bytes({0, 0xff}) has size 2.
std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Reads `bytes` as the big-endian two's complement number that the server's binary format uses;
// eight bytes of 0xff give -1. The cast to unsigned char matters, since a negative char would be
// widened with ones and overwrite the higher bytes already read. Shorter input is not
// sign-extended: four bytes of 0xff give 4294967295.
std::int64_t BigEndian(const std::string& bytes) {
  std::uint64_t bits = 0;
  for (char b : bytes) bits = (bits << 8) | static_cast<unsigned char>(b);
  return static_cast<std::int64_t>(bits);
}

// Sets (or with nullopt removes) an environment variable for one scope.
class ScopedEnv {
 public:
  // Copies the old value before the change, because the pointer getenv gives need not survive
  // setenv. A variable that was absent leaves `old_` unset, and the destructor then removes the
  // name again instead of leaving it set to an empty text.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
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

// The input is the server's binary timestamp: eight big-endian bytes counting microseconds from
// 2000-01-01. The bytes 0x0f4240 are 1,000,000, thus one second. The largest and the smallest
// 64-bit value stand for infinity and -infinity, so the maximum less one must still decode while
// both extremes must not.
TEST(DecodeTimestampTest, BinaryValues) {
  struct Case {
    std::string name;
    std::string in;
    // nullopt where the bytes name no finite instant or are not exactly eight long; the cases of
    // 7, 9 and 0 bytes test the length.
    std::optional<std::int64_t> want;
  };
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

// Needs no server, as Create refuses all of these strings before anything connects. The first case
// also holds the masking rule: the error quotes the string with `xxxxx` in place of the password.
// In the last case the string sets no port, so the bad value can come from PGPORT alone and the
// error has to name that variable.
TEST(PoolCreateTest, ChecksTheStringAndTheEnvironment) {
  struct Case {
    std::string conninfo;
    // nullopt removes PGPORT for the case, so that a port set in the environment of whoever runs
    // the test cannot change the error.
    std::optional<std::string> pgport;
    std::string want;
  };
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
    ScopedEnv port("PGPORT", c.pgport);
    // Removed together with the SSL mode, so that settings of the machine running the test cannot
    // bring an error of their own ahead of the expected one.
    ScopedEnv service("PGSERVICE", std::nullopt);
    ScopedEnv sslmode("PGSSLMODE", std::nullopt);
    Result<std::shared_ptr<Pool>> pool = Pool::Create(c.conninfo);
    // An ASSERT, since error() may be read only when the result holds no value.
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error().message, c.want);
  }
}

// Needs no server either: the socket's directory does not exist, so connecting fails at once.
// Create still succeeds because connections open on demand, and the connect error reaches the
// caller unchanged from Acquire and from Pool::Exec alike.
TEST(PoolCreateTest, ServerDownFailsAtAcquireNotAtCreate) {
  Result<std::shared_ptr<Pool>> pool = Pool::Create(
      "host=/nonexistent-pool-test port=5432 user=nobody dbname=x");
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  const std::string want =
      "connection to server on socket \"/nonexistent-pool-test/.s.PGSQL.5432\" "
      "failed: No such file or directory";
  Result<Lease> lease = (*pool)->Acquire();
  ASSERT_FALSE(lease.has_value());
  EXPECT_EQ(lease.error().message, want);
  // A failed attempt frees its slot: the next one fails the same way.
  const Outcome result = Flatten((*pool)->Exec("SELECT 1", {}));
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(*result.error, want);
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
    Result<std::shared_ptr<Pool>> pool = Pool::Create(ConnInfo(keys));
    // The streamed text is evaluated only when the check fails, so error() is not touched on a
    // good result. The check is an EXPECT because an ASSERT cannot return from a function that
    // gives a value; callers get null instead and assert on it before they use the pool.
    EXPECT_TRUE(pool.has_value()) << pool.error().message;
    return pool.has_value() ? *pool : nullptr;
  }

  // The test server's connection string with `keys` added.
  std::string ConnInfo(const std::string& keys) const {
    // Works for both forms of connection string. With keys `a=1 b=2`, a URL without a query gets
    // `?a=1&b=2`, a URL with one gets `&a=1&b=2`, and a keyword string gets ` a=1 b=2`. Works on a
    // copy, so one test can make several pools with different keys.
    std::string conninfo = base_;
    if (!keys.empty()) {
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
    // The process id tells concurrent test runs apart. Within one process the same label gives the
    // same name, so uses that must not see each other need labels of their own: "max" in process
    // 12 gives pool_test_max_12.
    return fmt::format("pool_test_{}_{}", what, ::getpid());
  }

  // The backend process of whichever connection runs the statement.
  static std::string BackendPid(Pool& pool) {
    // The connection is borrowed and given back within the call. With a pool of one, two equal
    // results therefore show that the connection was kept, and two different ones that it was
    // replaced. A failure gives the empty text, which would also count as different, so callers
    // rule it out separately.
    const Outcome r = Flatten(pool.Exec("SELECT pg_backend_pid()::text", {}));
    EXPECT_FALSE(r.error.has_value()) << *r.error;
    return r.rows.empty() || !r.rows[0][0] ? "" : *r.rows[0][0];
  }

  // Open connections named `application_name`, as the server sees them.
  static int OpenConnections(Pool& observer,
                             const std::string& application_name) {
    // Counts on the server's side, so it also sees connections the pool has lost track of. The
    // observer must not carry `application_name` itself or it would count its own session.
    const std::vector<std::string> params = {application_name};
    const Outcome r = Flatten(observer.Exec(
        "SELECT count(*)::text FROM pg_stat_activity WHERE application_name = "
        "$1",
        params));
    EXPECT_FALSE(r.error.has_value()) << *r.error;
    // -1 on failure, a number no test expects, so a failed query cannot pass for "none open".
    return r.rows.empty() || !r.rows[0][0] ? -1 : std::stoi(*r.rows[0][0]);
  }

  // Whether `done` comes to hold; gives up only after a span far beyond any
  // working pool's, so that a broken one fails instead of hanging.
  template <class Pred>
  static bool Eventually(Pred done) {
    // `done` is tried at least once, before the clock is looked at, and then about every 20 ms. It
    // may run many times, so it has to be repeatable without side effects that matter.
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

// Parameters go out as text and results come back in binary. So -2 as int4 is ff ff ff fe,
// 4294967296 (2 to the power 32) as int8 has just its fourth byte set to 1, and text stays UTF-8.
// Four parts of the outcome are compared in each case, so an error also has to come without rows,
// types or a count.
TEST_F(PoolDbTest, ExecGivesBinaryRowsTypesCountsAndOneLineErrors) {
  auto pool = MakePool("");
  ASSERT_NE(pool, nullptr);
  struct Case {
    std::string sql;
    std::vector<std::string> params;
    // A query that finds nothing still has its column types, as `SELECT 1 WHERE false` shows,
    // while the empty statement succeeds with neither columns nor rows.
    std::vector<std::uint32_t> want_types;
    std::vector<Row> want_rows;
    std::int64_t want_affected;
    std::optional<std::string> want_error;
  };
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
    const Outcome r = Flatten(pool->Exec(c.sql, c.params));
    EXPECT_EQ(r.column_types, c.want_types);
    EXPECT_EQ(r.rows, c.want_rows);
    EXPECT_EQ(r.rows_affected, c.want_affected);
    EXPECT_EQ(r.error, c.want_error);
  }
}

TEST_F(PoolDbTest, UnknownKeysReachTheServerAsRunTimeParameters) {
  auto pool = MakePool(
      R"(search_path='s1, "my schema"' statement_timeout=5s application_name=a\ b)");
  ASSERT_NE(pool, nullptr);
  const Outcome r =
      Flatten(pool->Exec("SELECT current_setting('search_path'), "
                         "current_setting('statement_timeout'), "
                         "current_setting('application_name')",
                         {}));
  ASSERT_FALSE(r.error.has_value()) << *r.error;
  EXPECT_EQ(r.rows, (std::vector<Row>{{R"(s1, "my schema")", "5s", "a b"}}));
}

// Prepared statements run on generic plans, which statistics cannot turn
// into a plan made anew at each execution; a connection string that sets
// the mode keeps its own. A pool of one made from a pool is set up alike.
TEST_F(PoolDbTest, SessionsUseGenericPlansUnlessTheStringSaysOtherwise) {
  struct Case {
    std::string keys;
    // Runs the case on a pool that Single made from the first one.
    bool single;
    std::string mode;
    std::string plans;  // generic/custom after three executions
  } cases[] = {
      {"", false, "force_generic_plan", "3/0"},
      {"", true, "force_generic_plan", "3/0"},
      {"plan_cache_mode=auto", false, "auto", "0/3"},
      {"options='-c plan_cache_mode=force_custom_plan'", false,
       "force_custom_plan", "0/3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys + (c.single ? " (single)" : ""));
    std::shared_ptr<Pool> pool = MakePool(c.keys);
    ASSERT_NE(pool, nullptr);
    if (c.single) {
      Result<std::shared_ptr<Pool>> single = pool->Single();
      ASSERT_TRUE(single.has_value()) << single.error().message;
      // Drops the test's only reference to the pool it was made from, so the single pool has to
      // work on its own from here.
      pool = *single;
    }
    Result<Lease> lease = pool->Acquire();
    ASSERT_TRUE(lease.has_value()) << lease.error().message;
    const std::vector<std::string> params = {"1"};
    // Runs on one lease, since pg_prepared_statements shows a session its own statements alone.
    // The three calls share a name, so the statement is prepared once and executed three times,
    // and the two counters add up to 3. In auto mode the server plans the first five executions
    // anew, hence 0/3 there.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(lease->ExecPrepared("tf_plan", "SELECT $1::int + 1", params)
                      .has_value());
    }
    const Outcome r = Flatten(lease->Exec(
        "SELECT current_setting('plan_cache_mode'), "
        "generic_plans || '/' || custom_plans FROM pg_prepared_statements "
        "WHERE name = 'tf_plan'",
        {}));
    ASSERT_FALSE(r.error.has_value()) << *r.error;
    EXPECT_EQ(r.rows, (std::vector<Row>{{c.mode, c.plans}}));
  }
}

// One lease serves all the steps, because temporary tables belong to their session and each step
// works on the rows the earlier ones left.
TEST_F(PoolDbTest, RowsAffectedAlsoBesideACommitTimeError) {
  auto pool = MakePool("");
  ASSERT_NE(pool, nullptr);
  Result<Lease> lease = pool->Acquire();
  ASSERT_TRUE(lease.has_value()) << lease.error().message;
  struct Step {
    std::string sql;
    std::vector<std::string> params;
    // Checked beside an error as well. The child row 99 is inserted, which counts 1, and the
    // deferred foreign key refuses it when the statement commits; the duplicate key is refused
    // during the insert itself and counts 0.
    std::int64_t want_affected;
    std::optional<std::string> want_error;
  };
  // The parents 1, 2, 3 become 1, 12, 13, as the update moves the two ids above 1. Child 99 has no
  // parent and is undone, child 12 has one and stays. Inserting parent 1 again collides with the
  // row the update left alone. That leaves one child and three parents for the two deletes; the
  // child goes first, since it refers to a parent.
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
    const Outcome r = Flatten(lease->Exec(s.sql, s.params));
    EXPECT_EQ(r.rows_affected, s.want_affected);
    EXPECT_EQ(r.error, s.want_error);
  }
}

// Twelve threads take five leases each from a pool of three. The limit is checked in three ways:
// by the leases held at one time, by the distinct backends that answered, and by the sessions the
// server sees at the end.
TEST_F(PoolDbTest, MaxConnsHoldsUnderConcurrentUse) {
  const std::string name = UniqueName("max");
  auto pool = MakePool("pool_max_conns=3 application_name=" + name);
  auto observer = MakePool("pool_max_conns=1");
  ASSERT_NE(pool, nullptr);
  ASSERT_NE(observer, nullptr);

  std::atomic<int> in_use{0};
  std::atomic<int> most_in_use{0};
  // Guards `pids` and `errors`, which the threads fill; the main thread reads them without it once
  // all are joined.
  std::mutex mu;
  std::set<std::string> pids;
  std::vector<std::string> errors;
  std::vector<std::thread> threads;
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
        // Raises the maximum without a lock. A failed exchange loads the current value into
        // `seen`, so the loop tries again while `now` is still larger and stops once another
        // thread has stored as much. With `now` 3 and 2 stored, it ends with 3 in place.
        int seen = most_in_use.load();
        while (now > seen && !most_in_use.compare_exchange_weak(seen, now)) {
        }
        const Outcome r = Flatten(
            lease->Exec("SELECT pg_backend_pid()::text, pg_sleep(0.01)", {}));
        // Lowered while the lease is still held, as the lease ends with the loop's round. The
        // counter can therefore run below the number of leases lent but not above it, and a
        // reading over 3 would be a real excess.
        --in_use;
        // Taken after the statement has run. Held around it, the lock would let one thread at a
        // time reach the database and the limit would go untested.
        std::lock_guard lock(mu);
        if (r.error) {
          errors.push_back(*r.error);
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
  // More than three backends would mean that connections were closed and opened again during the
  // run, even if no more than three were open at any moment.
  EXPECT_LE(pids.size(), 3u);
  EXPECT_LE(OpenConnections(*observer, name), 3);
}

TEST_F(PoolDbTest, StatsCountIdleAndLentConnections) {
  auto pool = MakePool("pool_max_conns=3");
  ASSERT_NE(pool, nullptr);
  // Reads both numbers from one call, so they belong to the same instant.
  auto counts = [&] {
    const Pool::Counts c = pool->Stats();
    return std::pair(c.idle, c.in_use);
  };
  EXPECT_EQ(counts(), std::pair(0, 0));
  {
    // Two leases held together need two connections, since the first is not idle when the second
    // is asked for.
    Result<Lease> first = pool->Acquire();
    Result<Lease> second = pool->Acquire();
    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_EQ(counts(), std::pair(0, 2));
    { Lease returned = std::move(*second); }
    // One connection is back after the lease moved out of `second` has ended. What is left in
    // `second` is an emptied lease that must give nothing back at the end of the block, where the
    // counts have to come to 2 and 0.
    EXPECT_EQ(counts(), std::pair(1, 1));
  }
  EXPECT_EQ(counts(), std::pair(2, 0));
  // A connection closed on return leaves both counts.
  {
    Result<Lease> lease = pool->Acquire();
    ASSERT_TRUE(lease.has_value()) << lease.error().message;
    EXPECT_EQ(counts(), std::pair(1, 1));
    // The session ends itself, so the lease goes back with a dead connection. Of the two idle ones
    // one was lent, giving 1 and 1; it is closed on return rather than kept, which leaves 1 and 0.
    const DbResult<Rows> r =
        lease->Exec("SELECT pg_terminate_backend(pg_backend_pid())", {});
    EXPECT_FALSE(r.has_value());
  }
  EXPECT_EQ(counts(), std::pair(1, 0));
}

// The temporary table is the trace: made inside the transaction, it is gone once that is rolled
// back. The backend's pid is compared too, because a replaced connection would lack the table just
// the same and hide a rollback that did not happen.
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
  auto pool = MakePool("pool_max_conns=1");
  ASSERT_NE(pool, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pid;
    {
      Result<Lease> lease = pool->Acquire();
      ASSERT_TRUE(lease.has_value()) << lease.error().message;
      const Outcome first =
          Flatten(lease->Exec("SELECT pg_backend_pid()::text", {}));
      ASSERT_EQ(first.rows.size(), 1u);
      pid = first.rows[0][0].value_or("");
      // The results are dropped on purpose: the last statement of the second case is meant to fail
      // and leave the transaction in its failed state.
      for (const std::string& sql : c.statements) (void)lease->Exec(sql, {});
    }
    // The same connection comes back, outside any transaction.
    const Outcome r = Flatten(pool->Exec(
        "SELECT pg_backend_pid()::text, to_regclass('pg_temp.pool_test_tx') IS "
        "NULL, "
        "pg_current_xact_id_if_assigned() IS NULL",
        {}));
    ASSERT_FALSE(r.error.has_value()) << *r.error;
    // Each Bytes({1}) is a binary true: to_regclass gives null for a table that does not exist,
    // and the transaction id is null when the session has none assigned.
    EXPECT_EQ(r.rows, (std::vector<Row>{{pid, Bytes({1}), Bytes({1})}}));
  }
}

TEST_F(PoolDbTest, BrokenConnectionIsClosedAndReplaced) {
  auto pool = MakePool("pool_max_conns=1");
  ASSERT_NE(pool, nullptr);
  const std::string first = BackendPid(*pool);
  // The statement reached the server and ran, so the loss has to be reported, not covered by
  // sending it again. The text is the one the server sends before it closes the session.
  const Outcome killed =
      Flatten(pool->Exec("SELECT pg_terminate_backend(pg_backend_pid())", {}));
  ASSERT_TRUE(killed.error.has_value());
  EXPECT_EQ(*killed.error,
            "terminating connection due to administrator command");
  // With one slot, a leaked slot would make this wait forever.
  const std::string second = BackendPid(*pool);
  // Checked on its own, since the empty text of a failed BackendPid would differ from `first` as
  // well.
  EXPECT_NE(second, "");
  EXPECT_NE(second, first);
}

TEST_F(PoolDbTest, ConnectionPastItsLifetimeIsClosedOnReturn) {
  struct Case {
    std::string keys;
    // Whether two statements in a row are answered by the same backend. A lifetime of 1ns is over
    // before the first statement comes back, so its connection is closed on return and the second
    // one needs a new backend.
    bool same_connection;
    // Sessions left once both statements are done: the one kept idle, or none where each was
    // closed as it came back.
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
    // Numbered for each case, so that a session of the case before, still on its way out, is not
    // counted in this one.
    const std::string name = UniqueName(fmt::format("lifetime{}", ++n));
    auto pool = MakePool(c.keys + " application_name=" + name);
    ASSERT_NE(pool, nullptr);
    const std::string first = BackendPid(*pool);
    const std::string second = BackendPid(*pool);
    EXPECT_NE(first, "");
    EXPECT_EQ(first == second, c.same_connection);
    // Awaited, because the server takes a closed session off its list a little after the client
    // has closed it.
    EXPECT_TRUE(Eventually(
        [&] { return OpenConnections(*observer, name) == c.open_after; }));
  }
}

// No statement is run on the first pool, so its two sessions can come from the background pass
// alone. The second part needs the opposite: one connection opened by a statement, then left idle
// past its time.
TEST_F(PoolDbTest, HealthPassOpensTheMinimumAndClosesIdleConnections) {
  auto observer = MakePool("pool_max_conns=1");
  ASSERT_NE(observer, nullptr);

  const std::string kept = UniqueName("min");
  auto pool = MakePool(
      "pool_min_conns=2 pool_health_check_period=20ms "
      "application_name=" +
      kept);
  ASSERT_NE(pool, nullptr);
  EXPECT_TRUE(
      Eventually([&] { return OpenConnections(*observer, kept) == 2; }));
  // Drops the pool's only reference here; its idle sessions have to go with it, which the wait for
  // 0 checks.
  pool.reset();
  EXPECT_TRUE(
      Eventually([&] { return OpenConnections(*observer, kept) == 0; }));

  const std::string idle = UniqueName("idle");
  pool = MakePool(
      "pool_max_conn_idle_time=1ms pool_health_check_period=20ms "
      "application_name=" +
      idle);
  ASSERT_NE(pool, nullptr);
  // Opens a session first. Without it the wait below would find 0 at once and prove nothing.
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
    // Stands before the pool, so the variable is set when Create runs and the old value comes back
    // after the pool is gone.
    ScopedEnv empty(var, "");
    auto pool = MakePool("");
    ASSERT_NE(pool, nullptr);
    const Outcome r = Flatten(pool->Exec("SELECT 'ok'::text", {}));
    EXPECT_EQ(r.error.value_or(""), "");
    EXPECT_EQ(r.rows, (std::vector<Row>{{"ok"}}));
    // Create takes the variable out of the process's environment, where the client library would
    // read it, and does not just skip it for this pool.
    EXPECT_EQ(std::getenv(var), nullptr);
  }
}

// What is checked is the encoding the session uses and the number of bytes stored, since a wrong
// encoding can go unseen when the same text is merely sent and read back.
TEST_F(PoolDbTest, TextsAreUtf8WhateverPGCLIENTENCODING) {
  struct Case {
    std::optional<std::string> pgclientencoding;
    std::string keys;
    std::string want_encoding;
    std::int32_t want_octets;  // of "héllo" as the server stores it
  };
  // "héllo" has five characters and six UTF-8 bytes, as é takes two. Read as LATIN1, those six
  // bytes are six characters, and the two that made up the é take two bytes each when stored as
  // UTF-8: 4 + 2 * 2 = 8.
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
    const Outcome r = Flatten(pool->Exec(
        "SELECT current_setting('client_encoding'), octet_length($1::text)",
        params));
    EXPECT_EQ(r.error.value_or(""), "");
    // The length comes back as a four-byte integer, and small values such as 6 and 8 fill just its
    // last byte.
    const auto octets = static_cast<unsigned char>(c.want_octets);
    EXPECT_EQ(r.rows,
              (std::vector<Row>{{c.want_encoding, Bytes({0, 0, 0, octets})}}));
  }
}

TEST_F(PoolDbTest, AcquireGivesUpAfterItsTimeoutWhileAllAreInUse) {
  using namespace std::chrono_literals;
  // The one value given to PoolOptions is its first member, the acquire timeout; the answer
  // timeout keeps its default, so the error can be told apart from that of a silent server.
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
    const Outcome r = Flatten(held->Exec("SELECT pg_backend_pid()::text", {}));
    ASSERT_EQ(r.rows.size(), 1u);
    pid = r.rows[0][0].value_or("");

    const auto start = std::chrono::steady_clock::now();
    // The only connection is held by this same thread, so nothing can come back during the wait
    // and the timeout has to end it.
    Result<Lease> waited = pool.Acquire();
    const auto waited_for = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().message, want);
    // Just a lower bound: the wait must not end early, while an upper limit would fail on a busy
    // machine.
    EXPECT_GE(waited_for, 200ms);
    // Pool::Exec takes a lease of its own and passes the failed Acquire on as its error.
    const Outcome r2 = Flatten(pool.Exec("SELECT 1", {}));
    EXPECT_EQ(r2.error.value_or(""), want);
  }
  // The timed-out callers took nothing: the returned connection serves.
  EXPECT_EQ(BackendPid(pool), pid);
}

// The counterpart of the test above: here the connection comes back during the wait. A timeout of
// zero has to mean no limit, as reading it as "do not wait" would fail at once.
TEST_F(PoolDbTest, AcquireWaitsForAConnectionThatComesBack) {
  using namespace std::chrono_literals;
  // No limit, and a limit far beyond the wait.
  for (std::chrono::milliseconds timeout : {0ms, 120'000ms}) {
    SCOPED_TRACE(timeout.count());
    Result<std::shared_ptr<Pool>> created =
        Pool::Create(ConnInfo("pool_max_conns=1"), PoolOptions{timeout});
    ASSERT_TRUE(created.has_value()) << created.error().message;
    Pool& pool = **created;
    // Kept in an optional so that the other thread can end the lease with reset() while this one
    // waits inside Exec.
    std::optional<Result<Lease>> held(pool.Acquire());
    ASSERT_TRUE(held->has_value()) << held->error().message;
    std::thread returner([&] {
      std::this_thread::sleep_for(300ms);
      held.reset();
    });
    // Called while the returner still sleeps, so in the usual run it has to wait about 300 ms for
    // the connection. The thread is joined before the checks, since it refers to `held` on this
    // stack.
    const Outcome r = Flatten(pool.Exec("SELECT 'ok'::text", {}));
    returner.join();
    EXPECT_EQ(r.error.value_or(""), "");
    EXPECT_EQ(r.rows, (std::vector<Row>{{"ok"}}));
  }
}

// Caps the address space a little above what the process uses now, so that
// memory sized by pool_max_conns cannot be had, then creates a pool from
// `conninfo` and runs one statement. Exits 0 when both work, else prints
// the error and exits 1.
[[noreturn]] void RunInCappedAddressSpace(const std::string& conninfo) {
  // Runs in the child process of a death test, so the limit set here does not touch the other
  // tests. The present size is read from Linux's process status, in kB; `vm_kb` stays -1 when the
  // line is missing, and the child then exits with 1.
  std::ifstream status("/proc/self/status");
  long long vm_kb = -1;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) vm_kb = std::stoll(line.substr(7));
  }
  // Read first and then changed in its soft part alone, so the hard limit is handed back as it
  // was.
  rlimit limit{};
  if (vm_kb < 0 || ::getrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(1);
  // One GiB above the present size. That is room for a pool and one connection, but not for
  // anything sized by a maximum of 2147483647: even a single byte for each possible connection
  // would take 2 GiB.
  limit.rlim_cur = static_cast<rlim_t>(vm_kb * 1024 + (1LL << 30));
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(1);
  Result<std::shared_ptr<Pool>> pool = Pool::Create(conninfo);
  if (!pool) {
    std::fprintf(stderr, "%s\n", pool.error().message.c_str());
    std::_Exit(1);
  }
  const Outcome r = Flatten((*pool)->Exec("SELECT 'ok'::text", {}));
  if (r.error || r.rows != std::vector<Row>{{"ok"}}) {
    std::fprintf(stderr, "%s\n",
                 r.error ? r.error->c_str() : "unexpected rows");
    std::_Exit(1);
  }
  // Leaves without running destructors or exit handlers, so the status tells how the statement
  // went and cannot be changed by the teardown that a normal exit would run.
  std::_Exit(0);
}

using PoolDbDeathTest = PoolDbTest;

// GoogleTest runs suites whose names end in DeathTest ahead of the others, before those have
// started threads, which is what the alias of the fixture is for. The child exits with 0 only when
// both Create and the statement worked.
TEST_F(PoolDbDeathTest, HugeMaxConnsCostsNothingUpFront) {
  const std::string conninfo = ConnInfo("pool_max_conns=2147483647");
  EXPECT_EXIT(RunInCappedAddressSpace(conninfo), ::testing::ExitedWithCode(0),
              "");
}

// A parameter is handed to the client library as a C string, which ends at its first NUL:
// `acme\0x` would be stored as `acme` without any error. The pool has to refuse it, whether the
// NUL is in the middle, alone, or last in the second parameter.
TEST_F(PoolDbTest, ParameterWithANulByteIsRefusedUnsent) {
  using namespace std::string_literals;
  const std::string want = R"(invalid byte sequence for encoding "UTF8": 0x00)";
  // The `s` suffix keeps the literal's full length; without it the string would be built from a
  // pointer and stop at the NUL, leaving nothing to refuse.
  const std::vector<std::string> cases[] = {
      {"acme\0x"s, "n"},
      {"\0"s, "n"},
      {"acme", "n\0"s},
  };
  const std::string insert =
      "INSERT INTO pg_temp.pool_test_nul VALUES ($1, $2)";
  // A refusal has to look like an error of the server: a message, but no count, rows or column
  // types.
  auto check = [&](const Outcome& r) {
    EXPECT_EQ(r.error.value_or(""), want);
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
    const Outcome created = Flatten(lease->Exec(
        "CREATE TEMP TABLE pool_test_nul (server text, note text)", {}));
    ASSERT_FALSE(created.error.has_value()) << *created.error;
    for (const auto& params : cases) {
      SCOPED_TRACE("Lease::Exec " + testing::PrintToString(params));
      check(Flatten(lease->Exec(insert, params)));
    }
  }
  // The same through Pool::Exec, which borrows for itself. The lease above has to be gone by now,
  // or this pool of one would have nothing to lend.
  for (const auto& params : cases) {
    SCOPED_TRACE("Pool::Exec " + testing::PrintToString(params));
    check(Flatten(pool->Exec(insert, params)));
  }
  // Nothing reached the table, and the connection still works.
  const Outcome r = Flatten(
      pool->Exec("SELECT count(*)::text FROM pg_temp.pool_test_nul", {}));
  EXPECT_EQ(r.error.value_or(""), "");
  // The count also shows that the connection was kept, as the temporary table would be missing on
  // a new one.
  EXPECT_EQ(r.rows, (std::vector<Row>{{"0"}}));
}

TEST_F(PoolDbTest, DecodesServerTimestamps) {
  auto pool = MakePool("");
  ASSERT_NE(pool, nullptr);
  const Outcome r = Flatten(pool->Exec(
      "SELECT now(), ((extract(epoch FROM now()) - 946684800) * "
      "1000000)::int8, "
      "'infinity'::timestamptz, '-infinity'::timestamp, "
      "'2000-01-01 00:00:01.5'::timestamp, '1999-12-31 23:59:59'::timestamp",
      {}));
  ASSERT_FALSE(r.error.has_value()) << *r.error;
  // Both sizes are asserted before anything is indexed, so a wrong answer fails the test instead
  // of reading past the end.
  ASSERT_EQ(r.rows.size(), 1u);
  const Row& row = r.rows[0];
  ASSERT_EQ(row.size(), 6u);
  // Compares the decoder with the server's own arithmetic. now() is the same instant throughout a
  // statement, and 946684800 is the Unix time of 2000-01-01, so the second column holds the
  // microseconds since then as a plain integer.
  EXPECT_EQ(DecodeTimestamp(*row[0]), BigEndian(*row[1]));
  EXPECT_EQ(DecodeTimestamp(*row[2]), std::nullopt);
  EXPECT_EQ(DecodeTimestamp(*row[3]), std::nullopt);
  // One and a half seconds after the start of 2000 are 1,500,000 microseconds, and one second
  // before it is -1,000,000.
  EXPECT_EQ(DecodeTimestamp(*row[4]), 1'500'000);
  EXPECT_EQ(DecodeTimestamp(*row[5]), -1'000'000);
}

// Each reader answers for its own types and gives nullopt for the rest, NULL included. Int64 takes
// int2, int4 and int8 but neither numeric nor text; the two time readers take timestamp and
// timestamptz when finite, but no date and no text that looks like a time.
TEST_F(PoolDbTest, TypedReadersDecodeTheStoredTypes) {
  auto pool = MakePool("");
  ASSERT_NE(pool, nullptr);
  // 2024-03-05T07:08:09Z in Unix nanoseconds.
  const std::int64_t march5 =
      (DaysFromCivil(2024, 3, 5) * 86400 + 7 * 3600 + 8 * 60 + 9) *
      1'000'000'000;
  struct Case {
    std::string expr;
    std::optional<std::int64_t> want_int64;
    // A timestamp without zone is read as UTC and one with a zone is given in the local zone. The
    // instant is the same either way: 08:08:09+01 is 07:08:09 UTC, thus `march5` in both cases.
    std::optional<Time> want_time;
    std::optional<std::int64_t> want_nanos;
  };
  const Case cases[] = {
      {"(-2)::int2", -2, std::nullopt, std::nullopt},
      {"(-70000)::int4", -70000, std::nullopt, std::nullopt},
      {"4294967296::int8", 4294967296, std::nullopt, std::nullopt},
      {"(-9223372036854775807 - 1)::int8",
       std::numeric_limits<std::int64_t>::min(), std::nullopt, std::nullopt},
      {"NULL::int8", std::nullopt, std::nullopt, std::nullopt},
      {"7::numeric", std::nullopt, std::nullopt, std::nullopt},
      {"'7'::text", std::nullopt, std::nullopt, std::nullopt},
      {"'2024-03-05 07:08:09'::timestamp", std::nullopt, InUtc(march5), march5},
      {"'2024-03-05 08:08:09+01'::timestamptz", std::nullopt,
       InLocalZone(march5), march5},
      {"'2024-03-05 07:08:09.5'::timestamp", std::nullopt,
       InUtc(march5 + 500'000'000), march5 + 500'000'000},
      {"'infinity'::timestamptz", std::nullopt, std::nullopt, std::nullopt},
      {"'-infinity'::timestamp", std::nullopt, std::nullopt, std::nullopt},
      {"NULL::timestamptz", std::nullopt, std::nullopt, std::nullopt},
      {"'2024-03-05'::date", std::nullopt, std::nullopt, std::nullopt},
      {"'2024-03-05 07:08:09'::text", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    DbResult<Rows> r = pool->Exec("SELECT " + c.expr);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_EQ(r->size(), 1u);
    const Field f = r->front()[0];
    // The three readers are called on the same field in each case, so a reader that also answered
    // for a type not its own would show.
    EXPECT_EQ(f.Int64(), c.want_int64);
    EXPECT_EQ(f.Timestamp(), c.want_time);
    EXPECT_EQ(f.UnixNanos(), c.want_nanos);
  }

  struct TextCase {
    std::string expr;
    std::optional<std::string> want_text;
    // What Json gives. It equals Text except for jsonb, where the version byte in front is left
    // out; plain text types come through unchanged.
    std::optional<std::string> want_json;
  };
  const TextCase text_cases[] = {
      {"'h\u00e9llo'::text", "h\u00e9llo", "h\u00e9llo"},
      {"'v '::varchar", "v ", "v "},
      {"'c'::char(3)", "c  ", "c  "},
      {"''::text", "", ""},
      {"NULL::text", std::nullopt, std::nullopt},
      // json keeps the text as stored; jsonb rewrites it, and its binary
      // form starts with a format version byte.
      {R"('{"b":1,"a":1e2}'::json)", R"({"b":1,"a":1e2})",
       R"({"b":1,"a":1e2})"},
      {R"('{"b":1,"a":1e2}'::jsonb)",
       "\x01"
       R"({"a": 100, "b": 1})",
       R"({"a": 100, "b": 1})"},
      {"NULL::jsonb", std::nullopt, std::nullopt},
  };
  for (const TextCase& c : text_cases) {
    SCOPED_TRACE(c.expr);
    DbResult<Rows> r = pool->Exec("SELECT " + c.expr);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const Field f = r->front()[0];
    // NULL and the empty text are different things: `''::text` is a value of length zero, and its
    // field must not report null.
    EXPECT_EQ(f.is_null(), !c.want_text.has_value());
    EXPECT_EQ(f.Text(), c.want_text);
    EXPECT_EQ(f.Json(), c.want_json);
  }
}

TEST_F(PoolDbTest, RowsIterateInOrderAndShareTheirValues) {
  auto pool = MakePool("");
  ASSERT_NE(pool, nullptr);
  DbResult<Rows> r =
      pool->Exec("SELECT g, 'n' || g FROM generate_series(1, 3) g");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->columns(), 2u);
  EXPECT_EQ(r->column_type(0), kInt4);
  EXPECT_EQ(r->column_type(1), kText);
  EXPECT_EQ(r->affected(), 3);
  // The copy is made before `r` is assigned a new result, and is read after it, so its rows must
  // not depend on `r`.
  const Rows copy = *r;
  r = pool->Exec("SELECT 1 WHERE false");  // the copy keeps its rows
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->empty());
  std::vector<std::string> seen;
  // Written as db::Row because the file's own Row, a vector of optional strings, hides that name
  // here.
  for (const db::Row row : copy) {
    ASSERT_EQ(row.size(), 2u);
    seen.push_back(fmt::format("{}={}", row[0].Int64().value_or(-1),
                               row[1].Text().value_or("?")));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1=n1", "2=n2", "3=n3"}));
  // A statement without rows has no columns either.
  r = pool->Exec("SET application_name = 'x'");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // SET gives no rows, and the result then has to be empty in its columns as well, unlike the
  // SELECT above that merely found nothing.
  EXPECT_EQ(r->columns(), 0u);
  EXPECT_TRUE(r->empty());
}

TEST_F(PoolDbTest, TransactionCommitsOrRollsBack) {
  auto pool = MakePool("pool_max_conns=1");
  auto observer = MakePool("pool_max_conns=1");
  ASSERT_NE(pool, nullptr);
  ASSERT_NE(observer, nullptr);
  // An ordinary table, made and emptied by the observer's session, so its rows outlast the
  // transaction under test and a commit can be told from a rollback by counting them.
  const std::string table = UniqueName("tx");
  ASSERT_TRUE(observer->Exec("CREATE TABLE " + table + " (x int)"));
  const std::string insert = "INSERT INTO " + table + " VALUES (1)";
  struct Case {
    std::string name;
    // Runs in the transaction; gives what Commit said, nullopt when the
    // transaction was left without it.
    std::function<std::optional<Status>(Transaction&)> body;
    std::optional<std::string> want_commit;  // "" for success
    // Rows found afterwards: 1 only where the insert was committed.
    std::int64_t want_rows;
  };
  const Case cases[] = {
      {"committed",
       [&](Transaction& tx) -> std::optional<Status> {
         EXPECT_TRUE(tx.Exec(insert).has_value());
         return tx.Commit();
       },
       "", 1},
      {"left without Commit",
       [&](Transaction& tx) -> std::optional<Status> {
         EXPECT_TRUE(tx.Exec(insert).has_value());
         return std::nullopt;
       },
       std::nullopt, 0},
      {"committed after a failed statement",
       [&](Transaction& tx) -> std::optional<Status> {
         EXPECT_TRUE(tx.Exec(insert).has_value());
         EXPECT_FALSE(tx.Exec("SELECT 1 / 0").has_value());
         // The server answers COMMIT in a failed transaction by rolling back, without an error of
         // its own, so Commit has to notice this and fail; otherwise the lost insert would look
         // committed.
         return tx.Commit();
       },
       "current transaction is aborted, commands ignored until end of "
       "transaction block",
       0},
      {"refused at commit",
       [&](Transaction& tx) -> std::optional<Status> {
         EXPECT_TRUE(tx.Exec(insert).has_value());
         EXPECT_TRUE(tx.Exec("CREATE TEMP TABLE p (id int PRIMARY KEY)"));
         EXPECT_TRUE(
             tx.Exec("CREATE TEMP TABLE c (id int REFERENCES p "
                     "DEFERRABLE INITIALLY DEFERRED)"));
         // Succeeds although `p` is empty, since the foreign key is deferred. The check comes with
         // COMMIT, which fails and takes the first insert with it, along with both temporary
         // tables.
         EXPECT_TRUE(tx.Exec("INSERT INTO c VALUES (1)"));
         return tx.Commit();
       },
       "insert or update on table \"c\" violates foreign key constraint "
       "\"c_id_fkey\"",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // TRUNCATE needs the table to itself, so it also depends on the case before having ended its
    // transaction: one left open there would block it.
    ASSERT_TRUE(observer->Exec("TRUNCATE " + table));
    Result<Lease> lease = pool->Acquire();
    ASSERT_TRUE(lease.has_value()) << lease.error().message;
    {
      DbResult<Transaction> tx = Transaction::Begin(*lease);
      ASSERT_TRUE(tx.has_value()) << tx.error().message;
      // `tx` lives until the end of this block, inside the life of the lease. A body that returned
      // without Commit is rolled back there, before the check below runs.
      const std::optional<Status> committed = c.body(*tx);
      EXPECT_EQ(committed.has_value(), c.want_commit.has_value());
      if (committed && c.want_commit) {
        EXPECT_EQ(*committed ? "" : committed->error().message, *c.want_commit);
      }
    }
    // Over before the lease goes back: the next statement on it runs
    // outside any transaction.
    const Outcome r = Flatten(
        lease->Exec("SELECT (pg_current_xact_id_if_assigned() IS NULL)::text, "
                    "(SELECT count(*) FROM " +
                    table + ")::text"));
    EXPECT_EQ(r.error.value_or(""), "");
    // Asked on the same lease: "true" says that no transaction id is assigned any more, and the
    // count says what the transaction left behind.
    EXPECT_EQ(r.rows,
              (std::vector<Row>{{"true", std::to_string(c.want_rows)}}));
  }
  EXPECT_TRUE(observer->Exec("DROP TABLE " + table));
}

// Terminates the server process `pid` and waits until it is gone.
void Terminate(Pool& observer, const std::string& pid) {
  // With the second argument the server waits up to 30,000 ms for the process to end, and answers
  // true only when it is gone. Without that wait, the next statement could still meet a session
  // that is about to close.
  const std::vector<std::string> params = {pid};
  const Outcome r = Flatten(observer.Exec(
      "SELECT pg_terminate_backend($1::int, 30000)::text", params));
  EXPECT_EQ(r.error.value_or(""), "");
  EXPECT_EQ(r.rows, (std::vector<Row>{{"true"}})) << "pid " << pid;
}

// The pid of the backend that answers, so a different one shows that the connection was swapped.
constexpr std::string_view kPidSql = "SELECT pg_backend_pid()::text";

// How a caller runs a statement.
struct Way {
  // Names the way in SCOPED_TRACE, so a failure tells which one it was.
  std::string name;
  // The statement on a lease; null for Pool::Exec, which takes its own.
  std::function<DbResult<Rows>(Lease&, std::string_view sql)> on_lease;
};

// Lets one test run over each way a statement can be sent. The entry for Pool::Exec has no
// function, as there is no lease to pass in; callers have to test for that before they call it.
const std::vector<Way>& Ways() {
  static const std::vector<Way> ways = {
      {"Pool::Exec", nullptr},
      {"Lease::Exec",
       [](Lease& lease, std::string_view sql) { return lease.Exec(sql); }},
      {"Lease::ExecPrepared",
       [](Lease& lease, std::string_view sql) {
         // One name must stand for one statement on a connection. This holds as the tests pass the
         // same kPidSql to every way.
         return lease.ExecPrepared("pool_test_statement", sql);
       }},
      {"Transaction",
       [](Lease& lease, std::string_view sql) -> DbResult<Rows> {
         // BEGIN is the first statement on the lease here, so it is BEGIN that has to get the
         // fresh connection, with the statement following on it.
         DbResult<Transaction> tx = Transaction::Begin(lease);
         if (!tx) return std::unexpected(tx.error());
         DbResult<Rows> r = tx->Exec(sql);
         // Returning early leaves the transaction without Commit, and its destructor rolls it
         // back.
         if (!r) return r;
         if (Status st = tx->Commit(); !st) {
           return std::unexpected(DbError{st.error()});
         }
         return r;
       }},
  };
  return ways;
}

// The server process that ran the statement of `r`.
Result<std::string> PidOf(const DbResult<Rows>& r) {
  // Keeps the bad outcomes apart in a failure message: the statement's own error, "no row" for an
  // empty result, and the text NULL for a null value.
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return Fail("no row");
  return r->front()[0].Text().value_or("NULL");
}

// The server process of a statement run the `way` a caller would.
Result<std::string> RunPid(Pool& pool, const Way& way) {
  // The lease ends with the call, so each call makes the pool pick a connection anew and check the
  // idle ones again. The pid is returned as a string of its own, which does not need the lease.
  if (!way.on_lease) return PidOf(pool.Exec(kPidSql));
  Result<Lease> lease = pool.Acquire();
  if (!lease) return std::unexpected(lease.error());
  return PidOf(way.on_lease(*lease, kPidSql));
}

// Mended: after the server ended idle pooled sessions (a restart, an
// administrator), the next statements failed, as many as the pool held.
TEST_F(PoolDbTest, IdleConnectionsTheServerEndedAreNeverLent) {
  auto observer = MakePool("pool_max_conns=1");
  ASSERT_NE(observer, nullptr);
  for (const Way& way : Ways()) {
    SCOPED_TRACE(way.name);
    auto pool = MakePool("pool_max_conns=3");
    ASSERT_NE(pool, nullptr);
    std::set<std::string> old_pids;
    {
      // Keeps three leases at once, which forces three connections; given back one by one, the
      // same connection would be lent again.
      std::vector<Lease> leases;
      for (int i = 0; i < 3; ++i) {
        Result<Lease> lease = pool->Acquire();
        ASSERT_TRUE(lease.has_value()) << lease.error().message;
        Result<std::string> pid = PidOf(lease->Exec(kPidSql));
        ASSERT_TRUE(pid.has_value()) << pid.error().message;
        old_pids.insert(*pid);
        leases.push_back(std::move(*lease));
      }
    }
    ASSERT_EQ(old_pids.size(), 3u);
    // Runs once the leases are back, so the three sessions end while idle in the pool, and
    // Terminate has seen each of them gone before the next statement.
    for (const std::string& pid : old_pids) Terminate(*observer, pid);
    // As many rounds as there were dead connections: a pool that drops just one per failure would
    // show it in one of them.
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      Result<std::string> pid = RunPid(*pool, way);
      ASSERT_TRUE(pid.has_value()) << pid.error().message;
      EXPECT_FALSE(old_pids.contains(*pid)) << *pid;
    }
  }
}

// Mended: with idle_session_timeout, every second request failed.
TEST_F(PoolDbTest, SessionsEndedByIdleSessionTimeoutAreNeverLent) {
  using namespace std::chrono_literals;
  for (const Way& way : Ways()) {
    SCOPED_TRACE(way.name);
    // The setting goes to the server, which ends a session that has been idle for 200 ms. The pool
    // is not told and has to find out when it lends the connection.
    auto pool = MakePool("pool_max_conns=1 idle_session_timeout=200ms");
    ASSERT_NE(pool, nullptr);
    std::string last;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      // Twice the timeout, so the session is surely over by the next round. The first round has no
      // session yet and needs no pause.
      if (round > 0) std::this_thread::sleep_for(400ms);
      Result<std::string> pid = RunPid(*pool, way);
      ASSERT_TRUE(pid.has_value()) << pid.error().message;
      // `last` starts empty, so the first round passes with any pid; later ones show that the
      // expired session was replaced.
      EXPECT_NE(*pid, last);
      last = *pid;
    }
  }
}

// A lease whose connection ends before its first statement loses nothing
// by a swap: the statement runs on a fresh connection.
TEST_F(PoolDbTest, ConnectionEndedWhileLentIsSwappedBeforeItsFirstStatement) {
  auto observer = MakePool("pool_max_conns=1");
  ASSERT_NE(observer, nullptr);
  const std::string name = UniqueName("lent");
  auto pool = MakePool("pool_max_conns=1 application_name=" + name);
  ASSERT_NE(pool, nullptr);
  const std::vector<std::string> params = {name};
  for (const Way& way : Ways()) {
    // Pool::Exec borrows and returns within one call and leaves no moment at which its connection
    // could be ended while lent.
    if (!way.on_lease) continue;
    SCOPED_TRACE(way.name);
    Result<Lease> lease = pool->Acquire();
    ASSERT_TRUE(lease.has_value()) << lease.error().message;
    // The pid is asked of the observer, because asking on the lease would use up its first
    // statement, the only one that may be moved to a fresh connection.
    const Outcome before = Flatten(observer->Exec(
        "SELECT pid::text FROM pg_stat_activity WHERE application_name = $1",
        params));
    // Exactly one session has the name: the pool holds one connection, and the one ended in the
    // round before was gone when Terminate returned.
    ASSERT_EQ(before.rows.size(), 1u) << before.error.value_or("");
    const std::string pid = before.rows[0][0].value_or("");
    Terminate(*observer, pid);
    Result<std::string> got = PidOf(way.on_lease(*lease, kPidSql));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_NE(*got, pid);
  }
}

// Once a statement has run on a lease, a lost connection fails the next
// one: a fresh connection would lack the session's state.
TEST_F(PoolDbTest, ConnectionEndedAfterAStatementFailsTheNextOne) {
  auto observer = MakePool("pool_max_conns=1");
  auto pool = MakePool("pool_max_conns=1");
  ASSERT_NE(observer, nullptr);
  ASSERT_NE(pool, nullptr);
  for (bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction ? "in a transaction" : "outside");
    {
      Result<Lease> lease = pool->Acquire();
      ASSERT_TRUE(lease.has_value()) << lease.error().message;
      // Declared after the lease, so it is destroyed before it; its rollback still needs the
      // lease.
      std::optional<DbResult<Transaction>> tx;
      if (in_transaction) {
        tx.emplace(Transaction::Begin(*lease));
        ASSERT_TRUE(tx->has_value()) << tx->error().message;
      }
      Result<std::string> pid = PidOf(lease->Exec(kPidSql));
      ASSERT_TRUE(pid.has_value()) << pid.error().message;
      Terminate(*observer, *pid);
      // Second statement of the lease, so no swap is allowed and the server's parting message is
      // what the caller gets.
      const Outcome r = Flatten(lease->Exec("SELECT 1"));
      EXPECT_EQ(r.error.value_or(""),
                "terminating connection due to administrator command");
      if (tx) {
        // The transaction died with its session, so Commit must not report success.
        EXPECT_FALSE((**tx).Commit().has_value());
      }
    }
    // The pool took the dead connection back and serves again.
    EXPECT_NE(BackendPid(*pool), "");
  }
}

// A forwarder between the pool and the test server's Unix socket that can
// drop a connection the moment its client sends a statement, before the
// server could read it: a connection lost with no answer at all. It can also
// freeze, as a stopped server does: while frozen it accepts, reads and
// forwards nothing; thawed, it goes on with whatever waited.
class CuttingProxy {
 public:
  // Forwards `<dir>/.s.PGSQL.<port>` (in a fresh directory) to the
  // server's socket `<host>/.s.PGSQL.<port>`.
  CuttingProxy(const std::string& host, const std::string& port)
      : target_(host + "/.s.PGSQL." + port) {
    // mkdtemp writes the name into the array in place. The short path under /tmp matters too, as a
    // Unix socket's address holds only around a hundred bytes.
    char dir[] = "/tmp/tf_pool_proxy_XXXXXX";
    EXPECT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    listener_ = Listen(dir_ + "/.s.PGSQL." + port);
    // The way to stop the loop: the destructor writes one byte into this pipe, and poll in Loop
    // wakes on its other end.
    EXPECT_EQ(::pipe(wake_), 0);
    // Started last, since Loop uses the listener and the pipe from its first pass.
    thread_ = std::thread([this] { Loop(); });
  }
  // Thaws first, because a frozen loop waits on the condition variable and would not see the byte
  // in the pipe, so join would hang. The pipe is closed after the join, as the thread polls one
  // end of it until then.
  ~CuttingProxy() {
    Thaw();
    const char byte = 0;
    EXPECT_EQ(::write(wake_[1], &byte, 1), 1);
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    std::filesystem::remove_all(dir_);
  }

  const std::string& dir() const { return dir_; }
  // The next `n` statements sent on an established connection end their
  // connection unforwarded.
  void CutStatements(int n) { cuts_ = n; }
  // Counts up for the proxy's whole life, so a test that uses one proxy for several cases compares
  // two readings.
  int connections() const { return accepted_; }
  // Loop looks at the flag after poll returns and before it touches a socket, so bytes that arrive
  // while it sits in poll stay unread until Thaw. A client can still connect meanwhile, as the
  // kernel queues it on the listener, but it gets no answer.
  void Freeze() {
    std::lock_guard lock(mu_);
    frozen_ = true;
  }
  // The flag changes under the lock, or the loop could test it, miss the notification and sleep
  // on.
  void Thaw() {
    {
      std::lock_guard lock(mu_);
      frozen_ = false;
    }
    thawed_.notify_all();
  }

 private:
  static int Listen(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure starts zeroed and its last byte is held back, so the path stays
    // NUL-terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    return fd;
  }
  // Opens one connection to the server for each client accepted, so ending a pair leaves the
  // others alone.
  int Connect() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, target_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
              0);
    return fd;
  }
  // Moves what one read gives, up to 64 KiB; anything left makes the next poll return again at
  // once. False means the pair is over, be it a closed peer (read gives 0) or an error. The inner
  // loop is needed as send may take only part: of 1000 bytes with 600 taken, it goes on at offset
  // 600.
  static bool Copy(int from, int to) {
    char buf[65536];
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t sent = 0; sent < n;) {
      // A client gone while its answer was held (thawed) is no signal.
      const ssize_t w =
          ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
      if (w <= 0) return false;
      sent += w;
    }
    return true;
  }

  struct Pair {
    // Both descriptors belong to Loop, which closes them together when either side ends.
    int client;
    int server;
    bool established = false;  // the server has answered the start-up
  };

  // One thread serves all connections. Each pass builds the poll list anew: index 0 is the stop
  // pipe, 1 the listener, and pair i has its client at 2 + 2i and its server at 3 + 2i, so pair 1
  // sits at 4 and 5. Pairs that stay open are collected into a new list, and the rest are closed.
  void Loop() {
    std::vector<Pair> pairs;
    for (;;) {
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const Pair& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      // Waits without limit. A negative result, as from a signal, just starts the pass again.
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      {
        // Stands after poll, so a freeze that begins while poll waits also holds back the events
        // it returns. What clients and server have sent stays in the kernel's buffers and is
        // handled after the thaw.
        std::unique_lock lock(mu_);
        thawed_.wait(lock, [&] { return !frozen_; });
      }
      if (fds[0].revents != 0) break;
      // A pair accepted now was not polled: it has no entries in `fds`.
      const std::size_t polled = pairs.size();
      if (fds[1].revents != 0) {
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client >= 0) {
          pairs.push_back({client, Connect()});
          ++accepted_;
        }
      }
      std::vector<Pair> kept;
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        Pair& p = pairs[i];
        // Kept as it is until the next pass, since reading its events here would index past the
        // end of `fds`.
        if (i >= polled) {
          kept.push_back(p);
          continue;
        }
        const short from_client = fds[2 + 2 * i].revents;
        const short from_server = fds[3 + 2 * i].revents;
        bool open = true;
        // The server's side comes first, so an answer is passed on before the client's next bytes
        // are looked at. The first bytes from the server mark the pair as established; a start-up
        // before that is not cut.
        if (from_server != 0) {
          open = Copy(p.server, p.client);
          p.established = true;
        }
        if (open && from_client != 0) {
          // Takes one cut from the budget, and only if the number is still the one just read, as
          // the test's thread may store another at the same time. With a budget of 1, the next
          // bytes a client sends close its pair unread and leave 0.
          int left = cuts_.load();
          const bool cut = p.established && left > 0 &&
                           cuts_.compare_exchange_strong(left, left - 1);
          // A cut skips the copy altogether, so the server cannot have seen any of the statement;
          // that is what allows the pool to send it once more.
          open = !cut && Copy(p.client, p.server);
        }
        if (open) {
          kept.push_back(p);
        } else {
          ::close(p.client);
          ::close(p.server);
        }
      }
      pairs = std::move(kept);
    }
    // Reached through the stop pipe. Connections still open are ended here, as no thread is left
    // to forward for them.
    for (const Pair& p : pairs) {
      ::close(p.client);
      ::close(p.server);
    }
    ::close(listener_);
  }

  // The real server's socket, which Connect opens once per client.
  std::string target_;
  std::string dir_;
  // Made by the constructor and closed by Loop as its last step.
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  // Statements still to cut: set by the test's thread and lowered by the loop's, hence atomic.
  std::atomic<int> cuts_{0};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::condition_variable thawed_;
  bool frozen_ = false;  // guarded by mu_
  std::thread thread_;
};

// The test server's connection settings, from its connection string.
std::map<std::string, std::string> ConnSettingsOf(const std::string& dbstring) {
  // libpq does the parsing, so URLs and keyword strings both work. A failed parse gives null
  // options, which the loop passes over, and an error text that has to be freed.
  std::map<std::string, std::string> out;
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(dbstring.c_str(), &error);
  EXPECT_NE(options, nullptr) << (error ? error : "");
  PQfreemem(error);
  for (PQconninfoOption* o = options; o && o->keyword; ++o) {
    // Options without a value are left out, so callers can test for a setting with contains().
    if (o->val != nullptr) out[o->keyword] = o->val;
  }
  PQconninfoFree(options);
  return out;
}

// A proxy for the test server of `dbstring` (which must listen on a Unix
// socket), and the connection string that goes through it.
void Proxied(const std::string& dbstring, std::unique_ptr<CuttingProxy>& proxy,
             std::string& conninfo) {
  // Gives its results through the reference parameters because ASSERT needs a function that
  // returns void. Callers wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on with a
  // null proxy.
  std::map<std::string, std::string> settings = ConnSettingsOf(dbstring);
  ASSERT_TRUE(settings["host"].starts_with("/"))
      << "the test server must listen on a Unix socket: " << dbstring;
  // The port is part of the socket's file name, so it is needed even without TCP; 5432 is
  // PostgreSQL's default.
  const std::string port =
      settings.contains("port") ? settings["port"] : "5432";
  proxy = std::make_unique<CuttingProxy>(settings["host"], port);
  conninfo = "host=" + proxy->dir() + " port=" + port;
  // Host and port now name the proxy, and from the rest just these three settings are carried
  // over.
  for (const char* key : {"user", "dbname", "password"}) {
    if (settings.contains(key))
      conninfo += fmt::format(" {}={}", key, settings[key]);
  }
}

// Mended: a statement on a connection lost without a word from the server
// failed although the server never saw it. Sent once more on a fresh
// connection when nothing can have run, never otherwise.
// A read may go once more when its backend is terminated while it runs (it
// changed nothing); any other statement fails then, as it may have run.
TEST_F(PoolDbTest, ReadLostWhileRunningIsSentOnceMore) {
  auto pool = MakePool("pool_max_conns=1");
  ASSERT_NE(pool, nullptr);
  // One session: it holds the lock the statement waits for, so that the
  // statement is surely running when its backend is terminated.
  auto killer = MakePool("pool_max_conns=1");
  ASSERT_NE(killer, nullptr);
  // Waits while another session holds lock 4242. The lock it takes is shared and ends with its own
  // transaction, so a statement that did run leaves nothing locked for the next case.
  const std::string wait =
      "SELECT pg_advisory_xact_lock_shared(4242)::text, pg_backend_pid()";
  struct Case {
    std::string name;
    Lease::Resend resend;
    bool want_ok;
  };
  const Case cases[] = {
      {"a read", Lease::Resend::kIfLost, true},
      {"any statement", Lease::Resend::kIfUnread, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A session lock, kept after the statement ends. It stays with the killer's one connection,
    // which is also why the unlock below has to come from the same pool.
    ASSERT_TRUE(killer->Exec("SELECT pg_advisory_lock(4242)::text"));
    Result<Lease> lease = pool->Acquire();
    ASSERT_TRUE(lease.has_value()) << lease.error().message;
    // Runs beside the main thread, which is stuck in the statement until this one ends its
    // backend.
    std::jthread terminate([&] {
      // The backend waiting with the statement, once it waits; then the
      // lock goes, so that a statement sent once more runs at once.
      for (int i = 0; i < 3000; ++i) {
        // Matches on the statement's own text and on its waiting for a lock, so the backend is
        // ended in the middle of the statement and not before it. The last condition leaves out
        // the killer, whose own session runs this query.
        DbResult<Rows> ended = killer->Exec(
            "SELECT pg_terminate_backend(pid)::text FROM pg_stat_activity "
            "WHERE query = $1 AND wait_event_type = 'Lock' AND "
            "pid <> pg_backend_pid()",
            std::array<std::string, 1>{wait});
        // An empty answer means that the statement is not waiting yet. The tries are limited to
        // 3000, 10 ms apart, so the lock is released in the end even if it never shows up.
        if (ended && !ended->empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      (void)killer->Exec("SELECT pg_advisory_unlock(4242)::text");
    });
    // The case's position gives each its own statement name, pool_test_wait_0 and
    // pool_test_wait_1.
    DbResult<Rows> res = lease->ExecPrepared(
        "pool_test_wait_" + std::to_string(&c - cases), wait, {}, c.resend);
    // Joined before the check, so that the lock is released and the killer idle when the next case
    // starts.
    terminate.join();
    EXPECT_EQ(res.has_value(), c.want_ok)
        << (res ? std::string("ran") : res.error().message);
  }
}

// The insert leaves a row that can be counted, so a statement run twice would show as well as one
// lost. The connections opened through the proxy tell whether it was sent again.
TEST_F(PoolDbTest, StatementLostUnreadIsSentOnceMoreOnlyWhereNothingRan) {
  std::unique_ptr<CuttingProxy> proxy_owner;
  std::string conninfo;
  ASSERT_NO_FATAL_FAILURE(Proxied(base_, proxy_owner, conninfo));
  CuttingProxy& proxy = *proxy_owner;
  auto observer = MakePool("pool_max_conns=1");
  ASSERT_NE(observer, nullptr);
  const std::string table = UniqueName("resend");
  ASSERT_TRUE(observer->Exec("CREATE TABLE " + table + " (x int)"));
  const std::string insert = "INSERT INTO " + table + " VALUES (1)";
  const std::string lost = "server closed the connection unexpectedly";

  struct Case {
    std::string name;
    // Set before `run` is called, so it hits the first statement. Cases that need an earlier
    // statement to get through have 0 here and set the cut themselves.
    int cuts;
    // Runs the insert on a lease; the statement cut is the insert.
    std::function<Status(Lease&, CuttingProxy&)> run;
    std::string want_error;
    int want_rows;
    // 2 means that a fresh connection was opened for a second try, 1 that the loss was final. With
    // two cuts the second try is lost as well, and the count stays at 2, as there is no third.
    int want_connections;  // opened through the proxy
  };
  auto status = [](const DbResult<Rows>& r) -> Status {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const Case cases[] = {
      {"first statement", 1,
       [&](Lease& lease, CuttingProxy&) { return status(lease.Exec(insert)); },
       "", 1, 2},
      {"first statement, prepared", 1,
       [&](Lease& lease, CuttingProxy&) {
         return status(lease.ExecPrepared("pool_test_insert", insert));
       },
       "", 1, 2},
      {"first statement, lost on the fresh connection too", 2,
       [&](Lease& lease, CuttingProxy&) { return status(lease.Exec(insert)); },
       lost, 0, 2},
      {"BEGIN", 1,
       [&](Lease& lease, CuttingProxy&) -> Status {
         // The cut hits BEGIN. Nothing has run by then, so it goes again on a fresh connection and
         // the insert follows in that transaction.
         DbResult<Transaction> tx = Transaction::Begin(lease);
         if (!tx) return std::unexpected(tx.error());
         if (Status st = status(tx->Exec(insert)); !st) return st;
         return tx->Commit();
       },
       "", 1, 2},
      {"in a transaction", 0,
       [&](Lease& lease, CuttingProxy& p) -> Status {
         DbResult<Transaction> tx = Transaction::Begin(lease);
         if (!tx) return std::unexpected(tx.error());
         // Set once BEGIN has been answered, so the insert is what gets lost. A fresh connection
         // would have no transaction open, so it must not be sent there.
         p.CutStatements(1);
         if (Status st = status(tx->Exec(insert)); !st) return st;
         return tx->Commit();
       },
       lost, 0, 1},
      {"after another statement", 0,
       [&](Lease& lease, CuttingProxy& p) -> Status {
         // One answered statement is enough to rule out a second try, even outside a transaction.
         if (Status st = status(lease.Exec("SELECT 1")); !st) return st;
         p.CutStatements(1);
         return status(lease.Exec(insert));
       },
       lost, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(observer->Exec("TRUNCATE " + table));
    const int connections_before = proxy.connections();
    // A new pool for each case, so its first lease opens a connection and the count for the case
    // starts from that one.
    Result<std::shared_ptr<Pool>> pool =
        Pool::Create(conninfo + " pool_max_conns=1");
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    {
      Result<Lease> lease = (*pool)->Acquire();  // opened, nothing sent yet
      ASSERT_TRUE(lease.has_value()) << lease.error().message;
      proxy.CutStatements(c.cuts);
      const Status st = c.run(*lease, proxy);
      EXPECT_EQ(st ? "" : st.error().message, c.want_error);
    }
    // Drops a cut that was not used up, or it would hit a statement of the next case.
    proxy.CutStatements(0);
    const Outcome r =
        Flatten(observer->Exec("SELECT count(*)::text FROM " + table));
    EXPECT_EQ(r.rows, (std::vector<Row>{{std::to_string(c.want_rows)}}));
    EXPECT_EQ(proxy.connections() - connections_before, c.want_connections);
  }
  EXPECT_TRUE(observer->Exec("DROP TABLE " + table));
}

// Mended: a server that took a statement and then answered nothing (stopped,
// or its host gone) held the request and its connection for as long as that
// lasted. The statement fails after the answer timeout, is not sent again,
// and its connection is given up; the pool serves again once the server
// does.
TEST_F(PoolDbTest, StatementUnansweredFailsAfterTheAnswerTimeout) {
  // The proxy stays frozen while the statement waits, which looks to the pool like a server that
  // took the connection and then stopped.
  std::unique_ptr<CuttingProxy> proxy;
  std::string conninfo;
  ASSERT_NO_FATAL_FAILURE(Proxied(base_, proxy, conninfo));
  auto status = [](const DbResult<Rows>& r) -> Status {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  struct Case {
    std::string name;
    // Freezes the proxy, then runs the statement that goes unanswered.
    std::function<Status(Lease&, CuttingProxy&)> run;
  };
  const Case cases[] = {
      {"statement",
       [&](Lease& lease, CuttingProxy& p) {
         p.Freeze();
         return status(lease.Exec("SELECT 1"));
       }},
      {"statement to prepare",
       [&](Lease& lease, CuttingProxy& p) {
         p.Freeze();
         return status(lease.ExecPrepared("pool_test_frozen", "SELECT 1"));
       }},
      {"in a transaction",
       [&](Lease& lease, CuttingProxy& p) -> Status {
         DbResult<Transaction> tx = Transaction::Begin(lease);
         if (!tx) return std::unexpected(tx.error());
         // Frozen after BEGIN was answered, so the silence falls on a statement inside an open
         // transaction.
         p.Freeze();
         Status st = status(tx->Exec("SELECT 1"));
         // The transaction's end neither waits nor hides the failure.
         EXPECT_FALSE(tx->Commit().has_value());
         return st;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::shared_ptr<Pool>> pool = Pool::Create(
        conninfo + " pool_max_conns=1",
        PoolOptions{.answer_timeout = std::chrono::milliseconds(200)});
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    // Opens the pool's connection while the proxy still forwards. Otherwise the lease below would
    // need an opening of its own, which is the subject of the next test.
    const std::string before = BackendPid(**pool);
    ASSERT_NE(before, "");
    const auto start = std::chrono::steady_clock::now();
    {
      Result<Lease> lease = (*pool)->Acquire();
      ASSERT_TRUE(lease.has_value()) << lease.error().message;
      const Status st = c.run(*lease, *proxy);
      // Sending it again would have needed a fresh connection, which the
      // frozen server cannot give: the error would be another.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message,
                "timed out after 0.2s waiting for the database to answer");
    }
    // Not a hang: the bound is far above the answer timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(60));
    proxy->Thaw();
    // Another backend has to answer: lending the old connection again would hand the next caller
    // the late answer to someone else's statement.
    const std::string after = BackendPid(**pool);
    EXPECT_NE(after, "");
    EXPECT_NE(after, before);
  }
  // A lease given back inside a transaction is rolled back first, under the
  // same bound: the connection is closed instead.
  Result<std::shared_ptr<Pool>> pool = Pool::Create(
      conninfo + " pool_max_conns=1",
      PoolOptions{.answer_timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  const auto start = std::chrono::steady_clock::now();
  {
    Result<Lease> lease = (*pool)->Acquire();
    ASSERT_TRUE(lease.has_value()) << lease.error().message;
    // BEGIN as a plain statement, without a Transaction object, leaves the rollback to the pool
    // when the lease goes back, and by then the server is silent.
    ASSERT_TRUE(lease->Exec("BEGIN").has_value());
    proxy->Freeze();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // The rollback went unanswered, so the connection's state is unknown and it must not be among
  // the idle ones.
  EXPECT_EQ((*pool)->Stats().idle, 0);
  proxy->Thaw();
  EXPECT_NE(BackendPid(**pool), "");
}

// Mended: a server that took a new connection and then said nothing held
// the caller that opened it for the whole connect_timeout (two minutes when
// unset). The caller gives up after the answer timeout; the opening goes on,
// and its connection serves once the server answers.
TEST_F(PoolDbTest, OpeningUnansweredFailsAfterTheAnswerTimeout) {
  std::unique_ptr<CuttingProxy> proxy;
  std::string conninfo;
  ASSERT_NO_FATAL_FAILURE(Proxied(base_, proxy, conninfo));
  Result<std::shared_ptr<Pool>> pool = Pool::Create(
      conninfo + " pool_max_conns=1",
      PoolOptions{.answer_timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  // Frozen before the first Acquire. The kernel still accepts the connection into the listener's
  // queue, so connecting works and it is the start-up message that gets no answer.
  proxy->Freeze();
  const auto start = std::chrono::steady_clock::now();
  {
    Result<Lease> lease = (*pool)->Acquire();
    ASSERT_FALSE(lease.has_value());
    EXPECT_EQ(lease.error().message,
              "timed out after 0.2s waiting for the database to answer");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  proxy->Thaw();
  // Nothing asks for a connection here: the opening given up earlier finishes by itself after the
  // thaw and its connection joins the idle ones.
  EXPECT_TRUE(Eventually([&] { return (*pool)->Stats().idle == 1; }));
  EXPECT_NE(BackendPid(**pool), "");
  // One connection in all shows that the statement above ran on the late one and that nothing
  // opened a second.
  EXPECT_EQ(proxy->connections(), 1);
}

// The pool's threads are its executor's: the health loop while the pool
// lives, an opening the caller gave up on and a cancel request while the
// server says nothing. The pool's end waits for its health loop alone.
TEST_F(PoolDbTest, BackgroundWorkRunsOnTheGivenExecutor) {
  using namespace std::chrono_literals;
  std::unique_ptr<CuttingProxy> proxy;
  std::string conninfo;
  ASSERT_NO_FATAL_FAILURE(Proxied(base_, proxy, conninfo));
  // Declared before the pool, as it has to outlive it: the cancel request may still run on it when
  // the pool is gone.
  Executor executor;
  {
    Result<std::shared_ptr<Pool>> pool = Pool::Create(
        conninfo + " pool_max_conns=1",
        PoolOptions{.answer_timeout = 200ms, .executor = &executor});
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    // The number of tasks running tells which work is on the executor. 1 is the health loop; below
    // it rises to 2 with the opening given up, falls back to 1 when that is done, and rises to 2
    // again with the cancel request.
    EXPECT_EQ(executor.Running(), 1u);

    proxy->Freeze();
    ASSERT_FALSE((*pool)->Acquire().has_value());
    EXPECT_EQ(executor.Running(), 2u);
    proxy->Thaw();
    EXPECT_TRUE(Eventually(
        [&] { return (*pool)->Stats().idle == 1 && executor.Running() == 1; }));

    Result<Lease> lease = (*pool)->Acquire();
    ASSERT_TRUE(lease.has_value()) << lease.error().message;
    // Shows that the connection works before the freeze, so the next failure comes from the
    // silence alone.
    ASSERT_TRUE(lease->Exec("SELECT 1").has_value());
    proxy->Freeze();
    const DbResult<Rows> frozen = lease->Exec("SELECT 1");
    ASSERT_FALSE(frozen.has_value());
    EXPECT_EQ(frozen.error().message,
              "timed out after 0.2s waiting for the database to answer");
    EXPECT_EQ(executor.Running(), 2u);
  }
  // The cancel request still waits for the frozen server.
  EXPECT_TRUE(Eventually([&] { return executor.Running() == 1; }));
  // With the server answering again the cancel request can finish, and the executor has nothing
  // left to run.
  proxy->Thaw();
  EXPECT_TRUE(Eventually([&] { return executor.Running() == 0; }));
}

// A statement whose answer times out on a server that runs is cancelled
// there, so that it stops holding the server's resources; with no bound, a
// statement waits as long as it runs.
TEST_F(PoolDbTest, StatementTimedOutIsCancelledOnTheServer) {
  auto observer = MakePool("pool_max_conns=1");
  ASSERT_NE(observer, nullptr);
  const std::string name = UniqueName("cancel");
  Result<std::shared_ptr<Pool>> pool = Pool::Create(
      ConnInfo("pool_max_conns=1 application_name=" + name),
      PoolOptions{.answer_timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  // Opens the session first, so the 200 ms below are spent on the statement and there is a session
  // whose end can be watched.
  ASSERT_EQ(BackendPid(**pool).empty(), false);
  const DbResult<Rows> slept = (*pool)->Exec("SELECT pg_sleep(600)");
  ASSERT_FALSE(slept.has_value());
  EXPECT_EQ(slept.error().message,
            "timed out after 0.2s waiting for the database to answer");
  // The statement would sleep for ten minutes while Eventually gives up after two, so reaching 0
  // shows that the server really stopped it and did not just lose its client.
  EXPECT_TRUE(
      Eventually([&] { return OpenConnections(*observer, name) == 0; }));

  Result<std::shared_ptr<Pool>> unbounded =
      Pool::Create(ConnInfo("pool_max_conns=1"),
                   PoolOptions{.answer_timeout = std::chrono::seconds(0)});
  ASSERT_TRUE(unbounded.has_value()) << unbounded.error().message;
  // Longer than the 0.2 s that ended the statement above, to show that an answer timeout of zero
  // means no limit.
  const DbResult<Rows> waited = (*unbounded)->Exec("SELECT pg_sleep(0.5)");
  EXPECT_TRUE(waited.has_value()) << waited.error().message;
}

// A statement sent by Start is read by Poll without waiting, whether it
// answers rows or an error; one whose answer is given up is cancelled, and
// its connection closed rather than lent with the answer still to come.
TEST_F(PoolDbTest, StartedStatementIsPolledOrAbandoned) {
  auto observer = MakePool("pool_max_conns=1");
  ASSERT_NE(observer, nullptr);
  const std::string name = UniqueName("started");
  Result<std::shared_ptr<Pool>> made = Pool::Create(
      ConnInfo("pool_max_conns=1 application_name=" + name),
      PoolOptions{.answer_timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(made.has_value()) << made.error().message;
  Pool& pool = **made;
  const std::string add = "pool_test_started_add";
  const std::string sleep = "pool_test_started_sleep";
  EXPECT_FALSE(pool.TryAcquire().has_value()) << "nothing is idle yet";
  {
    Result<Lease> lease = pool.Acquire();
    ASSERT_TRUE(lease.has_value()) << lease.error().message;
    // Start takes only statements prepared on this very connection. Its refusal has to leave the
    // lease fit for use, as the calls below go on with it.
    EXPECT_FALSE(lease->Start(add, std::vector<std::string>{"1"}))
        << "not prepared on the connection yet";
    const std::vector<std::string> five = {"5"};
    const std::vector<std::string> none = {"0"};
    // Prepares both statements with harmless values (10 / 5 and a sleep of 0). The pool has one
    // connection, so the leases below find them there under the same names.
    ASSERT_TRUE(lease->ExecPrepared(add, "SELECT (10 / $1::int)::text", five));
    ASSERT_TRUE(
        lease->ExecPrepared(sleep, "SELECT pg_sleep($1::float8)", none));
  }
  // Polls `lease` until its answer is whole; each poll only reads what came.
  auto answer = [](Lease& lease) -> Outcome {
    // Waits on the socket between polls, up to one second each time, since Poll itself returns at
    // once. The number of polls is limited so that a missing answer fails the test.
    for (int polls = 0; polls < 1000; ++polls) {
      if (std::optional<DbResult<Rows>> r = lease.Poll()) return Flatten(*r);
      pollfd p{lease.socket(), POLLIN, 0};
      (void)::poll(&p, 1, 1000);
    }
    ADD_FAILURE() << "no answer";
    return {};
  };
  struct Case {
    std::string param;
    test::Rows rows;
    std::optional<std::string> error;
  };
  // 10 / 5 gives the text "2", and 10 / 0 fails on the server; an error is an answer too and has
  // to come out of Poll the same way.
  const Case cases[] = {
      {"5", {{"2"}}, std::nullopt},
      {"0", {}, "division by zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param);
    std::optional<Lease> lease = pool.TryAcquire();
    ASSERT_TRUE(lease.has_value());
    EXPECT_FALSE(pool.TryAcquire().has_value()) << "the only one is lent";
    ASSERT_TRUE(lease->Start(add, std::vector<std::string>{c.param}));
    EXPECT_FALSE(lease->Start(add, std::vector<std::string>{c.param}))
        << "only a lease's first statement";
    const Outcome got = answer(*lease);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.rows, c.rows);
  }
  // A statement that failed has not harmed the connection, so this one still answers on it.
  const std::string before = BackendPid(pool);
  {
    std::optional<Lease> lease = pool.TryAcquire();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE(lease->Start(sleep, std::vector<std::string>{"600"}));
    // Asked right after the start of a sleep of ten minutes, so there can be no answer yet, and
    // Poll has to say so at once.
    EXPECT_FALSE(lease->Poll().has_value());
    EXPECT_GT(lease->deadline(), std::chrono::steady_clock::now());
    EXPECT_EQ(lease->Abandon().message,
              "timed out after 0.3s waiting for the database to answer");
  }
  // The abandoned connection was closed when the lease ended; kept idle, it would bring the old
  // statement's answer to the next user.
  EXPECT_EQ(pool.Stats().idle, 0);
  EXPECT_TRUE(
      Eventually([&] { return OpenConnections(*observer, name) == 0; }));
  const std::string after = BackendPid(pool);
  EXPECT_NE(after, "");
  EXPECT_NE(after, before);
  // A started lease dropped unpolled gives its connection up as well.
  {
    std::optional<Lease> lease = pool.TryAcquire();
    ASSERT_TRUE(lease.has_value());
    const std::vector<std::string> none = {"0"};
    // Prepared anew, since prepared statements belong to a session and the one that had them is
    // closed.
    ASSERT_TRUE(
        lease->ExecPrepared(sleep, "SELECT pg_sleep($1::float8)", none));
  }
  {
    std::optional<Lease> lease = pool.TryAcquire();
    ASSERT_TRUE(lease.has_value());
    // The lease ends with the statement running and neither Poll nor Abandon called.
    ASSERT_TRUE(lease->Start(sleep, std::vector<std::string>{"600"}));
  }
  EXPECT_EQ(pool.Stats().idle, 0);
  EXPECT_NE(BackendPid(pool), after);
}

// A prepared statement whose table was changed under it runs on the same
// connection as prepared again; what it writes is written once.
TEST_F(PoolDbTest, StatementsArePreparedAgainAfterTheServerRefusesTheirPlan) {
  auto pool = MakePool("pool_max_conns=1");
  auto observer = MakePool("pool_max_conns=1");
  ASSERT_NE(pool, nullptr);
  ASSERT_NE(observer, nullptr);
  const std::string table = UniqueName("replan");
  // A run that stopped half way may have left a table behind, and process ids are used again, so
  // the name may be taken.
  ASSERT_TRUE(observer->Exec("DROP TABLE IF EXISTS " + table));
  ASSERT_TRUE(observer->Exec("CREATE TABLE " + table + " (c int)"));
  const std::string read = "SELECT c FROM " + table + " ORDER BY c LIMIT 1";
  const std::string write =
      "INSERT INTO " + table + " VALUES ($1::int) RETURNING c";
  const std::vector<std::string> one = {"1"};
  const std::string pid = BackendPid(*pool);
  // Each call takes its own lease, so the statement runs outside a transaction, the case in which
  // a refused plan is prepared and run again at once.
  auto run = [&](std::string_view name, const std::string& sql,
                 std::span<const std::string> params) {
    Result<Lease> lease = pool->Acquire();
    EXPECT_TRUE(lease.has_value()) << lease.error().message;
    return lease ? Flatten(lease->ExecPrepared(name, sql, params)) : Outcome{};
  };
  // Counted by the other session, which sees committed rows alone.
  auto count = [&] {
    const Outcome r =
        Flatten(observer->Exec("SELECT count(*)::text FROM " + table));
    return r.rows.empty() ? "" : r.rows[0][0].value_or("");
  };
  // Both statements are prepared while the column is still an int; the changes below make those
  // plans stale.
  ASSERT_EQ(run("pool_test_read", read, {}).error, std::nullopt);
  ASSERT_EQ(run("pool_test_write", write, one).error, std::nullopt);
  struct Case {
    std::string name;
    std::vector<std::string> change;  // run by another session
    std::uint32_t type;               // the column's type after it
  };
  // The cases build on one another: the column goes from int to bigint and then to text, and the
  // last case leaves it so.
  const Case cases[] = {
      {"column type altered",
       {"ALTER TABLE " + table + " ALTER c TYPE bigint"},
       kInt8},
      {"table re-created",
       {"DROP TABLE " + table, "CREATE TABLE " + table + " (c text)"},
       kText},
      {"every statement deallocated",
       {"SELECT 1"},  // the session's own DEALLOCATE ALL below
       kText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& sql : c.change) ASSERT_TRUE(observer->Exec(sql));
    // DEALLOCATE ALL drops the statements of the session that runs it, so it has to go through the
    // pool under test and not the observer. The next use then finds a name the server has
    // forgotten.
    if (c.name == "every statement deallocated") {
      Result<Lease> lease = pool->Acquire();
      ASSERT_TRUE(lease.has_value());
      ASSERT_TRUE(lease->Exec("DEALLOCATE ALL"));
    }
    // Empties the table, so the count of 1 below means that the insert, though sent twice, took
    // effect once.
    ASSERT_TRUE(observer->Exec("TRUNCATE " + table));
    const Outcome wrote = run("pool_test_write", write, one);
    EXPECT_EQ(wrote.error, std::nullopt);
    EXPECT_EQ(wrote.column_types, std::vector<std::uint32_t>{c.type});
    EXPECT_EQ(count(), "1") << "written once";
    const Outcome got = run("pool_test_read", read, {});
    EXPECT_EQ(got.error, std::nullopt);
    EXPECT_EQ(got.column_types, std::vector<std::uint32_t>{c.type});
    EXPECT_EQ(got.rows.size(), 1u);
  }
  // Preparing again must not cost the connection: one pid from start to end rules out that a new
  // session did the work.
  EXPECT_EQ(BackendPid(*pool), pid) << "the same connection throughout";
  EXPECT_TRUE(observer->Exec("DROP TABLE " + table));
}

// Inside a transaction the refused plan ends the transaction: that
// statement fails, and the next one, in a transaction or not, succeeds.
// So does the next statement started without waiting.
TEST_F(PoolDbTest, RefusedPlanInsideATransactionFailsOnceOnly) {
  auto pool = MakePool("pool_max_conns=1");
  auto observer = MakePool("pool_max_conns=1");
  ASSERT_NE(pool, nullptr);
  ASSERT_NE(observer, nullptr);
  const std::string table = UniqueName("replan_tx");
  ASSERT_TRUE(observer->Exec("DROP TABLE IF EXISTS " + table));
  ASSERT_TRUE(observer->Exec("CREATE TABLE " + table + " (c int)"));
  ASSERT_TRUE(observer->Exec("INSERT INTO " + table + " VALUES (7)"));
  const std::string name = "pool_test_replan_tx";
  const std::string read = "SELECT c FROM " + table;
  const std::string refused = "cached plan must not change result type";
  {
    Result<Lease> lease = pool->Acquire();
    ASSERT_TRUE(lease.has_value());
    // Prepared here while the column is an int, and left on the pool's one connection for the
    // leases below.
    ASSERT_TRUE(lease->ExecPrepared(name, read));
  }
  ASSERT_TRUE(observer->Exec("ALTER TABLE " + table + " ALTER c TYPE bigint"));
  {
    Result<Lease> lease = pool->Acquire();
    ASSERT_TRUE(lease.has_value());
    DbResult<Transaction> tx = Transaction::Begin(*lease);
    ASSERT_TRUE(tx.has_value());
    // The refusal has put the transaction into its failed state, so running the statement again
    // could not succeed, and the caller gets the error.
    EXPECT_EQ(Flatten(lease->ExecPrepared(name, read)).error, refused);
    EXPECT_FALSE(tx->Commit());
  }
  // The round inside a transaction comes first, as it is the next use after the failure and the
  // one that could not recover if the stale statement were still taken for a good one.
  for (const bool in_transaction : {true, false}) {
    SCOPED_TRACE(in_transaction ? "in a transaction" : "alone");
    Result<Lease> lease = pool->Acquire();
    ASSERT_TRUE(lease.has_value());
    std::optional<DbResult<Transaction>> tx;
    if (in_transaction) tx.emplace(Transaction::Begin(*lease));
    const Outcome got = Flatten(lease->ExecPrepared(name, read));
    EXPECT_EQ(got.error, std::nullopt);
    EXPECT_EQ(got.column_types, std::vector<std::uint32_t>{kInt8});
    if (tx) {
      EXPECT_TRUE((*tx)->Commit());
    }
  }
  // Started without waiting: the refusal is the answer, and the statement
  // is prepared again by the next use (which Start leaves to ExecPrepared).
  ASSERT_TRUE(observer->Exec("ALTER TABLE " + table + " ALTER c TYPE text"));
  {
    std::optional<Lease> lease = pool->TryAcquire();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE(lease->Start(name, {}));
    std::optional<DbResult<Rows>> answer;
    // Assigns and tests in one step: the loop goes on while there is no whole answer, and each
    // round waits for the socket for at most a second.
    while (!(answer = lease->Poll())) {
      pollfd p{lease->socket(), POLLIN, 0};
      (void)::poll(&p, 1, 1000);
    }
    EXPECT_EQ(Flatten(*answer).error, refused);
  }
  {
    std::optional<Lease> lease = pool->TryAcquire();
    ASSERT_TRUE(lease.has_value());
    // The refused answer has made the connection forget the name, so Start turns it down.
    // ExecPrepared then prepares it, which is its task alone, as Start is given no statement text.
    EXPECT_FALSE(lease->Start(name, {})) << "no longer prepared there";
    const Outcome got = Flatten(lease->ExecPrepared(name, read));
    EXPECT_EQ(got.error, std::nullopt);
    EXPECT_EQ(got.column_types, std::vector<std::uint32_t>{kText});
  }
  {
    std::optional<Lease> lease = pool->TryAcquire();
    ASSERT_TRUE(lease.has_value());
    // Accepted again after the preparation above. The lease ends without Poll, so its connection
    // is closed and not kept.
    EXPECT_TRUE(lease->Start(name, {}));
  }
  EXPECT_TRUE(observer->Exec("DROP TABLE " + table));
}

// An error of the same code and text raised while the statement runs is not
// a refused plan: the statement may have done something, and it is never
// sent again, however often it fails.
TEST_F(PoolDbTest, ErrorThatKeepsComingIsNotSentAgain) {
  // The function raises the very code and text of a refused plan, so neither of them is enough to
  // tell the two apart.
  auto pool = MakePool("pool_max_conns=1");
  ASSERT_NE(pool, nullptr);
  const std::string fn = UniqueName("refuse");
  // The sequence counts how often the function ran: nextval is not undone by a rollback, so it
  // keeps its count although each call fails.
  const std::string seq = UniqueName("refusals");
  ASSERT_TRUE(pool->Exec("DROP SEQUENCE IF EXISTS " + seq));
  ASSERT_TRUE(pool->Exec("CREATE SEQUENCE " + seq));
  ASSERT_TRUE(pool->Exec(fmt::format(
      "CREATE OR REPLACE FUNCTION {}() RETURNS int LANGUAGE plpgsql AS $$ "
      "BEGIN PERFORM nextval('{}'); RAISE EXCEPTION USING ERRCODE = "
      "'0A000', MESSAGE = 'cached plan must not change result type'; END $$",
      fn, seq)));
  const std::string name = "pool_test_refuse";
  const std::string sql = "SELECT " + fn + "()";
  // After call n the sequence has to stand at n. A single repeat would put it at 2 after the first
  // call.
  for (int call = 1; call <= 3; ++call) {
    SCOPED_TRACE(call);
    Result<Lease> lease = pool->Acquire();
    ASSERT_TRUE(lease.has_value());
    EXPECT_EQ(Flatten(lease->ExecPrepared(name, sql)).error,
              "cached plan must not change result type");
    // Runs on the same lease, which the error has left usable: the server refused a statement, and
    // the connection is intact.
    const Outcome ran = Flatten(
        lease->Exec(fmt::format("SELECT last_value::text FROM {}", seq)));
    EXPECT_EQ(ran.rows, (std::vector<Row>{{std::to_string(call)}}));
  }
  EXPECT_TRUE(pool->Exec("DROP FUNCTION " + fn + "()"));
  EXPECT_TRUE(pool->Exec("DROP SEQUENCE " + seq));
}

// A lease's bound ends every wait on it, for a connection and for answers,
// and nothing is sent past it.
TEST_F(PoolDbTest, LeaseBoundEndsEveryWaitOnIt) {
  // Both timeouts are set to a minute, so a wait that ends within the 30 seconds allowed below can
  // have been ended by the lease's bound alone.
  Result<std::shared_ptr<Pool>> made =
      Pool::Create(ConnInfo("pool_max_conns=1"),
                   PoolOptions{.acquire_timeout = std::chrono::seconds(60),
                               .answer_timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(made.has_value()) << made.error().message;
  Pool& pool = **made;
  // The text names the pool's answer timeout, even though the bound is what ended the wait.
  const std::string timed_out =
      "timed out after 60s waiting for the database to answer";
  using Steady = std::chrono::steady_clock;
  // A function and not a fixed time, so the 300 ms start at each use.
  const auto soon = [] {
    return Steady::now() + std::chrono::milliseconds(300);
  };
  {
    Result<Lease> lease = pool.Acquire(soon());
    ASSERT_TRUE(lease.has_value());
    const Steady::time_point start = Steady::now();
    EXPECT_EQ(Flatten(lease->Exec("SELECT pg_sleep(60)")).error, timed_out);
    EXPECT_LT(Steady::now() - start, std::chrono::seconds(30));
  }
  {
    Result<Lease> held = pool.Acquire();
    ASSERT_TRUE(held.has_value());
    const Steady::time_point start = Steady::now();
    // Waits for a connection and not for an answer. The bound ends it long before the acquire
    // timeout, with the error of an unanswered statement and not the one about connections in use.
    Result<Lease> waiting = pool.Acquire(soon());
    ASSERT_FALSE(waiting.has_value());
    EXPECT_EQ(waiting.error().message, timed_out);
    EXPECT_LT(Steady::now() - start, std::chrono::seconds(30));
  }
  {
    // The bound has passed already, but the lease before left an idle connection, and taking that
    // needs no wait. The statement is what fails, as nothing is sent past the bound.
    Result<Lease> lease = pool.Acquire(Steady::now());
    ASSERT_TRUE(lease.has_value());
    EXPECT_EQ(Flatten(lease->Exec("SELECT 1")).error, timed_out);
  }
  // The bounds belonged to the leases, so the pool serves a caller without one as before.
  EXPECT_EQ(Flatten(pool.Exec("SELECT 1::text")).rows,
            (std::vector<Row>{{"1"}}));
}

}  // namespace
}  // namespace tf::db

#pragma once

// Test-only helpers for the store tests: a schema of the test's own with the
// application's tables. Header-only: it is never part of the library.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "db/test_db.h"
#include "log/capture.h"
#include "log/log.h"
#include "util/time.h"

namespace tf::store::test {

using db::test::Cells;
using db::test::ReadTestDbString;
using db::test::Rows;
using db::test::WithSearchPath;

// The path of db/schema.sql: under TICKETFEED_SOURCE_DIR when that is set,
// else in the source tree this file was compiled from.
inline std::string SchemaPath() {
  if (const char* dir = std::getenv("TICKETFEED_SOURCE_DIR"); dir && *dir) {
    return std::string(dir) + "/db/schema.sql";
  }
  std::string here = __FILE__;  // <source>/src/store/<this file>
  for (int i = 0; i < 3; ++i) here = here.substr(0, here.rfind('/'));
  return here + "/db/schema.sql";
}

// The statements of the schema file: comment lines dropped, split at each
// semicolon that ends a line. Empty when the file cannot be read.
inline std::vector<std::string> SchemaStatements() {
  std::ifstream in(SchemaPath());
  std::vector<std::string> out;
  std::string line, current;
  while (std::getline(in, line)) {
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line.compare(first, 2, "--") == 0) {
      continue;
    }
    current += line + "\n";
    if (line.ends_with(";")) {
      out.push_back(current);
      current.clear();
    }
  }
  return out;
}

// A fixture that gives each test a schema of its own, named after `prefix`,
// with db/schema.sql applied, so tests never see each other's rows. `pool_`
// works in that schema, `admin_` in the database's default one. The
// application log is captured for the test's lifetime. TearDown drops the
// schema; a subclass that keeps more references to `pool_` drops them first.
class SchemaTest : public ::testing::Test {
 protected:
  explicit SchemaTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    std::string dbstring;
    ReadTestDbString(dbstring);
    if (HasFatalFailure()) return;
    static std::atomic<int> counter{0};
    schema_ = fmt::format("{}_{}_{}", prefix_, getpid(), counter++);
    auto admin = db::Pool::Create(dbstring);
    ASSERT_TRUE(admin.has_value()) << admin.error().message;
    admin_ = *admin;
    Sql(*admin_, "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    Sql(*admin_, "CREATE SCHEMA " + schema_);
    auto pool = db::Pool::Create(WithSearchPath(dbstring, schema_));
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    pool_ = *pool;
    const auto statements = SchemaStatements();
    ASSERT_FALSE(statements.empty()) << "no statements in " << SchemaPath();
    for (const std::string& s : statements) Sql(s);
    log_.emplace();
  }

  void TearDown() override {
    log_.reset();
    pool_.reset();
    if (admin_) Sql(*admin_, "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
  }

  // Runs one statement; a (non-fatal) test failure when it fails.
  Rows Sql(db::Pool& pool, const std::string& sql,
           std::vector<std::string> params = {}) {
    db::DbResult<db::Rows> res = pool.Exec(sql, params);
    EXPECT_TRUE(res.has_value()) << sql << ": " << res.error().message;
    return res ? Cells(*res) : Rows{};
  }
  Rows Sql(const std::string& sql, std::vector<std::string> params = {}) {
    return Sql(*pool_, sql, std::move(params));
  }

  // The log lines written since the last call (or SetUp), without their date
  // and time.
  std::vector<std::string> TakeLog() {
    std::vector<std::string> out;
    if (!log_) return out;
    for (const std::string& l : log_->Take()) out.push_back(l.substr(20));
    return out;
  }
  // A log line as TakeLog returns it.
  static std::string Line(log::Level level, std::string_view msg,
                          std::initializer_list<log::Attr> attrs = {}) {
    std::vector<log::Attr> v(attrs);
    return log::FormatLine(Time{}, level, msg, v).substr(20);
  }

  std::string schema_;
  std::shared_ptr<db::Pool> admin_;
  std::shared_ptr<db::Pool> pool_;

 private:
  std::string prefix_;
  std::optional<log::ScopedCapture> log_;
};

}  // namespace tf::store::test

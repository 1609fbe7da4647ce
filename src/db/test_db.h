#pragma once

// Test-only helpers for tests that run against a real PostgreSQL, named by
// TICKETFEED_TEST_DBSTRING. Header-only: it is never part of the library.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "db/rows.h"

namespace tf::db::test {

using Rows = std::vector<std::vector<std::optional<std::string>>>;

// Every value of `rows` exactly as sent (binary format), NULL as nullopt.
inline Rows Cells(const db::Rows& rows) {
  Rows out;
  for (const db::Row row : rows) {
    std::vector<std::optional<std::string>>& cells = out.emplace_back();
    for (std::size_t c = 0; c < row.size(); ++c) {
      cells.push_back(row[c].is_null()
                          ? std::nullopt
                          : std::optional<std::string>(row[c].bytes()));
    }
  }
  return out;
}

// Sets `out` to the connection string in TICKETFEED_TEST_DBSTRING. A fatal
// test failure when the variable is unset or empty, so that a run without a
// database fails instead of passing with nothing checked; a caller with more
// to do checks HasFatalFailure() next.
inline void ReadTestDbString(std::string& out) {
  const char* dbstring = std::getenv("TICKETFEED_TEST_DBSTRING");
  ASSERT_TRUE(dbstring != nullptr && *dbstring != '\0')
      << "TICKETFEED_TEST_DBSTRING must hold a connection string of a "
         "PostgreSQL database the store tests may create schemas and tables "
         "in";
  out = dbstring;
}

// `conninfo` (keyword=value or URL form) with `schema` as the search path of
// every session.
inline std::string WithSearchPath(const std::string& conninfo,
                                  const std::string& schema) {
  if (conninfo.starts_with("postgres://") ||
      conninfo.starts_with("postgresql://")) {
    const char sep = conninfo.find('?') == std::string::npos ? '?' : '&';
    return conninfo + sep + "options=-csearch_path%3D" + schema;
  }
  return conninfo + " options='-csearch_path=" + schema + "'";
}

}  // namespace tf::db::test

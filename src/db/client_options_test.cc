/*
 * Checks the lookup of libpq settings, the test of whether a key is accepted, and the parser, all
 * against the library linked in. Each test walks a list of cases under SCOPED_TRACE, so a failure
 * names its row. Only strings are parsed, so no server is needed.
 */
#include "db/client_options.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace tf::db {
namespace {

TEST(ClientOptionsTest, TableComesFromTheLibrary) {
  struct Case {
    std::string keyword;
    // A null variable name from libpq arrives as "", as for sslpassword.
    std::string envvar;
    std::optional<std::string> compiled;
    bool secret;
  };
  // These defaults are compiled into libpq, so a library built with another default port fails the
  // port row.
  const Case cases[] = {
      {"host", "PGHOST", std::nullopt, false},
      {"port", "PGPORT", "5432", false},
      {"password", "PGPASSWORD", std::nullopt, true},
      {"sslpassword", "", std::nullopt, true},
      {"sslmode", "PGSSLMODE", "prefer", false},
      {"gssencmode", "PGGSSENCMODE", "prefer", false},
      {"target_session_attrs", "PGTARGETSESSIONATTRS", "any", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyword);
    const ClientOption* option = FindClientOption(c.keyword);
    // Ends the whole test on a missing keyword, as the lines below dereference the pointer.
    ASSERT_NE(option, nullptr);
    EXPECT_EQ(option->envvar, c.envvar);
    EXPECT_EQ(option->compiled, c.compiled);
    EXPECT_EQ(option->secret, c.secret);
  }
  EXPECT_EQ(FindClientOption("pool_max_conns"), nullptr);
  // Keywords match by exact case.
  EXPECT_EQ(FindClientOption("Host"), nullptr);
}

TEST(ClientOptionsTest, AcceptsWhatTheLibraryTakes) {
  struct Case {
    std::string key;
    bool want;
  };
  const Case cases[] = {
      {"host", true},
      {"application_name", true},
      {"replication", true},
      {"requiressl", true},  // translated to sslmode
      {"Host", false},
      {"pool_max_conns", false},
      {"search_path", false},
      {"ssl", false},  // only ssl=true of a URL is translated
      {"", false},
      // Keys that would read as more than one key if pasted into a string.
      {"host=x port", false},
      {"x&host", false},
      {"requiressl=1 x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Keys outside the table reach the parser percent-encoded: "x&host" is probed as one unknown
    // key, not as x followed by the valid host.
    EXPECT_EQ(ClientAccepts(c.key), c.want);
  }
}

TEST(ClientOptionsTest, ParsesWithTheLibrary) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string in;
    // An empty map means parsed with nothing set; nullopt means refused.
    std::optional<Map> want;
  };
  // A repeated key keeps its last value. In "h1,h2:5" the port becomes ",5": the empty first entry
  // keeps ports lined up with hosts.
  const Case cases[] = {
      {"", Map{}},
      {"host=a host=b port='5 4'", Map{{"host", "b"}, {"port", "5 4"}}},
      {"postgresql://u:p%40@h1,h2:5/db?ssl=true", Map{{"user", "u"},
                                                      {"password", "p@"},
                                                      {"host", "h1,h2"},
                                                      {"port", ",5"},
                                                      {"dbname", "db"},
                                                      {"sslmode", "require"}}},
      {"requiressl=1", Map{{"sslmode", "require"}}},
      {"pool_max_conns=1", std::nullopt},
      {"host", std::nullopt},
      {"postgres://h?x=1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ClientParse(c.in), c.want);
  }
}

}  // namespace
}  // namespace tf::db

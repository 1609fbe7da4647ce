/*
 * Checks path cleaning, path escaping and target splitting, one table for each function. The
 * functions keep no state, so the rows do not depend on each other. SCOPED_TRACE adds the input to
 * a failure message, since all rows of a table share the same checks.
 */
#include "http/path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tf::http {
namespace {

TEST(CleanPathTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The rows ending in "/." and "/.." lose the trailing slash, while "/v1/tickets/../" keeps it.
  // Only elements that are exactly "." or ".." count, so "/..." and "/.a/..b/" pass unchanged.
  // "%zz" stays as it is because nothing is decoded here.
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"v1/tickets", "/v1/tickets"},
      {"/v1//tickets", "/v1/tickets"},
      {"/v1///tickets//", "/v1/tickets/"},
      {"/v1/./tickets", "/v1/tickets"},
      {"/v1/x/../tickets", "/v1/tickets"},
      {"/v1/tickets/", "/v1/tickets/"},
      {"/v1/tickets/.", "/v1/tickets"},
      {"/v1/tickets/..", "/v1"},
      {"/v1/tickets/../", "/v1/"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {".", "/"},
      {"..", "/"},
      {"./", "/"},
      {"/a/b/c/../../d", "/a/d"},
      {"/...", "/..."},
      {"/.a/..b/", "/.a/..b/"},
      {"*", "/*"},
      {"/a b/%zz", "/a b/%zz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(EscapePathTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"/v1/tickets", "/v1/tickets"},
      {"/a-b_c.d~e", "/a-b_c.d~e"},
      {"/$&+,:;=@", "/$&+,:;=@"},
      {"/a b?c#d%e", "/a%20b%3Fc%23d%25e"},
      {"/\"\\<>", "/%22%5C%3C%3E"},
      {std::string("/\xff\x01\x00", 4), "/%FF%01%00"},
      {"/\xc3\xa9", "/%C3%A9"},
      {"*", "*"},
      {"/*", "/%2A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapePath(c.in), c.want);
  }
}

TEST(SplitTargetTest, Table) {
  struct Case {
    std::string target;
    bool valid;
    std::string origin, userinfo, path, query;
    bool has_query;
  };
  const Case cases[] = {
      {"/v1/tickets", true, "", "", "/v1/tickets", "", false},
      {"/v1/tickets?whmcs=a&b", true, "", "", "/v1/tickets", "whmcs=a&b", true},
      {"/v1/tickets?", true, "", "", "/v1/tickets", "", true},
      {"/a?b?c", true, "", "", "/a", "b?c", true},
      {"//x/y", true, "", "", "//x/y", "", false},
      {"*", true, "", "", "*", "", false},
      {"http://host:8080/v1/x?q=1", true, "http://host:8080", "", "/v1/x",
       "q=1", true},
      {"http://bob:pw@host/x", true, "http://bob:pw@host", "bob:pw", "/x", "",
       false},
      {"http://host", true, "http://host", "", "", "", false},
      {"http://host?x", true, "http://host", "", "", "x", true},
      {"HTTP+s.1:/x", true, "HTTP+s.1:", "", "/x", "", false},
      {"foo", false, "", "", "", "", false},
      {"http:foo", false, "", "", "", "", false},
      {":/x", false, "", "", "", "", false},
      {"1http://h/x", false, "", "", "", "", false},
      {"?x", false, "", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::optional<TargetParts> got = SplitTarget(c.target);
    // Stops the test on a mismatch, so the lines below do not read a result that is not there.
    ASSERT_EQ(got.has_value(), c.valid);
    // A rejected target has no pieces to compare.
    if (!got) continue;
    EXPECT_EQ(got->origin, c.origin);
    EXPECT_EQ(got->userinfo, c.userinfo);
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->query, c.query);
    EXPECT_EQ(got->has_query, c.has_query);
  }
}

}  // namespace
}  // namespace tf::http

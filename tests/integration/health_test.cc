// GET /livez and GET /readyz through the real binary, with a database of
// its own that the test stops and starts again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/integration/harness.h"

namespace tf::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(HealthTest, LivezAndReadyzFollowTheDatabase) {
  PrivateCluster cluster;
  // A password the server does not ask for (trust), to show it is never
  // repeated.
  Service service(
      {"DBSTRING='" + cluster.DbString() + " password=hunter2'\n", {}, true});
  const std::string ok_type = "text/plain; charset=utf-8";

  HttpReply live = Send("GET", "/livez");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.Header("Content-Type"), ok_type);
  EXPECT_EQ(live.body, "ok\n");

  HttpReply ready = Send("GET", "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.Header("Content-Type"), ok_type);
  EXPECT_EQ(ready.body, "ok\n");

  cluster.Stop();
  // The pooled connection may still look open and fail with the server's
  // goodbye; the check after that has to connect anew.
  ready = Send("GET", "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_THAT(ready.body, StartsWith("database is not ready: "));
  ready = Send("GET", "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.Header("Content-Type"), ok_type);
  EXPECT_EQ(ready.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(ready.body,
            "database is not ready: connection to server on "
            "socket \"" +
                cluster.Socket() +
                "/.s.PGSQL.54399\" failed: No such file or "
                "directory\n");
  // Liveness does not depend on the database.
  EXPECT_EQ(Send("GET", "/livez").status, 200);

  cluster.Start();
  ready = Send("GET", "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ok\n");

  // GET only, at the root only; every request is in the access log.
  EXPECT_EQ(Send("POST", "/readyz").status, 405);
  EXPECT_EQ(Send("HEAD", "/livez").status, 405);
  EXPECT_EQ(Send("GET", "/v1/livez").status, 404);
  const std::string out = service.Stdout();
  EXPECT_EQ(LinesWith(out, "\"GET /livez HTTP/1.1\" 200 3").size(), 2u);
  EXPECT_EQ(LinesWith(out, "\"GET /readyz HTTP/1.1\" 200 3").size(), 2u);
  EXPECT_EQ(LinesWith(out, "\"GET /readyz HTTP/1.1\" 503 ").size(), 2u);
  EXPECT_EQ(LinesWith(out, "\"POST /readyz HTTP/1.1\" 405 0").size(), 1u);
  EXPECT_THAT(out + service.Stderr(), Not(HasSubstr("hunter2")));
}

}  // namespace
}  // namespace tf::testing

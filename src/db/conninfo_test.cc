#include "db/conninfo.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tf::db {
namespace {

using namespace std::chrono_literals;
using Params = std::map<std::string, std::string>;

// A directory that is removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "conninfo_test.XXXXXX")
            .string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& text) const {
    const std::string file = path_ + "/" + name;
    std::ofstream(file) << text;
    return file;
  }

 private:
  std::string path_;
};

int DefaultMaxConns() {
  return std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
}

// The environment of a machine without PG variables, service files or
// socket directories of its own.
ConnEnv EmptyEnv(const TempDir& dir) {
  ConnEnv env;
  env.home_dir = dir.path() + "/home";
  env.default_host = "/sock";
  env.sys_conf_dir = dir.path() + "/etc";
  return env;
}

// What every string gets that does not say otherwise.
Params WithDefaults(Params params) {
  params.emplace("connect_timeout", "120");
  params.emplace("client_encoding", "UTF8");
  return params;
}

TEST(SplitConnStringTest, BothForms) {
  struct Case {
    std::string in;
    ConnPairs want;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"host=db port=5432", {{"host", "db"}, {"port", "5432"}}},
      {"  host = db\tdbname='my app'  ",
       {{"host", "db"}, {"dbname", "my app"}}},
      {R"(password='it\'s \\ x' user=a\ b)",
       {{"password", R"(it's \ x)"}, {"user", "a b"}}},
      {"a='x'b=c host=''", {{"a", "x"}, {"b", "c"}, {"host", ""}}},
      {"host=a host=b", {{"host", "a"}, {"host", "b"}}},
      {"postgres://", {}},
      {"postgresql://bob:secret@db.example:6432/app?sslmode=require&"
       "application_name=feed",
       {{"user", "bob"},
        {"password", "secret"},
        {"host", "db.example"},
        {"port", "6432"},
        {"dbname", "app"},
        {"sslmode", "require"},
        {"application_name", "feed"}}},
      {"postgres://h1:1,h2,[::1]:3/db",
       {{"host", "h1,h2,::1"}, {"port", "1,,3"}, {"dbname", "db"}}},
      {"postgres://%2Fvar%2Frun%2Fpostgresql/app",
       {{"host", "/var/run/postgresql"}, {"dbname", "app"}}},
      {"postgres://u%40x@h?ssl=true&x%20y=a%2Cb",
       {{"user", "u@x"},
        {"host", "h"},
        {"sslmode", "require"},
        {"x y", "a,b"}}},
      {"postgres://:pw@h/?search_path=s",
       {{"password", "pw"}, {"host", "h"}, {"search_path", "s"}}},
      {"postgres://h?a=1&", {{"host", "h"}, {"a", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<ConnPairs> got = SplitConnString(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(SplitConnStringTest, SyntaxErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"host", R"(missing "=" after "host")"},
      {"host=db port", R"(missing "=" after "port")"},
      {"host=db port 5432", R"(missing "=" after "port")"},
      {"=db", R"(missing keyword before "=")"},
      {"password='abc", R"(unterminated quoted value of "password")"},
      {R"(password='abc\')", R"(unterminated quoted value of "password")"},
      {"postgres://h?x", R"(missing "=" in query parameter "x")"},
      {"postgres://h?a=1&&b=2", R"(missing "=" in query parameter "")"},
      {"postgres://h?password=1=2",
       R"(extra "=" in query parameter "password")"},
      {"postgres://h?x=%zz",
       R"(invalid percent-encoding in query parameter "x")"},
      {"postgres://u:p%4@h", "invalid percent-encoding in password"},
      {"postgres://u%@h", "invalid percent-encoding in user name"},
      {"postgres://h/%00", "invalid percent-encoding in database name"},
      {"postgres://h%g1/db", "invalid percent-encoding in host"},
      {"postgres://h:5%/db", "invalid percent-encoding in port"},
      {"postgres://[::1", R"(missing "]" after IPv6 host address)"},
      {"postgres://[]/db", "empty IPv6 host address"},
      {"postgres://[::1]x/db",
       R"(unexpected character "x" after IPv6 host address)"},
      // Text that the masked string hides is hidden in the reason too.
      {"host=db oops password=hunter2", R"(missing "=" after "oops")"},
      {"password=hunter 2 host=x", R"(missing "=" after "xxxxx")"},
      {"postgres://h/db?password=a&b&sslmode=x",
       R"(missing "=" in query parameter "xxxxx")"},
      {"postgres://u:p/w?x@h/db", R"(missing "=" in query parameter "xxxxx")"},
      {"postgres://u:p/w?x%zz=1@h/db",
       R"(invalid percent-encoding in query parameter "xxxxx")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<ConnPairs> got = SplitConnString(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.want);
  }
}

TEST(SplitConnStringTest, UrlReasonsFollowTheOrderTheUrlIsRead) {
  // The client library reads user name and password first, then the host
  // entries (where a bracketed address can stop it), and decodes the hosts,
  // ports and database name only after that.
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"postgres://u%@[::1", "invalid percent-encoding in user name"},
      {"postgres://u:p%@[]", "invalid percent-encoding in password"},
      {"postgres://h%zz,[::1", R"(missing "]" after IPv6 host address)"},
      {"postgres://h%zz,[::1]x",
       R"(unexpected character "x" after IPv6 host address)"},
      {"postgres://h:5%/d%", "invalid percent-encoding in port"},
      {"postgres://h/d%?x", "invalid percent-encoding in database name"},
      {"postgres://u:p@h:1,[::1]:2/db%00?a=%zz",
       "invalid percent-encoding in database name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<ConnPairs> got = SplitConnString(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.want);
  }
}

TEST(MaskPasswordTest, HidesEveryPassword) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"host=db user=bob", "host=db user=bob"},
      {"host=db password=secret user=bob", "host=db password=xxxxx user=bob"},
      {R"(password = 'a b\' c' host=x)", "password = xxxxx host=x"},
      {"sslpassword=k password=", "sslpassword=xxxxx password="},
      {"host=x password='never closed", "host=x password=xxxxx"},
      {"postgres://bob:secret@db:abc/app", "postgres://bob:xxxxx@db:abc/app"},
      {"postgresql://db/app?password=secret&sslmode=require",
       "postgresql://db/app?password=xxxxx&sslmode=require"},
      {"postgres://u:s@h?pass%77ord=s2&sslpassword=s3",
       "postgres://u:xxxxx@h?pass%77ord=xxxxx&sslpassword=xxxxx"},
      {"postgres://bob@db/app", "postgres://bob@db/app"},
      {"postgres://bob:@db", "postgres://bob:@db"},
      {"postgres://a:b:c@h?password=x=y",
       "postgres://a:xxxxx@h?password=xxxxx"},
      // Strings that do not parse, whatever the point where parsing stops.
      {"host=db oops password=hunter2", "host=db oops password=xxxxx"},
      {"host='db password=hunter2", "host='db password=xxxxx"},
      {"host='db sslpassword = 'a b' x=y", "host='db sslpassword = xxxxx x=y"},
      {"password=hunter 2 3 host=x", "password=xxxxx host=x"},
      {"password='a b' c", "password=xxxxx c"},
      {"=x password=y", "=x password=xxxxx"},
      {"postgres://u:pa/ss@h/db", "postgres://u:xxxxx@h/db"},
      {"postgres://u:p@ss@h/db", "postgres://u:xxxxx@h/db"},
      {"postgres://u:p/w?x=y@h/db", "postgres://u:xxxxx@h/db"},
      {"postgres://u@h/db?password=s@x", "postgres://u@h/db?password=xxxxx"},
      {"postgres://h/db?password=a&b&sslmode=x",
       "postgres://h/db?password=xxxxx&sslmode=x"},
      {"postgres://h/db?a=1?password=s", "postgres://h/db?a=1?password=xxxxx"},
      {"PASSWORD=s host=db", "PASSWORD=xxxxx host=db"},
      {"passwords=s host=db", "passwords=s host=db"},
      {"postgres://h/db?passwordabc=s", "postgres://h/db?passwordabc=s"},
      {"postgres://h/db?SslPassword=s", "postgres://h/db?SslPassword=xxxxx"},
      // "@" in a query value: more is masked than needed, never less.
      {"postgres://h:5432/db?application_name=a@b", "postgres://h:xxxxx@b"},
      // Loose words after an unquoted password are masked with it, also
      // where a syntax error comes first.
      {"= sslpassword=x y", "= sslpassword=xxxxx"},
      {"'password=a b' c=d", "'password=xxxxx c=d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MaskPassword(c.in), c.want);
  }
}

struct GoodCase {
  std::string name;
  std::string conninfo;
  std::map<std::string, std::string> env;
  Params want_params;
  PoolSettings want_pool;
};

void ExpectParses(const std::vector<GoodCase>& cases, const ConnEnv& base) {
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConnEnv env = base;
    for (const auto& [k, v] : c.env) env.vars[k] = v;
    Result<ConnSettings> got = ParseConnString(c.conninfo, env);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->params, c.want_params);
    EXPECT_EQ(got->pool, c.want_pool);
  }
}

struct BadCase {
  std::string conninfo;
  std::map<std::string, std::string> env;
  std::string want;
};

void ExpectFails(const std::vector<BadCase>& cases, const ConnEnv& base) {
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.conninfo);
    ConnEnv env = base;
    for (const auto& [k, v] : c.env) env.vars[k] = v;
    Result<ConnSettings> got = ParseConnString(c.conninfo, env);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.want);
  }
}

TEST(ParseConnStringTest, SettingsAndPoolKeys) {
  TempDir dir;
  PoolSettings defaults;
  defaults.max_conns = DefaultMaxConns();
  PoolSettings tuned;
  tuned.max_conns = 10;
  tuned.min_conns = 2;
  tuned.min_idle_conns = 1;
  tuned.max_conn_lifetime = 90s;
  tuned.max_conn_lifetime_jitter = 90s;
  tuned.max_conn_idle_time = 500ms;
  tuned.health_check_period = 2h;
  PoolSettings single = defaults;
  single.max_conns = 1;

  ExpectParses(
      {
          {"empty string", "", {}, WithDefaults({{"host", "/sock"}}), defaults},
          {"keyword form",
           "host=db user=bob password=secret dbname=app sslmode=verify-full "
           "target_session_attrs=read-write port=5432,6432",
           {},
           WithDefaults({{"host", "db"},
                         {"user", "bob"},
                         {"password", "secret"},
                         {"dbname", "app"},
                         {"sslmode", "verify-full"},
                         {"target_session_attrs", "read-write"},
                         {"port", "5432,6432"}}),
           defaults},
          {"URL with every pool key and the ignored keys",
           "postgres://bob:secret@db:6432/"
           "app?pool_max_conns=10&pool_min_conns=2&"
           "pool_min_idle_conns=1&pool_max_conn_lifetime=90s&"
           "pool_max_conn_lifetime_jitter=1m30s&pool_max_conn_idle_time=500ms&"
           "pool_health_check_period=2h&statement_cache_capacity=0&"
           "description_cache_capacity=5&default_query_exec_mode=exec",
           {},
           WithDefaults({{"user", "bob"},
                         {"password", "secret"},
                         {"host", "db"},
                         {"port", "6432"},
                         {"dbname", "app"}}),
           tuned},
          {"later key wins",
           "pool_max_conns=3 pool_max_conns=1 host=a host=b",
           {},
           WithDefaults({{"host", "b"}}),
           single},
          {"connect_timeout kept",
           "host=db connect_timeout=15",
           {},
           WithDefaults({{"host", "db"}, {"connect_timeout", "15"}}),
           defaults},
          {"connect_timeout 0 means the default",
           "host=db connect_timeout=0",
           {},
           WithDefaults({{"host", "db"}}),
           defaults},
          {"hostaddr without host",
           "hostaddr=127.0.0.1",
           {},
           WithDefaults({{"hostaddr", "127.0.0.1"}}),
           defaults},
          {"empty values are unset",
           "host='' port=''",
           {},
           WithDefaults({{"host", "/sock"}}),
           defaults},
          {"client encoding given",
           "host=db client_encoding=LATIN1",
           {},
           {{"host", "db"},
            {"client_encoding", "LATIN1"},
            {"connect_timeout", "120"}},
           defaults},
          {"unknown keys become run-time parameters",
           R"(host=db search_path='s1, s2' statement_timeout=5s x=a\\b)",
           {},
           WithDefaults(
               {{"host", "db"},
                {"options",
                 R"(-c search_path=s1,\ s2 -c statement_timeout=5s -c x=a\\b)"}}),
           defaults},
          {"run-time parameters follow the given options",
           "postgres://db?options=-c%20geqo%3Doff&work_mem=64kB&work_mem=1MB",
           {},
           WithDefaults(
               {{"host", "db"}, {"options", "-c geqo=off -c work_mem=1MB"}}),
           defaults},
          {"sslnegotiation is not a run-time parameter",
           "host=db sslnegotiation=postgres",
           {},
           WithDefaults({{"host", "db"}}),
           defaults},
      },
      EmptyEnv(dir));
}

TEST(ParseConnStringTest, OldSpellingsGoWhereTheClientLibraryPutsThem) {
  // requiressl is in no keyword table, but the client library takes it for
  // sslmode; the later of the two wins, in either form.
  TempDir dir;
  PoolSettings defaults;
  defaults.max_conns = DefaultMaxConns();
  ExpectParses(
      {
          {"requiressl=1",
           "host=db requiressl=1",
           {},
           WithDefaults({{"host", "db"}, {"sslmode", "require"}}),
           defaults},
          {"requiressl=0",
           "postgres://db?requiressl=0",
           {},
           WithDefaults({{"host", "db"}, {"sslmode", "prefer"}}),
           defaults},
          {"sslmode after requiressl",
           "host=db requiressl=1 sslmode=disable",
           {},
           WithDefaults({{"host", "db"}, {"sslmode", "disable"}}),
           defaults},
          {"ssl=true, and ssl=false as a run-time parameter",
           "postgres://db?ssl=true&search_path=s&ssl=false",
           {},
           WithDefaults({{"host", "db"},
                         {"sslmode", "require"},
                         {"options", "-c search_path=s -c ssl=false"}}),
           defaults},
      },
      EmptyEnv(dir));
}

TEST(ParseConnStringTest, EnvironmentIsTheLayerBelowTheString) {
  TempDir dir;
  PoolSettings defaults;
  defaults.max_conns = DefaultMaxConns();
  ExpectParses(
      {
          {"variables left to the client library",
           "",
           {{"PGHOST", "envhost"}, {"PGPORT", "6000"}, {"PGUSER", "u"}},
           WithDefaults({}),
           defaults},
          {"the string overrides the environment",
           "port=5433 sslmode=disable",
           {{"PGPORT", "abc"}, {"PGSSLMODE", "bogus"}},
           WithDefaults(
               {{"host", "/sock"}, {"port", "5433"}, {"sslmode", "disable"}}),
           defaults},
          {"connect timeout from the environment",
           "host=db",
           {{"PGCONNECT_TIMEOUT", "7"}},
           WithDefaults({{"host", "db"}, {"connect_timeout", "7"}}),
           defaults},
          {"empty variables count as unset",
           "",
           {{"PGHOST", ""},
            {"PGPORT", ""},
            {"PGCONNECT_TIMEOUT", ""},
            {"PGSSLMODE", ""},
            {"PGSSLSNI", ""},
            {"PGTARGETSESSIONATTRS", ""},
            {"PGSERVICE", ""},
            {"PGSSLCERT", ""}},
           WithDefaults({{"host", "/sock"},
                         {"sslmode", "prefer"},
                         {"sslsni", "1"},
                         {"target_session_attrs", "any"}}),
           defaults},
          {"PGOPTIONS comes before run-time parameters",
           "host=db work_mem=64kB",
           {{"PGOPTIONS", "-c geqo=off"}},
           WithDefaults(
               {{"host", "db"}, {"options", "-c geqo=off -c work_mem=64kB"}}),
           defaults},
          {"PGSSLPASSWORD is passed on",
           "host=db",
           {{"PGSSLPASSWORD", "pw"}},
           WithDefaults({{"host", "db"}, {"sslpassword", "pw"}}),
           defaults},
          {"sslpassword of the string wins",
           "host=db sslpassword=s",
           {{"PGSSLPASSWORD", "pw"}},
           WithDefaults({{"host", "db"}, {"sslpassword", "s"}}),
           defaults},
          {"PGCLIENTENCODING does not count",
           "host=db",
           {{"PGCLIENTENCODING", "LATIN1"}},
           WithDefaults({{"host", "db"}}),
           defaults},
      },
      EmptyEnv(dir));
}

TEST(ParseConnStringTest, RejectsBadValuesWithMaskedString) {
  TempDir dir;
  ExpectFails(
      {
          {"postgres://bob:secret@db:abc/app",
           {},
           "cannot parse `postgres://bob:xxxxx@db:abc/app`: invalid port "
           "\"abc\""},
          {"host=db port=70000 password=secret",
           {},
           "cannot parse `host=db port=70000 password=xxxxx`: invalid port "
           "\"70000\""},
          {"port=0", {}, "cannot parse `port=0`: invalid port \"0\""},
          {"port=+5", {}, "cannot parse `port=+5`: invalid port \"+5\""},
          {"host=a,b port=5432,x",
           {},
           "cannot parse `host=a,b port=5432,x`: invalid port \"x\""},
          {"connect_timeout=ten",
           {},
           "cannot parse `connect_timeout=ten`: invalid connect_timeout "
           "\"ten\""},
          {"sslmode=required",
           {},
           "cannot parse `sslmode=required`: invalid sslmode \"required\""},
          {"target_session_attrs=master",
           {},
           "cannot parse `target_session_attrs=master`: invalid "
           "target_session_attrs \"master\""},
          {"pool_max_conns=0 password=pw",
           {},
           "cannot parse `pool_max_conns=0 password=xxxxx`: invalid "
           "pool_max_conns "
           "\"0\": must be 1 or more"},
          {"pool_max_conns=many",
           {},
           "cannot parse `pool_max_conns=many`: invalid pool_max_conns "
           "\"many\": "
           "not a whole number"},
          {"pool_min_conns=-1",
           {},
           "cannot parse `pool_min_conns=-1`: invalid pool_min_conns \"-1\": "
           "must "
           "be 0 or more"},
          {"pool_min_idle_conns=1.5",
           {},
           "cannot parse `pool_min_idle_conns=1.5`: invalid "
           "pool_min_idle_conns "
           "\"1.5\": not a whole number"},
          {"pool_max_conn_lifetime=5",
           {},
           "cannot parse `pool_max_conn_lifetime=5`: invalid "
           "pool_max_conn_lifetime "
           "\"5\": missing unit"},
          {"pool_max_conn_lifetime_jitter=1d",
           {},
           "cannot parse `pool_max_conn_lifetime_jitter=1d`: invalid "
           "pool_max_conn_lifetime_jitter \"1d\": unknown unit \"d\""},
          {"pool_max_conn_idle_time=-1s",
           {},
           "cannot parse `pool_max_conn_idle_time=-1s`: invalid "
           "pool_max_conn_idle_time \"-1s\": must not be negative"},
          {"pool_health_check_period=0s",
           {},
           "cannot parse `pool_health_check_period=0s`: invalid "
           "pool_health_check_period \"0s\": must be more than 0"},
          {"host=db password='abc",
           {},
           "cannot parse `host=db password=xxxxx`: unterminated quoted value "
           "of "
           "\"password\""},
          {"postgres://u:pw@h?password=x=y",
           {},
           "cannot parse `postgres://u:xxxxx@h?password=xxxxx`: extra \"=\" in "
           "query parameter \"password\""},
          {"",
           {{"PGPORT", "abc"}},
           "cannot parse ``: invalid port \"abc\" (from PGPORT)"},
          // Wherever parsing stops, no piece of a password is shown.
          {"host=db oops password=hunter2",
           {},
           "cannot parse `host=db oops password=xxxxx`: missing \"=\" after "
           "\"oops\""},
          {"host='db password=hunter2",
           {},
           "cannot parse `host='db password=xxxxx`: unterminated quoted value "
           "of \"host\""},
          {"password=hunter 2 host=x",
           {},
           "cannot parse `password=xxxxx host=x`: missing \"=\" after "
           "\"xxxxx\""},
          {"postgres://u:pa/ss@h/db",
           {},
           "cannot parse `postgres://u:xxxxx@h/db`: invalid port \"xxxxx\""},
          {"postgres://u:5/x?sslmode=y@h/db",
           {},
           "cannot parse `postgres://u:xxxxx@h/db`: invalid sslmode "
           "\"xxxxx\""},
          {"postgres://u:5/x?pool_max_conns=y@h",
           {},
           "cannot parse `postgres://u:xxxxx@h`: invalid pool_max_conns "
           "\"xxxxx\": not a whole number"},
          {"postgres://u:5/x?sslcert=/nonexistent@h",
           {},
           "cannot parse `postgres://u:xxxxx@h`: cannot read sslcert "
           "\"xxxxx\": No such file or directory"},
          {"postgres://u:5/x?service=y@h",
           {},
           "cannot parse `postgres://u:xxxxx@h`: service \"xxxxx\" not "
           "found"},
          {"host=db",
           {{"PGSSLMODE", "bogus"}},
           "cannot parse `host=db`: invalid sslmode \"bogus\" (from "
           "PGSSLMODE)"},
          {"host=db",
           {{"PGCONNECT_TIMEOUT", "1m"}},
           "cannot parse `host=db`: invalid connect_timeout \"1m\" (from "
           "PGCONNECT_TIMEOUT)"},
          {"host=db",
           {{"PGTARGETSESSIONATTRS", "master"}},
           "cannot parse `host=db`: invalid target_session_attrs \"master\" "
           "(from "
           "PGTARGETSESSIONATTRS)"},
      },
      EmptyEnv(dir));
}

TEST(ParseConnStringTest, ServiceFile) {
  TempDir dir;
  const std::string file = dir.Write("services.conf",
                                     "# services of the test\n"
                                     "[other]\n"
                                     "port=1\n"
                                     "\n"
                                     "[feed]\n"
                                     "  host=svc-host  \n"
                                     "port=6543\n"
                                     "sslmode=require\n"
                                     "[bad]\n"
                                     "port = 5432\n"
                                     "[unknown]\n"
                                     "pool_max_conns=3\n"
                                     "[nested]\n"
                                     "service=feed\n"
                                     "[badport]\n"
                                     "port=abc\n"
                                     "[latin]\n"
                                     "client_encoding=LATIN1\n");
  std::filesystem::create_directories(dir.path() + "/home");
  std::filesystem::create_directories(dir.path() + "/etc");
  dir.Write("home/.pg_service.conf", "[home]\nhost=h\n");
  dir.Write("etc/pg_service.conf", "[system]\nhost=s\n[home]\nport=x\n");

  PoolSettings defaults;
  defaults.max_conns = DefaultMaxConns();
  const std::string named = "servicefile=" + file;
  ExpectParses(
      {
          {"named service file",
           "service=feed " + named,
           {},
           WithDefaults({{"host", "svc-host"},
                         {"port", "6543"},
                         {"sslmode", "require"}}),
           defaults},
          {"string beats service",
           "service=feed port=7000 " + named,
           {{"PGSSLMODE", "disable"}},
           WithDefaults({{"host", "svc-host"},
                         {"port", "7000"},
                         {"sslmode", "require"}}),
           defaults},
          {"service from the environment",
           "",
           {{"PGSERVICE", "feed"}, {"PGSERVICEFILE", file}, {"PGPORT", "abc"}},
           WithDefaults({}),
           defaults},
          {"home service file",
           "service=home",
           {},
           WithDefaults({{"service", "home"}}),
           defaults},
          {"system service file",
           "service=system",
           {},
           WithDefaults({{"service", "system"}}),
           defaults},
          {"empty PGSERVICEFILE counts as unset",
           "service=home",
           {{"PGSERVICEFILE", ""}},
           WithDefaults({{"host", "h"}}),
           defaults},
          {"client_encoding of the service entry",
           "service=latin " + named,
           {{"PGCLIENTENCODING", "SQL_ASCII"}},
           {{"host", "/sock"},
            {"client_encoding", "LATIN1"},
            {"connect_timeout", "120"}},
           defaults},
          {"client_encoding of a service the client library reads",
           "",
           {{"PGSERVICE", "latin"},
            {"PGSERVICEFILE", file},
            {"PGCLIENTENCODING", "SQL_ASCII"}},
           {{"host", "/sock"}, {"connect_timeout", "120"}},
           defaults},
      },
      EmptyEnv(dir));

  ExpectFails(
      {
          {"service=missing " + named,
           {},
           fmt::format(
               "cannot parse `service=missing {}`: service \"missing\" not "
               "found",
               named)},
          {"service=bad " + named,
           {},
           fmt::format("cannot parse `service=bad {}`: syntax error in service "
                       "file \"{}\", line 10",
                       named, file)},
          {"service=unknown " + named,
           {},
           fmt::format("cannot parse `service=unknown {}`: syntax error in "
                       "service file \"{}\", line 12",
                       named, file)},
          {"service=nested " + named,
           {},
           fmt::format("cannot parse `service=nested {}`: nested service in "
                       "service file \"{}\", line 14",
                       named, file)},
          {"service=badport " + named,
           {},
           fmt::format(
               "cannot parse `service=badport {}`: invalid port \"abc\" "
               "(from service \"badport\")",
               named)},
          {"service=feed servicefile=/nonexistent/pg_service.conf",
           {},
           "cannot parse `service=feed "
           "servicefile=/nonexistent/pg_service.conf`: "
           "cannot read service file \"/nonexistent/pg_service.conf\": No such "
           "file or directory"},
          {"",
           {{"PGSERVICE", "feed"}},
           "cannot parse ``: service \"feed\" not found"},
      },
      EmptyEnv(dir));
}

TEST(ParseConnStringTest, CertificateFilesMustBeReadable) {
  TempDir dir;
  const std::string cert = dir.Write("client.crt", "not really a certificate");
  PoolSettings defaults;
  defaults.max_conns = DefaultMaxConns();
  ExpectParses(
      {
          {"readable files",
           "host=db sslcert=" + cert + " sslrootcert=" + cert,
           {},
           WithDefaults(
               {{"host", "db"}, {"sslcert", cert}, {"sslrootcert", cert}}),
           defaults},
          {"key in an engine",
           "host=db sslkey=pkcs11:key1",
           {},
           WithDefaults({{"host", "db"}, {"sslkey", "pkcs11:key1"}}),
           defaults},
      },
      EmptyEnv(dir));
  ExpectFails(
      {
          {"host=db sslcert=/nonexistent/client.crt",
           {},
           "cannot parse `host=db sslcert=/nonexistent/client.crt`: cannot "
           "read "
           "sslcert \"/nonexistent/client.crt\": No such file or directory"},
          {"host=db sslrootcert=" + dir.path(),
           {},
           fmt::format("cannot parse `host=db sslrootcert={0}`: cannot read "
                       "sslrootcert \"{0}\": Is a directory",
                       dir.path())},
          {"host=db",
           {{"PGSSLKEY", "/nonexistent/client.key"}},
           "cannot parse `host=db`: cannot read sslkey "
           "\"/nonexistent/client.key\" "
           "(from PGSSLKEY): No such file or directory"},
      },
      EmptyEnv(dir));
}

// Sets (or with nullopt removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

TEST(ClearEmptyConnVarsTest, RemovesOnlyEmptyVariablesOfTheTable) {
  struct Case {
    std::string var;
    std::optional<std::string> value;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"PGSERVICE", "", std::nullopt},
      {"PGTZ", "", std::nullopt},
      {"PGSSLMODE", "", std::nullopt},
      {"PGCLIENTENCODING", "", std::nullopt},
      {"PGSYSCONFDIR", "", std::nullopt},
      // Named by the client library for its settings, not by us.
      {"PGGSSENCMODE", "", std::nullopt},
      {"PGCHANNELBINDING", "", std::nullopt},
      {"PGGEQO", "", std::nullopt},
      {"PGHOST", "db", "db"},
      {"PGOPTIONS", " ", " "},
      {"PGUSER", std::nullopt, std::nullopt},
      {"CONNINFO_TEST_OTHER", "", ""},
  };
  std::vector<std::unique_ptr<ScopedEnv>> scoped;
  for (const Case& c : cases) {
    scoped.push_back(std::make_unique<ScopedEnv>(c.var, c.value));
  }
  ClearEmptyConnVars();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.var);
    const char* got = std::getenv(c.var.c_str());
    EXPECT_EQ(got ? std::optional<std::string>(got) : std::nullopt, c.want);
  }
}

TEST(ProcessConnEnvTest, ReadsTheTableVariables) {
  ::setenv("PGAPPNAME", "conninfo-test", 1);
  ::setenv("PGTZ", "", 1);
  const ConnEnv env = ProcessConnEnv();
  ::unsetenv("PGAPPNAME");
  ::unsetenv("PGTZ");
  EXPECT_EQ(env.vars.at("PGAPPNAME"), "conninfo-test");
  EXPECT_EQ(env.vars.at("PGTZ"), "");
  const std::vector<std::string> candidates = {"/var/run/postgresql",
                                               "/private/tmp", "/tmp"};
  auto first = std::find_if(
      candidates.begin(), candidates.end(),
      [](const std::string& d) { return std::filesystem::is_directory(d); });
  EXPECT_EQ(env.default_host, first == candidates.end() ? "localhost" : *first);
}

}  // namespace
}  // namespace tf::db

// Secrets in the running process: the key of the secrets at rest from a
// file, and no core dump that could hold any of them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/integration/harness.h"

namespace tf::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A key for the secrets at rest (32 bytes, base64), as base64(1) writes it.
constexpr const char* kKeyLine =
    "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\n";

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The service may dump no core whatever the limit it inherits: its own is
// 0, which /proc shows.
TEST(SecretsTest, ServiceWritesNoCore) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &saved), 0);
  rlimit open = {RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(RLIMIT_CORE, &open) != 0) {
    open = {saved.rlim_max, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &open), 0);
  }
  ASSERT_NE(open.rlim_cur, 0u) << "no core limit above 0 to inherit";
  TestDatabase db;
  Service service({"DBSTRING='" + db.dbstring() + "'\n", {}, true});
  const std::string limits =
      ReadText("/proc/" + std::to_string(service.process().pid()) + "/limits");
  EXPECT_THAT(limits,
              ::testing::ContainsRegex("Max core file size +0 +0 +bytes"))
      << limits;
  setrlimit(RLIMIT_CORE, &saved);
}

// With UPSTREAM_SECRET_KEY_FILE, as the package hands the key over, secrets
// are sealed from the first registration, and read back.
TEST(SecretsTest, KeyFromAFileSealsSecrets) {
  TestDatabase db;
  Simulator sim;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("tf-secrets-key-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path key = dir / "upstream_secret_key";
  std::ofstream(key) << kKeyLine;
  {
    Service service({"DBSTRING='" + db.dbstring() +
                         "'\nUPSTREAM_SECRET_KEY_FILE=" + key.string() + "\n",
                     {},
                     true});
    HttpReply reply =
        RegisterUpstream("acme", sim.Endpoint(), "https://b.example.com");
    EXPECT_EQ(reply.status, 201);
    EXPECT_THAT(db.Scalar("SELECT secret FROM upstream"),
                StartsWith("tfsec:v2:"));
    EXPECT_EQ(Send("GET", "/v1/tickets?whmcs=acme&disallowcache=1").status,
              200);
  }
  // The same key given in the environment opens what the file's sealed.
  {
    std::string value = kKeyLine;
    value.pop_back();
    Service service({"DBSTRING='" + db.dbstring() + "'\n",
                     {{"UPSTREAM_SECRET_KEY", value}},
                     true});
    EXPECT_EQ(Send("GET", "/v1/tickets?whmcs=acme&disallowcache=1").status,
              200);
  }
  // Set both ways, the start stops and says so.
  {
    Service service({"DBSTRING='" + db.dbstring() +
                         "'\nUPSTREAM_SECRET_KEY_FILE=" + key.string() + "\n",
                     {{"UPSTREAM_SECRET_KEY", "x"}},
                     false});
    EXPECT_EQ(service.process().Wait(), 1);
    EXPECT_THAT(service.Stderr(),
                HasSubstr("UPSTREAM_SECRET_KEY is not usable: "
                          "UPSTREAM_SECRET_KEY and UPSTREAM_SECRET_KEY_FILE "
                          "are both set: set only one of them"));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tf::testing

/*
 * Pins how ReadSettings turns named strings into a Settings value or an error, and which warnings
 * UnprotectedWarnings gives for a finished Settings. The ReadSettings tests pass a small map
 * through Read, which stands in for the process environment, so no real variable is read or
 * changed. Most tests walk a table of cases and name the current case with SCOPED_TRACE. Error
 * cases compare the complete message, so a change of wording in the reader has to be made here
 * too. Cases that need a credential file write one with TempFile, which must stay in scope until
 * the loop over the cases is done.
 */
#include "app/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace tf {
namespace {

using std::chrono::milliseconds;
using Env = std::map<std::string, std::string, std::less<>>;

// Wraps the map in the lookup callback that ReadSettings takes. The callback holds `env` by
// reference, which also works for a map written inline in the call, since such a temporary lives
// until the full expression has ended.
Result<Settings> Read(const Env& env) {
  return ReadSettings([&](std::string_view name) -> std::optional<std::string> {
    // Looking up a string_view without building a std::string works because Env is declared with
    // std::less<>, a transparent comparator. With the default comparator this call would not
    // compile.
    auto it = env.find(name);
    // An absent name gives nullopt, while a name mapped to "" gives an empty string. Keeping the
    // two apart here lets the tests show that the reader treats them alike.
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(ReadSettingsTest, DefaultsWhenUnsetOrEmpty) {
  // Runs the same checks on an environment with no names at all and on one whose seven names are
  // all set to the empty string. The trace below prints the map's size, so a failure reads 0 for
  // the first and 7 for the second.
  for (const Env& env : {Env{}, Env{{"LISTEN_ADDR", ""},
                                    {"LOG_LEVEL", ""},
                                    {"UPSTREAM_CONCURRENCY", ""},
                                    {"UPSTREAM_CALLS_MAX", ""},
                                    {"FEED_CACHE_MAX_BYTES", ""},
                                    {"FEED_TIMEOUT", ""},
                                    {"DB_ANSWER_TIMEOUT", ""}}}) {
    SCOPED_TRACE(env.size());
    Result<Settings> s = Read(env);
    // A failed ASSERT leaves the whole test function, so the lines below never read a value out of
    // an error, and the remaining cases do not run. The EXPECT lines carry on after a failure.
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(s->listen, (ListenAddress{"localhost", 8080}));
    EXPECT_EQ(s->log_level, log::Level::kDebug);
    EXPECT_EQ(s->upstream_concurrency, 16);
    EXPECT_EQ(s->upstream_calls_max, 1024u);
    // 134217728 is 128 * 1024 * 1024, that is 128 MiB.
    EXPECT_EQ(s->feed_cache_max_bytes, 134217728u);
    EXPECT_EQ(s->feed_timeout, milliseconds(30000));
    EXPECT_EQ(s->db_answer_timeout, milliseconds(30000));
  }
}

// The table fixes the stored form of an address, which can differ from the text given: the host
// name is lower-cased, IPv6 brackets are dropped, and an omitted host stays an empty string
// instead of becoming "localhost". The port is read as decimal even with leading zeros, so
// "008080" gives 8080. Ports 1 and 65535 are the two ends of the accepted range.
TEST(ReadSettingsTest, ListenAddress) {
  struct Case {
    std::string value;
    ListenAddress want;
  } cases[] = {
      {"localhost:8080", {"localhost", 8080}},
      {"LocalHost:9000", {"localhost", 9000}},
      {"127.0.0.1:9000", {"127.0.0.1", 9000}},
      {"0.0.0.0:80", {"0.0.0.0", 80}},
      {"[::1]:8080", {"::1", 8080}},
      {"[::]:8080", {"::", 8080}},
      {"[2001:db8::7]:1", {"2001:db8::7", 1}},
      {":8080", {"", 8080}},
      {":65535", {"", 65535}},
      {"localhost:008080", {"localhost", 8080}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Result<Settings> s = Read({{"LISTEN_ADDR", c.value}});
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(s->listen, c.want);
  }
}

// Each case sets one name and compares the result with a default Settings that has at most one
// field changed. This shows both that the value is parsed and that the other compared fields keep
// their defaults.
TEST(ReadSettingsTest, OtherGoodValues) {
  struct Case {
    std::string name, value;
    Settings want;
  };
  // Builds an expected value by applying `change` to a default-constructed Settings. The cases
  // therefore rely on those defaults being the same as what ReadSettings gives for unset names.
  // The "debug" case changes nothing because debug is already the default level.
  auto with = [](auto change) {
    Settings s;
    change(s);
    return s;
  };
  // The durations show several rules. Parts add up, so "1m30s" is 60000 + 30000 = 90000 ms. A part
  // may exceed its usual range: "23h59m60s" is 82800 + 3540 + 60 = 86400 s, exactly the 24h limit.
  // A fraction of a millisecond above 1 is dropped for FEED_TIMEOUT, so "1.9999ms" gives 1.
  const Case cases[] = {
      {"LOG_LEVEL", "debug", with([](Settings&) {})},
      {"LOG_LEVEL", "info",
       with([](Settings& s) { s.log_level = log::Level::kInfo; })},
      {"LOG_LEVEL", "WARN",
       with([](Settings& s) { s.log_level = log::Level::kWarn; })},
      {"LOG_LEVEL", "Error",
       with([](Settings& s) { s.log_level = log::Level::kError; })},
      {"UPSTREAM_CONCURRENCY", "1",
       with([](Settings& s) { s.upstream_concurrency = 1; })},
      {"UPSTREAM_CONCURRENCY", "256",
       with([](Settings& s) { s.upstream_concurrency = 256; })},
      {"UPSTREAM_CALLS_MAX", "1",
       with([](Settings& s) { s.upstream_calls_max = 1; })},
      {"UPSTREAM_CALLS_MAX", "65536",
       with([](Settings& s) { s.upstream_calls_max = 65536; })},
      {"FEED_CACHE_MAX_BYTES", "0",
       with([](Settings& s) { s.feed_cache_max_bytes = 0; })},
      {"FEED_CACHE_MAX_BYTES", "18446744073709551615", with([](Settings& s) {
         // This is 2^64 - 1, the largest value 64 unsigned bits can hold. The `u` suffix is needed
         // because the number fits no signed 64-bit type.
         s.feed_cache_max_bytes = 18446744073709551615u;
       })},
      {"FEED_TIMEOUT", "500ms",
       with([](Settings& s) { s.feed_timeout = milliseconds(500); })},
      {"FEED_TIMEOUT", "1m",
       with([](Settings& s) { s.feed_timeout = milliseconds(60000); })},
      {"FEED_TIMEOUT", "1m30s",
       with([](Settings& s) { s.feed_timeout = milliseconds(90000); })},
      {"FEED_TIMEOUT", "1.5s",
       with([](Settings& s) { s.feed_timeout = milliseconds(1500); })},
      {"FEED_TIMEOUT", ".25s",
       with([](Settings& s) { s.feed_timeout = milliseconds(250); })},
      {"FEED_TIMEOUT", "1ms",
       with([](Settings& s) { s.feed_timeout = milliseconds(1); })},
      {"FEED_TIMEOUT", "1.9999ms",
       with([](Settings& s) { s.feed_timeout = milliseconds(1); })},
      {"FEED_TIMEOUT", "24h",
       with([](Settings& s) { s.feed_timeout = milliseconds(86400000); })},
      {"FEED_TIMEOUT", "23h59m60s",
       with([](Settings& s) { s.feed_timeout = milliseconds(86400000); })},
      {"DB_ANSWER_TIMEOUT", "0",
       with([](Settings& s) { s.db_answer_timeout = milliseconds(0); })},
      {"DB_ANSWER_TIMEOUT", "500ms",
       with([](Settings& s) { s.db_answer_timeout = milliseconds(500); })},
      {"DB_ANSWER_TIMEOUT", "24h",
       with([](Settings& s) { s.db_answer_timeout = milliseconds(86400000); })},
      // A limit below a millisecond is one, not 0 (no limit).
      {"DB_ANSWER_TIMEOUT", "500us",
       with([](Settings& s) { s.db_answer_timeout = milliseconds(1); })},
      {"DB_ACQUIRE_TIMEOUT", "1ns",
       with([](Settings& s) { s.db_acquire_timeout = milliseconds(1); })},
      {"SERVE_STALE_ON_ERROR", "0.5ms",
       with([](Settings& s) { s.serve_stale_on_error = milliseconds(1); })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    Result<Settings> s = Read({{c.name, c.value}});
    ASSERT_TRUE(s.has_value()) << s.error().message;
    // The fields are compared one by one, so a failure names the field that differs. A setting
    // added to the table needs its own line here, otherwise its value goes unchecked.
    EXPECT_EQ(s->listen, c.want.listen);
    EXPECT_EQ(s->log_level, c.want.log_level);
    EXPECT_EQ(s->upstream_concurrency, c.want.upstream_concurrency);
    EXPECT_EQ(s->upstream_calls_max, c.want.upstream_calls_max);
    EXPECT_EQ(s->feed_cache_max_bytes, c.want.feed_cache_max_bytes);
    EXPECT_EQ(s->feed_timeout, c.want.feed_timeout);
    EXPECT_EQ(s->db_answer_timeout, c.want.db_answer_timeout);
    EXPECT_EQ(s->db_acquire_timeout, c.want.db_acquire_timeout);
    EXPECT_EQ(s->serve_stale_on_error, c.want.serve_stale_on_error);
  }
}

// The cases sit just outside the accepted ranges or break the syntax, and each expects the
// setting's name, the quoted value and the reason. "24h1ms" is one millisecond over the limit, and
// 18446744073709551616 is 2^64, one more than fits. "-0.9ms" must be refused although cutting it
// to whole milliseconds would give 0, which DB_ANSWER_TIMEOUT accepts.
TEST(ReadSettingsTest, BadValuesNameTheSetting) {
  // Continues a sentence: the cases put it right after `host "..." `, so it starts with a verb and
  // their raw strings end in a blank.
  const std::string host_reason =
      "is not localhost, an IPv4 address or an IPv6 address in brackets";
  const std::string duration_reason =
      "want a duration from 1ms to 24h, such as 500ms, 30s or 1m30s";
  // Differs from the reason above because 0 is a valid answer timeout meaning no limit, whereas
  // FEED_TIMEOUT has to be at least 1ms and refuses "0s".
  const std::string answer_reason =
      "want a duration up to 24h, such as 10s or 1m (0: no limit)";
  // `want` is mostly written as raw strings, which matters for the value "10s\n": the value holds
  // a real line feed, but the expected text holds a backslash and an n, so the message must show
  // the character escaped. For "::1:8080" the expected host "::1" means that the text is split at
  // its last colon.
  struct Case {
    std::string name, value, want;
  } cases[] = {
      {"LISTEN_ADDR", "localhost",
       R"(LISTEN_ADDR is not usable: "localhost": missing port in address)"},
      {"LISTEN_ADDR", "8080",
       R"(LISTEN_ADDR is not usable: "8080": missing port in address)"},
      {"LISTEN_ADDR", "localhost:",
       R"(LISTEN_ADDR is not usable: "localhost:": port "" is not a number from 1 to 65535)"},
      {"LISTEN_ADDR", "localhost:http",
       R"(LISTEN_ADDR is not usable: "localhost:http": port "http" is not a number from 1 to 65535)"},
      {"LISTEN_ADDR", "localhost:0",
       R"(LISTEN_ADDR is not usable: "localhost:0": port "0" is not a number from 1 to 65535)"},
      {"LISTEN_ADDR", "localhost:65536",
       R"(LISTEN_ADDR is not usable: "localhost:65536": port "65536" is not a number from 1 to 65535)"},
      {"LISTEN_ADDR", "localhost:-1",
       R"(LISTEN_ADDR is not usable: "localhost:-1": port "-1" is not a number from 1 to 65535)"},
      {"LISTEN_ADDR", "localhost: 80",
       R"(LISTEN_ADDR is not usable: "localhost: 80": port " 80" is not a number from 1 to 65535)"},
      {"LISTEN_ADDR", "example.com:80",
       R"(LISTEN_ADDR is not usable: "example.com:80": host "example.com" )" +
           host_reason},
      {"LISTEN_ADDR", "127.0.0.256:80",
       R"(LISTEN_ADDR is not usable: "127.0.0.256:80": host "127.0.0.256" )" +
           host_reason},
      {"LISTEN_ADDR", "::1:8080",
       R"(LISTEN_ADDR is not usable: "::1:8080": host "::1" holds a colon: write an IPv6 address in brackets, as in [::1]:8080)"},
      {"LISTEN_ADDR", "[::1:8080",
       R"(LISTEN_ADDR is not usable: "[::1:8080": host "[::1" lacks its closing bracket)"},
      {"LISTEN_ADDR", "[127.0.0.1]:80",
       R"(LISTEN_ADDR is not usable: "[127.0.0.1]:80": "127.0.0.1" is not an IPv6 address)"},
      {"LOG_LEVEL", "verbose",
       R"(LOG_LEVEL is not usable: "verbose": want debug, info, warn or error)"},
      {"LOG_LEVEL", "warning",
       R"(LOG_LEVEL is not usable: "warning": want debug, info, warn or error)"},
      {"UPSTREAM_CONCURRENCY", "0",
       R"(UPSTREAM_CONCURRENCY is not usable: "0": want a whole number from 1 to 256)"},
      {"UPSTREAM_CONCURRENCY", "257",
       R"(UPSTREAM_CONCURRENCY is not usable: "257": want a whole number from 1 to 256)"},
      {"UPSTREAM_CONCURRENCY", "+4",
       R"(UPSTREAM_CONCURRENCY is not usable: "+4": want a whole number from 1 to 256)"},
      {"UPSTREAM_CONCURRENCY", "99999999999999999999999",
       R"(UPSTREAM_CONCURRENCY is not usable: "99999999999999999999999": want a whole number from 1 to 256)"},
      {"UPSTREAM_CALLS_MAX", "0",
       R"(UPSTREAM_CALLS_MAX is not usable: "0": want a whole number from 1 to 65536)"},
      {"UPSTREAM_CALLS_MAX", "65537",
       R"(UPSTREAM_CALLS_MAX is not usable: "65537": want a whole number from 1 to 65536)"},
      {"FEED_CACHE_MAX_BYTES", "-1",
       R"(FEED_CACHE_MAX_BYTES is not usable: "-1": want a whole number of bytes (0 turns the cache off))"},
      {"FEED_CACHE_MAX_BYTES", "32MiB",
       R"(FEED_CACHE_MAX_BYTES is not usable: "32MiB": want a whole number of bytes (0 turns the cache off))"},
      {"FEED_CACHE_MAX_BYTES", "18446744073709551616",
       R"(FEED_CACHE_MAX_BYTES is not usable: "18446744073709551616": want a whole number of bytes (0 turns the cache off))"},
      {"FEED_TIMEOUT", "30",
       R"(FEED_TIMEOUT is not usable: "30": )" + duration_reason},
      {"FEED_TIMEOUT", "0s",
       R"(FEED_TIMEOUT is not usable: "0s": )" + duration_reason},
      {"FEED_TIMEOUT", "0.5ms",
       R"(FEED_TIMEOUT is not usable: "0.5ms": )" + duration_reason},
      {"FEED_TIMEOUT", "-1s",
       R"(FEED_TIMEOUT is not usable: "-1s": )" + duration_reason},
      {"FEED_TIMEOUT", "1d",
       R"(FEED_TIMEOUT is not usable: "1d": )" + duration_reason},
      {"FEED_TIMEOUT", "s",
       R"(FEED_TIMEOUT is not usable: "s": )" + duration_reason},
      {"FEED_TIMEOUT", "1.s5",
       R"(FEED_TIMEOUT is not usable: "1.s5": )" + duration_reason},
      {"FEED_TIMEOUT", "24h1ms",
       R"(FEED_TIMEOUT is not usable: "24h1ms": )" + duration_reason},
      {"FEED_TIMEOUT", "99999999999999999999h",
       R"(FEED_TIMEOUT is not usable: "99999999999999999999h": )" +
           duration_reason},
      {"FEED_TIMEOUT", "30 s",
       R"(FEED_TIMEOUT is not usable: "30 s": )" + duration_reason},
      {"FEED_TIMEOUT", "10s\n",
       R"(FEED_TIMEOUT is not usable: "10s\n": )" + duration_reason},
      {"DB_ANSWER_TIMEOUT", "30",
       R"(DB_ANSWER_TIMEOUT is not usable: "30": )" + answer_reason},
      {"DB_ANSWER_TIMEOUT", "-1s",
       R"(DB_ANSWER_TIMEOUT is not usable: "-1s": )" + answer_reason},
      {"DB_ANSWER_TIMEOUT", "-0.9ms",
       R"(DB_ANSWER_TIMEOUT is not usable: "-0.9ms": )" + answer_reason},
      {"DB_ANSWER_TIMEOUT", "24h1ms",
       R"(DB_ANSWER_TIMEOUT is not usable: "24h1ms": )" + answer_reason},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    Result<Settings> s = Read({{c.name, c.value}});
    // Must stop the test when a bad value is accepted, because the next line reads the error,
    // which a successful result does not have.
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, c.want);
  }
}

// A scratch file that is removed at the end of its scope.
class TempFile {
 public:
  // The name joins the process id, which keeps test processes running side by side apart, with a
  // counter that keeps the files of one process apart. The first file of process 4711 ends in
  // "tf_settings_4711_1", as the counter is raised before use.
  explicit TempFile(std::string_view content) {
    path_ = (std::filesystem::temp_directory_path() /
             ("tf_settings_" + std::to_string(::getpid()) + "_" +
              std::to_string(++count_)))
                .string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // content can be read once the constructor returns. Binary mode keeps line feeds as given,
    // which the tests on trailing line feeds depend on.
    std::ofstream(path_, std::ios::binary) << content;
  }
  // A file that is already gone is no error here; remove then just returns false.
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  // Shared by all TempFile objects in the process. It is a plain int, so the files must be created
  // from one thread at a time.
  static inline int count_ = 0;
  std::string path_;
};

// A credential comes from the variable itself or from the file named by the same variable with
// _FILE added. An empty variable of either kind counts as unset. "a key" shows that a feed key may
// hold a blank, which an admin token may not.
TEST(ReadSettingsTest, CredentialsFromTheEnvironmentOrAFile) {
  // The three files end in one, two and no line feeds. Only a single trailing one is dropped, so
  // "key from file\n\n" is read as "key from file\n", and "bare" is unchanged. They are declared
  // before the table because it copies their paths.
  const TempFile token_file("tok-from-file\n");
  const TempFile key_file("key from file\n\n");
  const TempFile bare_file("bare");
  struct Case {
    std::string name;
    Env env;
    std::string admin_token, feed_key;
  } cases[] = {
      {"unset", {}, "", ""},
      {"empty counts as unset",
       {{"ADMIN_TOKEN", ""}, {"FEED_KEY_FILE", ""}},
       "",
       ""},
      {"values",
       {{"ADMIN_TOKEN", "tok-1"}, {"FEED_KEY", "a key"}},
       "tok-1",
       "a key"},
      {"files, one line feed dropped",
       {{"ADMIN_TOKEN_FILE", token_file.path()},
        {"FEED_KEY_FILE", key_file.path()}},
       "tok-from-file",
       "key from file\n"},
      {"file without a line feed",
       {{"ADMIN_TOKEN_FILE", bare_file.path()}},
       "bare",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Settings> s = Read(c.env);
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(s->admin_token, c.admin_token);
    EXPECT_EQ(s->feed_key, c.feed_key);
  }
}

TEST(ReadSettingsTest, AccessSettings) {
  struct Case {
    Env env;
    bool allow;
    std::string public_url;
  } cases[] = {
      {{}, false, ""},
      {{{"ALLOW_UNAUTHENTICATED", "yes"}}, true, ""},
      {{{"ALLOW_UNAUTHENTICATED", "YES"}}, true, ""},
      {{{"ALLOW_UNAUTHENTICATED", "no"}}, false, ""},
      {{{"PUBLIC_URL", "https://feeds.example.com"}},
       false,
       "https://feeds.example.com"},
      {{{"PUBLIC_URL", "https://feeds.example.com/"}},
       false,
       "https://feeds.example.com"},
      {{{"PUBLIC_URL", "http://example.com:8443/feeds//"}},
       false,
       "http://example.com:8443/feeds"},
  };
  for (const Case& c : cases) {
    // Labels the case with the value of its only variable. The empty map needs the check first,
    // since its begin() must not be dereferenced.
    SCOPED_TRACE(c.env.empty() ? "" : c.env.begin()->second);
    Result<Settings> s = Read(c.env);
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(s->allow_unauthenticated, c.allow);
    EXPECT_EQ(s->public_url, c.public_url);
  }
}

// A credential never shows in an error: only its setting, and the file's
// path where it came from one.
TEST(ReadSettingsTest, BadAccessSettingsNameTheSetting) {
  const TempFile token_file("tok\n");
  // Holds nothing but a line feed, so it counts as empty once that one is dropped, although the
  // file's size is 1.
  const TempFile empty_file("\n");
  const TempFile blank_token("two words\n");
  // The directory itself does not exist, so opening fails. The "/" case below covers the other
  // failure: it can be opened, but reading a directory fails, and the message says "cannot read"
  // instead of "cannot open".
  const std::string missing = "/nonexistent-dir/token";
  const std::string url_reason =
      "want an http:// or https:// address without query or fragment, such "
      "as https://feeds.example.com";
  struct Case {
    Env env;
    std::string want;
  } cases[] = {
      {{{"ADMIN_TOKEN", "tok"}, {"ADMIN_TOKEN_FILE", token_file.path()}},
       "ADMIN_TOKEN and ADMIN_TOKEN_FILE are both set: set only one of them"},
      {{{"FEED_KEY", "k"}, {"FEED_KEY_FILE", token_file.path()}},
       "FEED_KEY and FEED_KEY_FILE are both set: set only one of them"},
      {{{"ADMIN_TOKEN_FILE", missing}},
       R"(ADMIN_TOKEN_FILE is not usable: "/nonexistent-dir/token": cannot open it: No such file or directory)"},
      {{{"FEED_KEY_FILE", "/"}},
       R"(FEED_KEY_FILE is not usable: "/": cannot read it: Is a directory)"},
      {{{"ADMIN_TOKEN_FILE", empty_file.path()}},
       "ADMIN_TOKEN_FILE is not usable: \"" + empty_file.path() +
           "\": the file is empty"},
      {{{"FEED_KEY_FILE", empty_file.path()}},
       "FEED_KEY_FILE is not usable: \"" + empty_file.path() +
           "\": the file is empty"},
      {{{"ADMIN_TOKEN", "secret token"}},
       "ADMIN_TOKEN is not usable: it holds a blank or a character other "
       "than visible ASCII"},
      {{{"ADMIN_TOKEN", "secret\x01"}},
       "ADMIN_TOKEN is not usable: it holds a blank or a character other "
       "than visible ASCII"},
      {{{"ADMIN_TOKEN_FILE", blank_token.path()}},
       "ADMIN_TOKEN_FILE is not usable: \"" + blank_token.path() +
           "\": the token holds a blank or a character other than visible "
           "ASCII"},
      {{{"ALLOW_UNAUTHENTICATED", "true"}},
       R"(ALLOW_UNAUTHENTICATED is not usable: "true": want yes or no)"},
      {{{"ALLOW_UNAUTHENTICATED", "1"}},
       R"(ALLOW_UNAUTHENTICATED is not usable: "1": want yes or no)"},
      {{{"PUBLIC_URL", "feeds.example.com"}},
       R"(PUBLIC_URL is not usable: "feeds.example.com": )" + url_reason},
      {{{"PUBLIC_URL", "ftp://feeds.example.com"}},
       R"(PUBLIC_URL is not usable: "ftp://feeds.example.com": )" + url_reason},
      {{{"PUBLIC_URL", "https://"}},
       R"(PUBLIC_URL is not usable: "https://": )" + url_reason},
      {{{"PUBLIC_URL", "https://x.example/?a=b"}},
       R"(PUBLIC_URL is not usable: "https://x.example/?a=b": )" + url_reason},
      {{{"PUBLIC_URL", "https://x.example/#top"}},
       R"(PUBLIC_URL is not usable: "https://x.example/#top": )" + url_reason},
      {{{"PUBLIC_URL", "https://x .example"}},
       R"(PUBLIC_URL is not usable: "https://x .example": )" + url_reason},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Result<Settings> s = Read(c.env);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, c.want);
    // Only the cases with "secret" in the token give this check something to find. It still fails
    // if both the reader and the expected text are changed to quote the token, which the equality
    // above would let through.
    EXPECT_EQ(s.error().message.find("secret"), std::string::npos);
  }
}

// Covers the three outcomes for the list: no value when it is empty, parsed ranges, and an error.
// An empty setting leaves the optional without a value, which is not the same as a list with no
// entries.
TEST(ReadSettingsTest, UpstreamAllowList) {
  {
    Result<Settings> unset = Read({{"UPSTREAM_ALLOW", ""}});
    ASSERT_TRUE(unset.has_value()) << unset.error().message;
    EXPECT_FALSE(unset->upstream_allow.has_value());
  }
  Result<Settings> s =
      Read({{"UPSTREAM_ALLOW", " 127.0.0.1, 10.1.2.3/8 ,fd00::/8"}});
  ASSERT_TRUE(s.has_value()) << s.error().message;
  ASSERT_TRUE(s->upstream_allow.has_value());
  std::vector<std::string> texts;
  // Turns the ranges into text so that a mismatch prints readable addresses.
  for (const IpRange& r : *s->upstream_allow) {
    texts.push_back(IpText(r.first) + "/" + std::to_string(r.bits));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"127.0.0.1/128", "10.0.0.0/104",
                                             "fd00::/8"}));

  // The first quoted text is the whole setting and the second the entry at fault; they look alike
  // where the list has one entry. The prefix limit is given as the user writes it, 0 to 32 for
  // IPv4, not in the 128-bit form stored.
  const std::pair<std::string, std::string> bad[] = {
      {"10.0.0.0/33",
       R"(UPSTREAM_ALLOW is not usable: "10.0.0.0/33": "10.0.0.0/33": the )"
       R"(prefix length is not a number from 0 to 32)"},
      {"example.com",
       R"(UPSTREAM_ALLOW is not usable: "example.com": "example.com" is not )"
       R"(an IPv4 or IPv6 address)"},
      {"127.0.0.1,,::1",
       R"(UPSTREAM_ALLOW is not usable: "127.0.0.1,,::1": an entry is empty)"},
  };
  for (const auto& [value, want] : bad) {
    SCOPED_TRACE(value);
    Result<Settings> refused = Read({{"UPSTREAM_ALLOW", value}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, want);
  }
}

TEST(ReadSettingsTest, UnprotectedClassesWarnedOfBeyondLoopback) {
  const std::string admin_refused =
      "ADMIN_TOKEN is not set: registration, removal, the listings and "
      "/metrics refuse every peer beyond loopback";
  const std::string feed_refused =
      "FEED_KEY is not set: the feeds refuse every peer beyond loopback";
  struct Case {
    ListenAddress listen;
    std::string admin_token, feed_key;
    bool allow;
    std::vector<std::string> want;
  } cases[] = {
      {{"localhost", 8080}, "", "", false, {}},
      {{"127.0.0.2", 8080}, "", "", false, {}},
      {{"::1", 8080}, "", "", false, {}},
      {{"", 8080}, "", "", false, {admin_refused, feed_refused}},
      {{"0.0.0.0", 8080}, "t", "", false, {feed_refused}},
      {{"192.0.2.10", 8080}, "", "k", false, {admin_refused}},
      {{"::", 8080}, "t", "k", false, {}},
      {{"", 8080},
       "",
       "k",
       true,
       {"ADMIN_TOKEN is not set: registration, removal, the listings and "
        "/metrics are open to every peer without a credential "
        "(ALLOW_UNAUTHENTICATED=yes)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen.host);
    // Built directly instead of through Read, so the warnings are checked apart from parsing;
    // fields not set here keep their defaults.
    Settings s;
    s.listen = c.listen;
    s.admin_token = c.admin_token;
    s.feed_key = c.feed_key;
    s.allow_unauthenticated = c.allow;
    EXPECT_EQ(UnprotectedWarnings(s), c.want);
  }
}

}  // namespace
}  // namespace tf

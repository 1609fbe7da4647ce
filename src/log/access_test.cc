/*
 * Checks the exact text that FormatAccessLine gives for a request record, from client host to
 * closing line feed. Two tests vary one field each, the address or the target, and build the rest
 * of the record with a shared helper. The third spells out whole records, so it also covers user,
 * status, size and time zone. All of them start from one fixed instant, so the expected dates can
 * be literals.
 */
#include "log/access.h"

#include <gtest/gtest.h>

#include <string>

namespace tf::log {
namespace {

// 2024-03-05T07:08:09Z.
constexpr std::int64_t kNanos = 1709622489LL * 1'000'000'000;

// Leaves user, status and size at the record's own defaults, which the callers expect to print as
// "-", 200 and 0. Changing those defaults breaks both table tests that use it.
AccessRecord Request(std::string remote_addr, std::string target) {
  AccessRecord r;
  r.remote_addr = std::move(remote_addr);
  // The second member is the zone's offset from UTC in seconds; zero prints as +0000.
  r.received = Time{kNanos, 0};
  r.method = "GET";
  r.target = std::move(target);
  r.protocol = "HTTP/1.1";
  return r;
}

TEST(FormatAccessLineTest, ClientAddress) {
  struct Case {
    std::string remote_addr;
    // The address without port or brackets when it splits, otherwise the input unchanged. An empty
    // address therefore gives a line that starts with the space before the first dash.
    std::string want_host;
  };
  const Case cases[] = {
      {"127.0.0.1:54321", "127.0.0.1"},
      {"[::1]:54321", "::1"},
      {"[fe80::1%lo]:80", "fe80::1%lo"},
      {"localhost:", "localhost"},
      // Cannot be split: written as it is.
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"[::1]", "[::1]"},
      {"[::1]x:80", "[::1]x:80"},
      {"a[b]:80", "a[b]:80"},
      {"@", "@"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote_addr);
    EXPECT_EQ(FormatAccessLine(Request(c.remote_addr, "/")),
              c.want_host +
                  " - - [05/Mar/2024:07:08:09 +0000] \"GET / HTTP/1.1\" "
                  "200 0\n");
  }
}

// Percent sequences pass through even when malformed, as %zz does. Quotes, backslashes, control
// bytes, invalid UTF-8 and non-printing characters are escaped, while a plain space stays bare,
// unlike in a user name.
TEST(FormatAccessLineTest, TargetIsEscapedNotDecoded) {
  struct Case {
    std::string target;
    std::string want;
  };
  const Case cases[] = {
      {"/v1/tickets?whmcs=acme", "/v1/tickets?whmcs=acme"},
      {"/a%20b%zz?q=%22", "/a%20b%zz?q=%22"},
      {R"(/say"hi"\there)", R"(/say\"hi\"\\there)"},
      {"/bell\a\t\r\x01\x1f", R"(/bell\a\t\r\x01\x1f)"},
      {"/del\x7f", R"(/del\x7f)"},
      {"/bad\xff\xc3", R"(/bad\xff\xc3)"},
      {"/caf\u00e9 \U0001f600", "/caf\u00e9 \U0001f600"},
      {"/nb\u00a0sp\u200b", R"(/nb\u00a0sp\u200b)"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(FormatAccessLine(Request("10.0.0.2:1", c.target)),
              "10.0.0.2 - - [05/Mar/2024:07:08:09 +0000] \"GET " + c.want +
                  " HTTP/1.1\" 200 0\n");
  }
}

TEST(FormatAccessLineTest, WholeLines) {
  struct Case {
    std::string name;
    // Rows that omit .status or .size rely on the defaults, 200 and 0.
    AccessRecord record;
    std::string want;
  };
  // Shared by every row but the zone one, whose offset of -16200 seconds turns 07:08:09 into
  // 02:38:09 -0430.
  const Time received{kNanos, 0};
  const Case cases[] = {
      {"not found",
       {.remote_addr = "127.0.0.1:40000",
        .user = "",
        .received = received,
        .method = "GET",
        .target = "/v1/nothing",
        .protocol = "HTTP/1.1",
        .status = 404,
        .size = 19},
       "127.0.0.1 - - [05/Mar/2024:07:08:09 +0000] "
       "\"GET /v1/nothing HTTP/1.1\" 404 19\n"},
      {"method not allowed",
       {.remote_addr = "127.0.0.1:40000",
        .user = "",
        .received = received,
        .method = "PUT",
        .target = "/v1/upstream",
        .protocol = "HTTP/1.1",
        .status = 405},
       "127.0.0.1 - - [05/Mar/2024:07:08:09 +0000] "
       "\"PUT /v1/upstream HTTP/1.1\" 405 0\n"},
      {"created",
       {.remote_addr = "[::1]:5000",
        .user = "",
        .received = received,
        .method = "POST",
        .target = "/v1/upstream",
        .protocol = "HTTP/1.1",
        .status = 201},
       "::1 - - [05/Mar/2024:07:08:09 +0000] "
       "\"POST /v1/upstream HTTP/1.1\" 201 0\n"},
      {"user and local zone",
       {.remote_addr = "127.0.0.1:40000",
        .user = "alice",
        .received = Time{kNanos, -(4 * 3600 + 30 * 60)},
        .method = "GET",
        .target = "/v1/tickets?whmcs=acme",
        .protocol = "HTTP/1.0",
        .size = 123456789012},
       "127.0.0.1 - alice [05/Mar/2024:02:38:09 -0430] "
       "\"GET /v1/tickets?whmcs=acme HTTP/1.0\" 200 123456789012\n"},
      // Mended: a user name is the client's text, and could forge fields or
      // lines.
      {"user that forges fields and lines",
       {.remote_addr = "127.0.0.1:40000",
        .user = "1.2.3.4 - - x\n\r\"\xff",
        .received = received,
        .method = "GET",
        .target = "/livez",
        .protocol = "HTTP/1.1"},
       "127.0.0.1 - 1.2.3.4\\x20-\\x20-\\x20x\\n\\r\\\"\\xff "
       "[05/Mar/2024:07:08:09 +0000] \"GET /livez HTTP/1.1\" 200 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatAccessLine(c.record), c.want);
  }
}

}  // namespace
}  // namespace tf::log

/*
 * Checks the reply writer and the request accessors through their public calls, mostly with tables
 * of cases. Each table row gets a fresh writer or request, because a writer cannot go back once
 * its status is written. The expected header lists are compared in order, so they pin down where a
 * replaced header ends up as well as its value.
 */
#include "http/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/test_support.h"

namespace tf::http {
namespace {

using test::Headers;
using test::HeadersOf;

TEST(ErrorReplyTest, DropsLengthKeepsOtherHeaders) {
  struct Case {
    std::string name;
    Headers before;
    Headers want;
  };
  // In the second row the length is stored from a lower-case name and still dropped. Content-Type
  // keeps its place after X-Trace because it is replaced there, while nosniff is new and goes
  // last.
  const Case cases[] = {
      {"fresh writer",
       {},
       {{"Content-Type", "text/plain; charset=utf-8"},
        {"X-Content-Type-Options", "nosniff"}}},
      {"earlier headers",
       {{"content-length", "99"},
        {"X-Trace", "1"},
        {"Content-Type", "application/rss+xml"}},
       {{"X-Trace", "1"},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"X-Content-Type-Options", "nosniff"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseWriter w;
    for (const auto& [name, value] : c.before) w.AddHeader(name, value);
    ErrorReply(w, "Server x not in my database", 400);
    EXPECT_EQ(HeadersOf(w), c.want);
    EXPECT_EQ(w.sent_status(), 400);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), "Server x not in my database\n");
    // The message has 27 bytes and the line feed makes 28.
    EXPECT_EQ(w.size(), 28u);
  }
}

TEST(ResponseWriterTest, HeadersByCanonicalName) {
  ResponseWriter w;
  w.AddHeader("x-multi", "1");
  w.SetHeader("content-type", "a");
  // AddHeader does not replace, so two X-Multi entries now exist, and GetHeader below gives the
  // first.
  w.AddHeader("X-MULTI", "2");
  w.SetHeader("Content-TYPE", "b");
  w.SetHeader("bad name", "kept as given");
  EXPECT_EQ(w.GetHeader("CONTENT-type"), "b");
  EXPECT_EQ(w.GetHeader("x-multi"), "1");
  EXPECT_EQ(w.GetHeader("missing"), "");
  // "b" stands in the second place, where "a" was, and "bad name" keeps its spelling because of
  // the space in it.
  EXPECT_EQ(HeadersOf(w), (Headers{{"X-Multi", "1"},
                                   {"Content-Type", "b"},
                                   {"X-Multi", "2"},
                                   {"bad name", "kept as given"}}));
  // Setting a name held twice leaves one entry, in the place of the first.
  w.SetHeader("x-multi", "3");
  w.DelHeader("CONTENT-TYPE");
  EXPECT_EQ(HeadersOf(w),
            (Headers{{"X-Multi", "3"}, {"bad name", "kept as given"}}));
}

TEST(ResponseWriterTest, StatusAndBody) {
  struct Case {
    std::string name;
    std::vector<int> write_headers;  // WriteHeader calls before the writes
    std::vector<std::string> writes;
    int sent, last;
    std::string body;
    std::vector<std::size_t> counts;
  };
  // The counts show what Write returned: "ab" and "c" give 2 and 1, while a 204 or 304 refuses "x"
  // and gives 0. The row with 500 and then 200 tells the sent status from the last one asked for.
  const Case cases[] = {
      {"nothing", {}, {}, 200, 200, "", {}},
      {"write only", {}, {"ab", "c"}, 200, 200, "abc", {2, 1}},
      {"created, empty", {201}, {}, 201, 201, "", {}},
      {"first status is sent, last is reported",
       {500, 200},
       {"x"},
       500,
       200,
       "x",
       {1}},
      {"no body for 204", {204}, {"x"}, 204, 204, "", {0}},
      {"no body for 304", {304}, {"x"}, 304, 304, "", {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseWriter w;
    for (int s : c.write_headers) w.WriteHeader(s);
    std::vector<std::size_t> counts;
    for (const std::string& data : c.writes) counts.push_back(w.Write(data));
    EXPECT_EQ(w.sent_status(), c.sent);
    EXPECT_EQ(w.status(), c.last);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.size(), c.body.size());
    EXPECT_EQ(counts, c.counts);
    // A body write alone counts too, since it writes status 200 first.
    EXPECT_EQ(w.header_written(),
              !c.write_headers.empty() || !c.writes.empty());
  }
}

TEST(ResponseWriterTest, HeadersFixedOnceStatusWritten) {
  ResponseWriter w;
  w.SetHeader("A", "1");
  // Writing the body writes the status, so the three header calls after it change nothing.
  w.Write("body");
  w.SetHeader("A", "2");
  w.AddHeader("B", "1");
  w.DelHeader("A");
  EXPECT_EQ(HeadersOf(w), (Headers{{"A", "1"}}));
}

TEST(RequestTest, Accessors) {
  struct Case {
    std::string target;
    std::string path, query;
  };
  // Escapes stay undecoded, even the malformed "%zz", and only the first '?' splits, so "x?y" is a
  // whole query. "odd?q" is no valid request target and takes the fallback in RawPath.
  const Case cases[] = {
      {"/v1/tickets?whmcs=a&b", "/v1/tickets", "whmcs=a&b"},
      {"/v1/tickets", "/v1/tickets", ""},
      {"/a%2F%zz?x?y", "/a%2F%zz", "x?y"},
      {"http://h:1/p?q", "/p", "q"},
      {"odd?q", "odd", "q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Request r;
    r.target = c.target;
    EXPECT_EQ(r.RawPath(), c.path);
    EXPECT_EQ(r.RawQuery(), c.query);
  }

  Request r;
  r.headers = {{"Content-Type", "a"}, {"X", ""}, {"content-type", "b"}};
  EXPECT_EQ(r.HeaderValue("CONTENT-TYPE"), "a");
  // A header that is present but empty reads the same as an absent one.
  EXPECT_EQ(r.HeaderValue("x"), "");
  // The whole name has to match; a prefix of "Content-Type" finds nothing.
  EXPECT_EQ(r.HeaderValue("Content"), "");
}

}  // namespace
}  // namespace tf::http

/*
 * Tests the weights read from Accept-Encoding through hand-built requests, with no server
 * involved. The main table asks each request for both gzip and identity, because the two fall back
 * differently when unlisted: gzip to 0, identity to 1000. AcceptsGzip is checked on the same rows,
 * so it cannot drift from the weight.
 */
#include "http/accept_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tf::http {
namespace {

// Each string becomes a field of its own. An empty vector gives a request without the field, which
// is a different case from one empty string.
Request WithAcceptEncoding(const std::vector<std::string>& values) {
  Request r;
  r.method = "GET";
  r.target = "/v1/tickets?whmcs=acme";
  r.version = "HTTP/1.1";
  r.headers.push_back({"Host", "localhost"});
  for (const std::string& v : values)
    r.headers.push_back({"Accept-Encoding", v});
  return r;
}

TEST(AcceptEncodingTest, WeightsOfGzipAndIdentity) {
  struct Case {
    std::vector<std::string> fields;
    int gzip;
    int identity;
  };
  // The columns are the field values, then the weights of gzip and identity. In "br;q=1.0,
  // gzip;q=0.8, *;q=0.1" identity is not listed, so it takes 100 from "*".
  const Case cases[] = {
      {{}, 0, 1000},
      {{""}, 0, 1000},
      {{"gzip"}, 1000, 1000},
      {{"GZip"}, 1000, 1000},
      {{"x-gzip"}, 1000, 1000},
      {{"gzip, deflate, br"}, 1000, 1000},
      {{"deflate, br"}, 0, 1000},
      {{"br;q=1.0, gzip;q=0.8, *;q=0.1"}, 800, 100},
      {{"gzip;q=0"}, 0, 1000},
      {{"gzip;q=0.000"}, 0, 1000},
      {{"gzip;q=0.001"}, 1, 1000},
      {{"gzip ; Q=0.5"}, 500, 1000},
      {{" gzip;q=1 , identity;q=0"}, 1000, 0},
      {{"identity"}, 0, 1000},
      {{"*"}, 1000, 1000},
      {{"*;q=0"}, 0, 0},
      {{"*;q=0, identity"}, 0, 1000},
      {{"*, gzip;q=0"}, 0, 1000},
      {{"gzip;q=0, *"}, 0, 1000},
      {{"identity;q=0.5, *;q=0.3"}, 300, 500},
      // Several fields add up, as one list would.
      {{"deflate", "gzip;q=0.2"}, 200, 1000},
      // Unreadable weights leave their member out.
      {{"gzip;q=2"}, 0, 1000},
      {{"gzip;q=1.5"}, 0, 1000},
      {{"gzip;q=0.0001"}, 0, 1000},
      {{"gzip;q=high"}, 0, 1000},
      {{"gzip;q="}, 0, 1000},
      {{"gzip;q"}, 0, 1000},
      {{"gzip;q=abc, *;q=0.4"}, 400, 400},
      // Other parameters do not change the weight.
      {{"gzip;level=9;q=0.7"}, 700, 1000},
      // Empty members are allowed.
      {{",, gzip ,"}, 1000, 1000},
      {{"gzip;q=0, gzip;q=0.5"}, 500, 1000},
      {{"gzipper"}, 0, 1000},
  };
  for (const Case& c : cases) {
    std::string trace;
    // The brackets show where one field ends and the next begins, and make an empty field visible
    // in a failure message.
    for (const std::string& f : c.fields) trace += "[" + f + "]";
    SCOPED_TRACE(trace);
    const Request r = WithAcceptEncoding(c.fields);
    EXPECT_EQ(CodingWeight(r, "gzip"), c.gzip);
    EXPECT_EQ(CodingWeight(r, "identity"), c.identity);
    EXPECT_EQ(AcceptsGzip(r), c.gzip > 0);
  }
}

TEST(AcceptEncodingTest, TheFieldNameIsReadIgnoringCase) {
  Request r;
  r.headers.push_back({"accept-encoding", "gzip;q=0.3"});
  EXPECT_EQ(CodingWeight(r, "gzip"), 300);
  // Asking for the alias must find the weight listed under the plain name.
  EXPECT_EQ(CodingWeight(r, "x-gzip"), 300);
  EXPECT_EQ(CodingWeight(r, "br"), 0);
}

}  // namespace
}  // namespace tf::http

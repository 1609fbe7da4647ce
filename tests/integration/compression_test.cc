// The feed compressed for readers that ask for it: decoded by real clients
// and compared with the plain document, each form revalidated by its own tag.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/integration/harness.h"

namespace tf::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Fetches one feed from a running service under different Accept-Encoding headers and checks that
// the gzip and plain replies hold the same document, each under its own ETag. SetUp starts the
// service and registers "acme", so a test begins with an upstream whose feed it has not yet read.
// Tests fetch through Send, then decode gzip bodies with PythonGunzip or a real curl, both working
// on files in dir_.
class CompressionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<Service>(Service::Options{
        "DBSTRING='" + db_.dbstring() + "'\n", {{"TZ", "UTC"}}, true});
    // Needs the service already started. A fatal failure here makes GoogleTest skip the test body
    // but still run TearDown.
    HttpReply reply = RegisterUpstream("acme", sim_.Endpoint());
    ASSERT_EQ(reply.status, 201) << reply.body;
    dir_ = fs::temp_directory_path() / "tf_compression";
    // The directory name is fixed, so files left by a run that never reached TearDown are cleared
    // first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // `bytes` read back by Python's gzip module.
  std::string PythonGunzip(const std::string& bytes) {
    const fs::path in = dir_ / "feed.gz";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(in, std::ios::binary) << bytes;
    // gzip.decompress checks the CRC and length in the trailer, so damaged data ends in a nonzero
    // exit. Writing to sys.stdout.buffer keeps the bytes free of text encoding.
    Process python({"/usr/bin/python3", "-c",
                    "import gzip, sys; "
                    "sys.stdout.buffer.write(gzip.decompress("
                    "open(sys.argv[1], 'rb').read()))",
                    in.string()},
                   dir_);
    EXPECT_EQ(python.Wait(), 0) << python.Stderr();
    return python.Stdout();
  }

  // Members are destroyed in reverse order, so service_ goes before the database and the simulator
  // it uses.
  Simulator sim_;
  TestDatabase db_;
  std::unique_ptr<Service> service_;
  fs::path dir_;
};

constexpr char kFeed[] = "/v1/tickets?whmcs=acme";

TEST_F(CompressionTest, GzipIsTheSameDocumentUnderItsOwnTag) {
  ASSERT_EQ(Send("GET", kFeed).status, 200);  // fills the cache
  const HttpReply plain = Send("GET", kFeed);
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.Header("Content-Encoding"), "");
  // The plain reply needs Vary too: without it a shared cache could hand one stored form to
  // clients that asked for the other.
  EXPECT_EQ(plain.Header("Vary"), "Accept-Encoding");
  EXPECT_THAT(plain.body, HasSubstr("<rss"));
  const std::string plain_tag = plain.Header("ETag");

  const HttpReply gzip =
      Send("GET", kFeed, "", {"Accept-Encoding: gzip, deflate, br"});
  ASSERT_EQ(gzip.status, 200);
  EXPECT_EQ(gzip.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(gzip.Header("Vary"), "Accept-Encoding");
  EXPECT_EQ(gzip.Header("Content-Type"), plain.Header("Content-Type"));
  EXPECT_EQ(gzip.Header("Last-Modified"), plain.Header("Last-Modified"));
  // The length counts compressed bytes, so this also shows that Send leaves the body undecoded.
  EXPECT_EQ(gzip.Header("Content-Length"), std::to_string(gzip.body.size()));
  ASSERT_GE(gzip.body.size(), 2u);
  EXPECT_EQ(gzip.body.substr(0, 2), "\x1f\x8b");
  EXPECT_LT(gzip.body.size(), plain.body.size());
  const std::string gzip_tag = gzip.Header("ETag");
  // No W/ prefix is accepted: a strong tag stands for exact bytes, hence a different one for each
  // coding.
  EXPECT_THAT(gzip_tag, ::testing::MatchesRegex("\"[0-9a-f]{32}\""));
  EXPECT_NE(gzip_tag, plain_tag);
  // Comparing inside EXPECT_TRUE keeps both whole documents out of the failure message.
  EXPECT_TRUE(PythonGunzip(gzip.body) == plain.body);

  // curl, as a reader runs it, decodes what it asked for.
  const fs::path out = dir_ / "curl.out";
  const fs::path head = dir_ / "curl.head";
  // --compressed sends Accept-Encoding and writes the decoded body to -o, while -D keeps the
  // headers as received.
  Process curl({"curl", "-sS", "--compressed", "-D", head.string(), "-o",
                out.string(), "http://127.0.0.1:8080/v1/tickets?whmcs=acme"},
               dir_);
  ASSERT_EQ(curl.Wait(), 0) << curl.Stderr();
  std::ifstream head_in(head);
  std::string headers((std::istreambuf_iterator<char>(head_in)),
                      std::istreambuf_iterator<char>());
  for (char& ch : headers) {  // the tag is lower case
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  EXPECT_THAT(headers, HasSubstr("content-encoding: gzip\r\n"));
  EXPECT_THAT(headers, HasSubstr("etag: " + gzip_tag + "\r\n"));
  std::ifstream body_in(out, std::ios::binary);
  const std::string decoded((std::istreambuf_iterator<char>(body_in)),
                            std::istreambuf_iterator<char>());
  EXPECT_TRUE(decoded == plain.body);

  // Which form a request gets, and when each one's tag answers 304.
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    long status;
    // Selects the expected tag even for a 304, where there is no body to tell the forms apart.
    bool gzipped;
  } cases[] = {
      {"any coding", {"Accept-Encoding: *"}, 200, true},
      {"weighted", {"Accept-Encoding: br;q=1.0, GZIP;q=0.5"}, 200, true},
      {"gzip refused", {"Accept-Encoding: gzip;q=0, identity"}, 200, false},
      {"identity only", {"Accept-Encoding: identity"}, 200, false},
      {"gzip tag, gzip asked",
       {"Accept-Encoding: gzip", "If-None-Match: " + gzip_tag},
       304,
       true},
      {"plain tag, gzip asked",
       {"Accept-Encoding: gzip", "If-None-Match: " + plain_tag},
       200,
       true},
      {"plain tag, nothing asked", {"If-None-Match: " + plain_tag}, 304, false},
      {"gzip tag, nothing asked", {"If-None-Match: " + gzip_tag}, 200, false},
      {"both tags, gzip asked",
       {"Accept-Encoding: gzip",
        "If-None-Match: " + plain_tag + ", " + gzip_tag},
       304,
       true},
      {"date, gzip asked",
       {"Accept-Encoding: gzip",
        "If-Modified-Since: " + plain.Header("Last-Modified")},
       304,
       true},
  };
  // The coding is settled first, then If-None-Match is compared with that form's tag: plain_tag
  // with gzip asked gives 200, and adding gzip_tag to the list gives 304. The date is shared by
  // both forms.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = Send("GET", kFeed, "", c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.Header("Vary"), "Accept-Encoding");
    EXPECT_EQ(reply.Header("ETag"), c.gzipped ? gzip_tag : plain_tag);
    if (c.status == 304) {
      EXPECT_EQ(reply.body, "");
    } else if (c.gzipped) {
      EXPECT_EQ(reply.Header("Content-Encoding"), "gzip");
      // Compressing must be repeatable byte for byte, or one strong tag would cover differing
      // bodies.
      EXPECT_TRUE(reply.body == gzip.body);
    } else {
      EXPECT_EQ(reply.Header("Content-Encoding"), "");
      EXPECT_TRUE(reply.body == plain.body);
    }
  }
  // The access log counts the bytes sent.
  EXPECT_THAT(service_->Stdout(),
              HasSubstr("\"GET /v1/tickets?whmcs=acme HTTP/1.1\" 200 " +
                        std::to_string(gzip.body.size()) + "\n"));
}

// A document made anew (here a cold one, straight from the upstream) is
// compressed as a kept one is: both forms come from the same rendering.
TEST_F(CompressionTest, AColdFeedIsCompressedToo) {
  const HttpReply gzip = Send("GET", kFeed, "", {"Accept-Encoding: gzip"});
  ASSERT_EQ(gzip.status, 200);
  EXPECT_EQ(gzip.Header("Content-Encoding"), "gzip");
  // Asked second, so that the gzip request is the one that meets the cold feed.
  const HttpReply plain = Send("GET", kFeed);
  ASSERT_EQ(plain.status, 200);
  EXPECT_TRUE(PythonGunzip(gzip.body) == plain.body);
  // x-gzip is HTTP's older alias for gzip; the reply still names the coding gzip.
  const HttpReply uncached =
      Send("GET", "/v1/tickets?whmcs=acme&disallowcache=1", "",
           {"Accept-Encoding: x-gzip"});
  ASSERT_EQ(uncached.status, 200);
  EXPECT_EQ(uncached.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(uncached.Header("Vary"), "Accept-Encoding");
}

}  // namespace
}  // namespace tf::testing

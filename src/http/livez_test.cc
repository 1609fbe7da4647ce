/*
 * Calls the liveness handler directly, without a server, and checks the status, headers and exact
 * body that it leaves in the writer.
 */
#include "http/livez.h"

#include <gtest/gtest.h>

#include <string>

#include "http/test_support.h"

namespace tf::http {
namespace {

using test::Headers;
using test::HeadersOf;

TEST(HealthTest, Livez) {
  ResponseWriter w;
  Livez(w, Request{"GET", "/livez", "HTTP/1.1", {}, "", false, "", {}});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(HeadersOf(w),
            (Headers{{"Content-Type", "text/plain; charset=utf-8"}}));
  EXPECT_EQ(std::string(w.body()), "ok\n");
}

}  // namespace
}  // namespace tf::http

/*
 * Runs ParseDuration over two tables, one of spans with the value wanted and one of bad inputs
 * with the exact error message. Each input is put in the trace, so a failure names the case it
 * came from.
 */
#include "util/duration.h"

#include <gtest/gtest.h>

#include <string>

namespace tf {
namespace {

using namespace std::chrono_literals;

TEST(ParseDurationTest, Spans) {
  struct Case {
    std::string in;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {"0", 0ns},
      {"90s", 90s},
      {"1h", 1h},
      {"1m30s", 90s},
      {"500ms", 500ms},
      {"1.5h", 90min},
      {"2h45m0.5s", 2h + 45min + 500ms},
      {"1us", 1us},
      {"1\u00b5s", 1us},
      {"7ns", 7ns},
      {"+3m", 3min},
      {"-1s", -1s},
      {".5s", 500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::chrono::nanoseconds> got = ParseDuration(c.in);
    // Must stop the test here, since got is dereferenced on the next line.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->count(), c.want.count());
  }
}

TEST(ParseDurationTest, Errors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // "1h5" fails on its second pair, and "2 s" because the space counts as part of the unit name.
  // 9999999999 fits in 64 bits by itself and overflows only when multiplied by the nanoseconds of
  // an hour.
  const Case cases[] = {
      {"", "not a duration"},          {"abc", "not a duration"},
      {".s", "not a duration"},        {"-", "not a duration"},
      {"5", "missing unit"},           {"1h5", "missing unit"},
      {"1d", R"(unknown unit "d")"},   {"2 s", R"(unknown unit " s")"},
      {"9999999999h", "out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::chrono::nanoseconds> got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.want);
  }
}

}  // namespace
}  // namespace tf

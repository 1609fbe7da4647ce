// Boost's assertions in the fuzz build (BOOST_ENABLE_ASSERT_HANDLER): each
// one that fails stops the target like a crash, except one that is known to
// be wrong.
//
// Beast 1.81 asserts that the parser sees at least five bytes when it comes
// back to a last chunk ("0\r\n") whose trailer has not arrived, but four
// ("0\r\n\r") are possible when the input trickles in. The code after the
// assertion handles them (it asks for more), as release builds, where the
// assertion is compiled out, show; later Beast versions corrected it.

#include <boost/assert.hpp>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace boost {
namespace {

bool KnownWrong(std::string_view expr, std::string_view file) {
  return expr == "n >= 5" &&
         file.ends_with("boost/beast/http/impl/basic_parser.ipp");
}

}  // namespace

void assertion_failed(char const* expr, char const* function, char const* file,
                      long line) {
  if (KnownWrong(expr, file)) return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line,
               function, expr);
  std::abort();
}

void assertion_failed_msg(char const* expr, char const* msg,
                          char const* function, char const* file, long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line,
               function, expr, msg);
  std::abort();
}

}  // namespace boost

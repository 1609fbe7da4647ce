/*
 * Decodes percent escapes and finds the end of a URL's scheme, each in one pass over the bytes.
 * Both decoders rely on EscapedByte; at a malformed escape the strict one stops with an error,
 * while the lenient one copies the "%" and goes on.
 */
#include "util/url.h"

#include "util/ascii.h"
#include "util/quote.h"

namespace tf {
namespace {

// The byte of the escape at s[i] == '%', or -1 when it is not one.
int EscapedByte(std::string_view s, std::size_t i) {
  // Both digits must lie inside s: "%4" ends too early and gives -1.
  if (i + 2 >= s.size()) return -1;
  const int hi = AsciiHexValue(s[i + 1]);
  const int lo = AsciiHexValue(s[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

Result<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      const int byte = EscapedByte(s, i);
      if (byte < 0) return Fail("invalid URL escape " + Quote(s.substr(i, 3)));
      out += static_cast<char>(byte);
      // Skips the two digits. Decoded bytes are not looked at again, so "%2541" becomes "%41".
      i += 2;
    } else {
      out += c == '+' && plus_is_space ? ' ' : c;
    }
  }
  return out;
}

std::string PercentDecodeLenient(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const int byte = s[i] == '%' ? EscapedByte(s, i) : -1;
    if (byte < 0) {
      // Only the "%" is copied, so an escape right behind it still decodes: "%%41" gives "%A".
      out += s[i];
    } else {
      out += static_cast<char>(byte);
      i += 2;
    }
  }
  return out;
}

std::size_t SchemeEnd(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') return i;
    const bool scheme_byte =
        IsAsciiAlpha(c) ||
        (i > 0 && (IsAsciiDigit(c) || c == '+' || c == '-' || c == '.'));
    if (!scheme_byte) break;
  }
  return std::string_view::npos;
}

}  // namespace tf

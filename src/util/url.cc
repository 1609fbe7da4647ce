/*
 * Decodes and writes percent escapes and checks the form of http and https URLs, working byte by
 * byte. Both decoders read an escape through one helper and differ when it reports none: one
 * fails, the other copies the byte. The URL check takes the scheme from SchemeEnd, then narrows a
 * view of the rest down to the port.
 */
#include "util/url.h"

#include "util/ascii.h"
#include "util/quote.h"

namespace tf {
namespace {

// The byte of the escape at s[i] == '%', or -1 when it is not one.
int EscapedByte(std::string_view s, std::size_t i) {
  // Both digits must lie inside `s`: for "%4" at 0, 2 >= 2 gives -1 before s[2] is read.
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
      // With the loop's ++i this passes the whole escape, so a decoded byte is not read again:
      // "%2541" gives "%41", not "A".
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
      // Only this byte is copied, so the two after it are still examined: "%%41" gives "%A".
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

bool IsAbsoluteHttpUrl(std::string_view url) {
  for (const char c : url) {
    // Unsigned, or bytes from 0x80 up would be negative where char is signed and be refused as
    // controls.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  const std::size_t colon = SchemeEnd(url);
  if (colon == std::string_view::npos) return false;
  const std::string scheme = AsciiLowered(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Userinfo goes before the port is looked for: in "user:pw@host:80" the first colon is not the
  // port's.
  if (const std::size_t at = authority.rfind('@');
      at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    port = authority.substr(close + 1);
    if (!port.empty() && !port.starts_with(':')) return false;
  } else {
    const std::size_t port_colon = authority.find(':');
    if (port_colon == 0 || authority.empty()) return false;
    if (port_colon != std::string_view::npos) {
      port = authority.substr(port_colon);
    }
  }
  // Drops the colon; "host:" leaves an empty port, which passes.
  if (!port.empty()) port.remove_prefix(1);
  for (const char c : port) {
    if (!IsAsciiDigit(c)) return false;
  }
  return true;
}

void AppendPercentEscaped(std::string& out, std::string_view s,
                          bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += c;
    } else if (c == ' ' && space_as_plus) {
      // A literal "+" takes the branch below and becomes "%2B", so the two stay distinct.
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
}

}  // namespace tf

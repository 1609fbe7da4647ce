/*
 * Turns arbitrary bytes into printable text, one decoded character at a time. AppendEscaped adds
 * to the caller's string, and Quote wraps its result in double quotes.
 */
#include "util/quote.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace tf {

void AppendEscaped(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::DecodeAt(s, i);
    const auto byte = static_cast<unsigned char>(s[i]);
    // Advancing here lets the branches below use continue; the character just read now starts at i
    // - d.size.
    i += d.size;
    // An invalid byte has size 1, so only that byte is escaped and decoding resumes at the next
    // one.
    if (d.invalid) {
      out += fmt::format("\\x{:02x}", byte);
      continue;
    }
    const char32_t r = d.rune;
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\v':
        out += "\\v";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (utf8::IsPrint(r)) {
      // Copies the original bytes, so a printable multi-byte character is kept whole.
      out.append(s.substr(i - d.size, d.size));
    } else if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  AppendEscaped(out, s);
  out += '"';
  return out;
}

}  // namespace tf

/*
 * Writes a string as a quoted JSON literal in one pass. ASCII bytes are escaped by name, by number
 * or copied; other bytes are copied singly in the as-read form and decoded as UTF-8 in the stored
 * form, where bad bytes and two line separators are replaced by escapes.
 */
#include "util/json_string.h"

#include "util/utf8.h"

namespace tf {

void AppendJsonString(std::string& out, std::string_view s,
                      JsonStringForm form) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool stored = form == JsonStringForm::kStored;
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      const char* named = nullptr;
      switch (c) {
        case '"':
          named = "\\\"";
          break;
        case '\\':
          named = "\\\\";
          break;
        case '\n':
          named = "\\n";
          break;
        case '\r':
          named = "\\r";
          break;
        case '\t':
          named = "\\t";
          break;
        case '\b':
          if (stored) named = "\\b";
          break;
        case '\f':
          if (stored) named = "\\f";
          break;
        // Kept out so the text can sit inside HTML or XML unharmed.
        case '<':
          if (stored) named = "\\u003c";
          break;
        case '>':
          if (stored) named = "\\u003e";
          break;
        case '&':
          if (stored) named = "\\u0026";
          break;
        default:
          break;
      }
      if (named != nullptr) {
        out += named;
      } else if (c < 0x20) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    // No decoding here: each byte of a multibyte character is at least 0x80 and takes this branch
    // in turn.
    if (!stored) {
      out += s[i++];
      continue;
    }
    const utf8::Decoded d = utf8::DecodeAt(s, i);
    if (d.invalid) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028) {
      // Line terminators to JavaScript, which would end a string there.
      out += "\\u2028";
    } else if (d.rune == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, d.size));
    }
    // d.size has to be at least 1, for invalid bytes too, or the loop would not advance.
    i += d.size;
  }
  out += '"';
}

std::string MessageStringLiteral(std::string_view s) {
  std::string out;
  AppendJsonString(out, s, JsonStringForm::kAsRead);
  return out;
}

}  // namespace tf

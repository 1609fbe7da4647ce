#include "app/dotenv.h"

#include <fmt/format.h>

#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "util/ascii.h"
#include "util/io.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace tf {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Vars = std::unordered_map<std::string, std::string>;

constexpr std::string_view kExport = "export";

// The format's own notion of a blank: unlike Unicode white space it leaves out
// the line feed, so a blank never ends a line.
bool IsBlank(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case U'\u0085':
    case U'\u00A0':
      return true;
    default:
      return false;
  }
}

// Size in bytes of the blank at s[pos], 0 when there is none.
std::size_t BlankAt(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  const utf8::Decoded d = utf8::DecodeAt(s, pos);
  return !d.invalid && IsBlank(d.rune) ? d.size : 0;
}

std::size_t SkipBlanks(std::string_view s, std::size_t pos) {
  while (std::size_t n = BlankAt(s, pos)) pos += n;
  return pos;
}

// Whether the character that ends right before s[pos] is a blank. U+0085 and
// U+00A0 are C2 85 and C2 A0; C2 is never a continuation byte, so looking
// two bytes back cannot split another character.
bool BlankEndsAt(std::string_view s, std::size_t pos) {
  if (pos == 0) return false;
  const char c = s[pos - 1];
  if (c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == ' ') {
    return true;
  }
  return pos >= 2 && s[pos - 2] == '\xC2' && (c == '\x85' || c == '\xA0');
}

std::string_view TrimBlanks(std::string_view s) {
  const std::size_t begin = SkipBlanks(s, 0);
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < s.size();) {
    std::size_t n = BlankAt(s, pos);
    if (n == 0) {
      n = utf8::DecodeAt(s, pos).size;
      end = pos + n;
    }
    pos += n;
  }
  return s.substr(begin, end - begin);
}

bool IsNameChar(char c) {
  return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '_' || c == '.';
}

// Characters of a name that expansion can refer to.
bool IsRefChar(char c) {
  return (c >= 'A' && c <= 'Z') || IsAsciiDigit(c) || c == '_';
}

std::string Expand(std::string_view v, const Vars& vars) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size();) {
    if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '$') {
      // Only the backslash goes; the `$` is emitted as a plain character, so
      // the name behind it is copied as text by the following iterations.
      out += '$';
      i += 2;
      continue;
    }
    if (v[i] != '$') {
      out += v[i++];
      continue;
    }
    std::size_t j = i + 1;
    const bool braced = j < v.size() && v[j] == '{';
    if (braced) ++j;
    const std::size_t start = j;
    while (j < v.size() && IsRefChar(v[j])) ++j;
    const bool closed = !braced || (j < v.size() && v[j] == '}');
    if (j == start || !closed) {
      out += v[i++];
      continue;
    }
    // Only earlier statements of the same file count: the environment must
    // not leak into the values the file defines.
    if (auto it = vars.find(std::string(v.substr(start, j - start)));
        it != vars.end()) {
      out += it->second;
    }
    i = braced ? j + 1 : j;
  }
  return out;
}

// Backslash escapes of double-quoted values. `\$` is kept whole so that the
// expansion afterwards still sees the escaped dollar.
std::string Unescape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    const char next = v[++i];
    switch (next) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case '$':
        out += "\\$";
        break;
      default:
        out += next;
    }
  }
  return out;
}

// Skips white space and comment lines; returns where the next statement
// begins, or s.size() when none is left.
std::size_t StatementStart(std::string_view s, std::size_t pos) {
  for (;;) {
    while (pos < s.size()) {
      const utf8::Decoded d = utf8::DecodeAt(s, pos);
      if (d.invalid || !utf8::IsSpace(d.rune)) break;
      pos += d.size;
    }
    if (pos == s.size() || s[pos] != '#') return pos;
    const std::size_t lf = s.find('\n', pos);
    if (lf == std::string_view::npos) return s.size();
    pos = lf;
  }
}

// Reads the name of the statement at pos and moves pos to its value. A
// statement without separator can only be the last one (a line end is no
// name character); its text is then read as the value of an empty name.
Result<std::string> ReadName(std::string_view s, std::size_t& pos) {
  std::size_t start = SkipBlanks(s, pos);
  if (s.substr(start).starts_with(kExport) &&
      BlankAt(s, start + kExport.size()) > 0) {
    start = SkipBlanks(s, start + kExport.size());
  }
  if (start == s.size()) return Fail("zero length string");
  for (std::size_t i = start; i < s.size();) {
    if (const std::size_t n = BlankAt(s, i)) {
      i += n;
      continue;
    }
    const char c = s[i];
    if (c == '=' || c == ':') {
      pos = SkipBlanks(s, i + 1);
      return std::string(TrimBlanks(s.substr(start, i - start)));
    }
    if (!IsNameChar(c)) {
      const std::size_t size = utf8::DecodeAt(s, i).size;
      return Fail(
          fmt::format("unexpected character {} in variable name near {}",
                      Quote(s.substr(i, size)), Quote(s.substr(start))));
    }
    ++i;
  }
  pos = start;
  return std::string();
}

Result<std::string> ReadQuoted(std::string_view s, std::size_t& pos,
                               const Vars& vars) {
  const char quote = s[pos];
  for (std::size_t i = pos + 1; i < s.size(); ++i) {
    if (s[i] != quote || s[i - 1] == '\\') continue;
    std::string_view inner = s.substr(pos + 1, i - pos - 1);
    while (inner.ends_with(quote)) inner.remove_suffix(1);
    while (inner.starts_with(quote)) inner.remove_prefix(1);
    pos = i + 1;
    if (quote == '\'') return std::string(inner);
    return Expand(Unescape(inner), vars);
  }
  std::size_t end = s.find('\n', pos);
  if (end == std::string_view::npos) end = s.size();
  return Fail(
      fmt::format("unterminated quoted value {}", s.substr(pos, end - pos)));
}

// Reads the value at pos and moves pos behind it.
Result<std::string> ReadValue(std::string_view s, std::size_t& pos,
                              const Vars& vars) {
  if (pos < s.size() && (s[pos] == '"' || s[pos] == '\'')) {
    return ReadQuoted(s, pos, vars);
  }
  std::size_t eol = s.find_first_of("\n\r", pos);
  if (eol == std::string_view::npos) eol = s.size();
  std::string_view line = s.substr(pos, eol - pos);
  pos = eol;
  // A `#` right at the start of the value is text: it has no blank before it.
  for (std::size_t i = line.size(); i-- > 1;) {
    if (line[i] == '#' && BlankEndsAt(line, i)) {
      line = line.substr(0, i);
      break;
    }
  }
  return Expand(TrimBlanks(line), vars);
}

std::string NormalizeLineEnds(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
    out += in[i];
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  std::expected<std::string, ReadError> text = ReadWholeFile(path);
  if (!text) {
    return Fail(fmt::format("{} {}: {}", text.error().opening ? "open" : "read",
                            path, ErrnoText(text.error().err)));
  }
  return std::move(*text);
}

}  // namespace

Result<Pairs> ParseDotenv(std::string_view text) {
  const std::string normalized = NormalizeLineEnds(text);
  const std::string_view s = normalized;
  Vars vars;
  Pairs pairs;
  std::size_t pos = 0;
  while ((pos = StatementStart(s, pos)) < s.size()) {
    Result<std::string> name = ReadName(s, pos);
    if (!name) return std::unexpected(std::move(name.error()));
    Result<std::string> value = ReadValue(s, pos, vars);
    if (!value) return std::unexpected(std::move(value.error()));
    if (name->empty()) continue;
    vars[*name] = *value;
    pairs.emplace_back(std::move(*name), std::move(*value));
  }
  return pairs;
}

Status LoadDotenv(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text) return std::unexpected(std::move(text.error()));
  Result<Pairs> pairs = ParseDotenv(*text);
  if (!pairs) return std::unexpected(std::move(pairs.error()));

  // Decided before anything is set, so that a name given twice in the file
  // still takes its later value.
  std::unordered_set<std::string> preset;
  for (const auto& [name, value] : *pairs) {
    if (std::getenv(name.c_str()) != nullptr) preset.insert(name);
  }
  for (const auto& [name, value] : *pairs) {
    if (preset.contains(name)) continue;
    if (value.find('\0') != std::string::npos) continue;
    // setenv fails only for lack of memory here (names never hold '='); a
    // variable missing because of that shows up where it is needed.
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  return {};
}

}  // namespace tf

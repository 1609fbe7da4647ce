#include "http/form.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "util/ascii.h"
#include "util/url.h"
#include "util/utf8.h"

namespace tf::http {
namespace {

constexpr std::string_view kUrlencoded = "application/x-www-form-urlencoded";

// --- Media types -----------------------------------------------------------

bool IsTokenByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b <= 0x20 || b >= 0x7f) return false;
  return std::string_view(R"(()<>@,;:\"/[]?=)").find(c) ==
         std::string_view::npos;
}

bool IsTSpecial(char c) {
  return std::string_view(R"(()<>@,;:\"/[]?=)").find(c) !=
         std::string_view::npos;
}

// Splits off the leading run of token bytes.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view v) {
  std::size_t n = 0;
  while (n < v.size() && IsTokenByte(v[n])) ++n;
  return {v.substr(0, n), v.substr(n)};
}

bool SpaceAt(std::string_view s, std::size_t pos, std::size_t& size) {
  const utf8::Decoded d = utf8::DecodeAt(s, pos);
  size = d.size;
  return !d.invalid && utf8::IsSpace(d.rune);
}

// Unicode white space, as header values may carry more than SP and HTAB.
std::string_view TrimLeftSpace(std::string_view s) {
  std::size_t pos = 0;
  std::size_t size = 0;
  while (pos < s.size() && SpaceAt(s, pos, size)) pos += size;
  return s.substr(pos);
}

std::string_view TrimSpace(std::string_view s) {
  s = TrimLeftSpace(s);
  std::size_t end = 0;  // just past the last character that is not a space
  std::size_t size = 0;
  for (std::size_t pos = 0; pos < s.size(); pos += size) {
    if (!SpaceAt(s, pos, size)) end = pos + size;
  }
  return s.substr(0, end);
}

// Unicode lower-casing as far as it can matter here: ASCII, plus the two
// characters whose lower case contains ASCII (KELVIN SIGN and CAPITAL I WITH
// DOT ABOVE). Every other non-ASCII character is not a token character
// before or after lower-casing, so it is kept as it is.
std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out += AsciiLower(c);
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::DecodeAt(s, i);
    if (!d.invalid && d.rune == 0x212A) {
      out += 'k';
    } else if (!d.invalid && d.rune == 0x130) {
      out += "i\xcc\x87";
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

std::optional<std::string> CheckMediaType(std::string_view s) {
  auto [type, rest] = ConsumeToken(s);
  if (type.empty()) return "mime: no media type";
  if (rest.empty()) return std::nullopt;
  if (!rest.starts_with('/')) return "mime: expected slash after first token";
  auto [subtype, after] = ConsumeToken(rest.substr(1));
  if (subtype.empty()) return "mime: expected token after slash";
  if (!after.empty()) return "mime: unexpected content after media subtype";
  return std::nullopt;
}

// A parameter value: a token or a quoted string. An unterminated quoted
// string, or one holding CR or LF, gives an empty value and leaves `v` as it
// was, which the caller reads as a malformed parameter.
std::pair<std::string, std::string_view> ConsumeValue(std::string_view v) {
  if (v.empty()) return {"", v};
  if (v[0] != '"') {
    auto [token, rest] = ConsumeToken(v);
    return {std::string(token), rest};
  }
  std::string value;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') return {value, v.substr(i + 1)};
    // A backslash only escapes a special character; before anything else it
    // is a literal backslash (unescaped file paths sent by some clients).
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      value += v[i + 1];
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') return {"", v};
    value += c;
  }
  return {"", v};
}

struct MediaParam {
  std::string key;  // empty when no parameter could be read
  std::string value;
  std::string_view rest;
};

MediaParam ConsumeMediaParam(std::string_view v) {
  std::string_view rest = TrimLeftSpace(v);
  if (!rest.starts_with(';')) return {"", "", v};
  rest = TrimLeftSpace(rest.substr(1));
  auto [token, after_key] = ConsumeToken(rest);
  if (token.empty()) return {"", "", v};
  rest = TrimLeftSpace(after_key);
  if (!rest.starts_with('=')) return {"", "", v};
  rest = TrimLeftSpace(rest.substr(1));
  auto [value, after_value] = ConsumeValue(rest);
  if (value.empty() && after_value.size() == rest.size()) return {"", "", v};
  return {ToLower(token), std::move(value), after_value};
}

// The media type and the error, if any. A malformed parameter still gives
// the media type beside the error; a malformed type gives none.
struct MediaTypeResult {
  std::string type;
  std::optional<std::string> error;
};

MediaTypeResult ParseMediaTypeImpl(std::string_view v) {
  const std::string_view base = v.substr(0, v.find(';'));
  const std::string lowered = ToLower(base);
  std::string type(TrimSpace(lowered));
  if (std::optional<std::string> bad = CheckMediaType(type)) return {"", bad};
  std::map<std::string, std::string, std::less<>> params;
  std::string_view rest = v.substr(base.size());
  while (!rest.empty()) {
    rest = TrimLeftSpace(rest);
    if (rest.empty()) break;
    MediaParam param = ConsumeMediaParam(rest);
    if (param.key.empty()) {
      if (TrimSpace(param.rest) == ";") break;  // trailing semicolons are fine
      return {std::move(type), "mime: invalid media parameter"};
    }
    auto [it, inserted] = params.try_emplace(param.key, param.value);
    if (!inserted && it->second != param.value) {
      return {"", "mime: duplicate parameter name"};
    }
    rest = param.rest;
  }
  return {std::move(type), std::nullopt};
}

}  // namespace

std::string Form::Get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.empty()) return "";
  return it->second.front();
}

const std::vector<std::string>& Form::Values(std::string_view key) const {
  static const std::vector<std::string> kNone;
  auto it = values_.find(key);
  return it == values_.end() ? kNone : it->second;
}

bool Form::Has(std::string_view key) const { return values_.contains(key); }

std::vector<std::string> Form::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(values_.size());
  for (const auto& entry : values_) keys.push_back(entry.first);
  return keys;
}

void Form::Add(std::string key, std::string value) {
  values_[std::move(key)].push_back(std::move(value));
}

Result<std::string> QueryUnescape(std::string_view s) {
  return PercentDecode(s, /*plus_is_space=*/true);
}

Result<std::string> PathUnescape(std::string_view s) {
  return PercentDecode(s);
}

Status ParseQueryInto(std::string_view query, Form& form) {
  std::optional<Error> error;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view()
                                          : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      error = Error{"invalid semicolon separator in query"};
      continue;
    }
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    Result<std::string> key = QueryUnescape(pair.substr(0, eq));
    if (!key) {
      if (!error) error = key.error();
      continue;
    }
    Result<std::string> value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view()
                                                   : pair.substr(eq + 1));
    if (!value) {
      if (!error) error = value.error();
      continue;
    }
    form.Add(std::move(*key), std::move(*value));
  }
  if (error) return std::unexpected(std::move(*error));
  return {};
}

Result<std::string> ParseMediaType(std::string_view value) {
  MediaTypeResult parsed = ParseMediaTypeImpl(value);
  if (parsed.error) return Fail(std::move(*parsed.error));
  return std::move(parsed.type);
}

Result<Form> ParseForm(const Request& request) {
  Form form;
  std::optional<Error> error;
  const std::string& method = request.method;
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    std::string_view content_type = request.HeaderValue("Content-Type");
    if (content_type.empty()) content_type = "application/octet-stream";
    MediaTypeResult media = ParseMediaTypeImpl(content_type);
    if (media.error) error = Error{std::move(*media.error)};
    // A bad parameter does not stop the body from being read: its media
    // type is still known, and "too large" then wins over the parameter.
    if (media.type == kUrlencoded) {
      if (request.body_too_large || request.body.size() > kMaxFormBody) {
        return Fail("http: POST too large");
      }
      if (Status body = ParseQueryInto(request.body, form); !body && !error) {
        error = body.error();
      }
    }
  }
  if (Status query = ParseQueryInto(request.RawQuery(), form);
      !query && !error) {
    error = query.error();
  }
  if (error) return std::unexpected(std::move(*error));
  return form;
}

}  // namespace tf::http

// The syntax of a connection string as far as we read it ourselves: split
// into its pairs and masked. The client library parses the string too, but
// refuses the keys it does not know (the pool's, run-time parameters), and
// its reasons quote passwords.

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "db/client_options.h"
#include "db/conninfo.h"
#include "util/ascii.h"
#include "util/quote.h"
#include "util/url.h"

namespace tf::db {
namespace {

constexpr std::string_view kMask = "xxxxx";

// Length of the "postgres://" or "postgresql://" that starts a string in URL
// form, 0 for a string in keyword/value form.
std::size_t UrlPrefixLength(std::string_view s) {
  for (std::string_view prefix : {"postgresql://", "postgres://"}) {
    if (s.starts_with(prefix)) return prefix.size();
  }
  return 0;
}

std::size_t SkipSpaces(std::string_view s, std::size_t i) {
  while (i < s.size() && IsAsciiSpace(s[i])) ++i;
  return i;
}

// Past the key of keyword/value text that starts at s[i]: the next "=" or
// blank.
std::size_t KeyEnd(std::string_view s, std::size_t i) {
  while (i < s.size() && s[i] != '=' && !IsAsciiSpace(s[i])) ++i;
  return i;
}

// The value of keyword/value text that starts at s[i]: in single quotes, or
// up to the next blank; a backslash takes the next character literally in
// both.
struct Value {
  std::string text;    // with quotes and backslashes taken out
  std::size_t end;     // past the value and its closing quote
  bool closed = true;  // false for a quote that never closes (end: the end)
};

Value ReadValue(std::string_view s, std::size_t i) {
  Value out;
  const bool quoted = i < s.size() && s[i] == '\'';
  out.closed = !quoted;
  for (i += quoted ? 1 : 0; i < s.size();) {
    if (s[i] == '\\') {
      if (++i < s.size()) out.text += s[i++];
    } else if (quoted && s[i] == '\'') {
      ++i;
      out.closed = true;
      break;
    } else if (!quoted && IsAsciiSpace(s[i])) {
      break;
    } else {
      out.text += s[i++];
    }
  }
  out.end = i;
  return out;
}

Result<ConnPairs> SplitKeywordValue(std::string_view s) {
  ConnPairs out;
  for (std::size_t i = SkipSpaces(s, 0); i < s.size(); i = SkipSpaces(s, i)) {
    const std::string_view key = s.substr(i, KeyEnd(s, i) - i);
    i = SkipSpaces(s, i + key.size());
    if (i == s.size() || s[i] != '=') {
      return Fail(fmt::format("missing \"=\" after {}", QuoteShown(s, key)));
    }
    if (key.empty()) return Fail("missing keyword before \"=\"");
    Value value = ReadValue(s, SkipSpaces(s, i + 1));
    if (!value.closed) {
      return Fail(
          fmt::format("unterminated quoted value of {}", QuoteShown(s, key)));
    }
    out.emplace_back(key, std::move(value.text));
    i = value.end;
  }
  return out;
}

// A URL part decoded as the client library decodes it, which also refuses
// "%00" (it would end the C string the library works on).
std::optional<std::string> DecodeUrlPart(std::string_view raw) {
  Result<std::string> decoded = PercentDecode(raw);
  if (!decoded || decoded->find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return std::move(*decoded);
}

// Where the query of a URL starts (its "?", or the end), found as the client
// library reads the URL. Fails with the reason the library refuses the part
// before it, in the order the library reads that part: user name and
// password, the host entries (where a bracketed address may stop it), then
// it decodes the hosts, the ports and the database name.
Result<std::size_t> ReadUrlHead(std::string_view s) {
  const std::size_t n = s.size();
  auto end_of = [&](std::size_t from, std::string_view stops) {
    return std::min(s.find_first_of(stops, from), n);
  };
  auto invalid = [](std::string_view part) {
    return Fail(fmt::format("invalid percent-encoding in {}", part));
  };
  std::size_t p = UrlPrefixLength(s);
  // User info runs to the first "@" that comes before any "/"; the user
  // name to its first ":".
  if (const std::size_t at = end_of(p, "@/"); at < n && s[at] == '@') {
    const std::size_t colon = end_of(p, ":@");
    if (!DecodeUrlPart(s.substr(p, colon - p))) return invalid("user name");
    if (colon < at && !DecodeUrlPart(s.substr(colon + 1, at - colon - 1))) {
      return invalid("password");
    }
    p = at + 1;
  }
  // host[:port] entries separated by commas, IPv6 addresses in brackets;
  // the library decodes all hosts as one text, and all ports.
  std::string hosts, ports;
  for (;;) {
    if (p < n && s[p] == '[') {
      const std::size_t close = s.find(']', p);
      if (close == std::string_view::npos) {
        return Fail("missing \"]\" after IPv6 host address");
      }
      if (close == p + 1) return Fail("empty IPv6 host address");
      hosts += s.substr(p + 1, close - p - 1);
      p = close + 1;
      if (p < n && std::string_view(":/?,").find(s[p]) == std::string::npos) {
        return Fail(
            fmt::format("unexpected character {} after IPv6 host address",
                        QuoteShown(s, s.substr(p, 1))));
      }
    } else {
      const std::size_t end = end_of(p, ":/?,");
      hosts += s.substr(p, end - p);
      p = end;
    }
    if (p < n && s[p] == ':') {
      const std::size_t end = end_of(p + 1, "/?,");
      ports += s.substr(p + 1, end - p - 1);
      p = end;
    }
    if (p == n || s[p] != ',') break;
    hosts += ',';
    ports += ',';
    ++p;
  }
  std::string_view dbname;
  if (p < n && s[p] == '/') {
    const std::size_t end = end_of(p + 1, "?");
    dbname = s.substr(p + 1, end - p - 1);
    p = end;
  }
  if (!DecodeUrlPart(hosts)) return invalid("host");
  if (!DecodeUrlPart(ports)) return invalid("port");
  if (!DecodeUrlPart(dbname)) return invalid("database name");
  return p;
}

Result<ConnPairs> SplitUrl(std::string_view s) {
  Result<std::size_t> query = ReadUrlHead(s);
  if (!query) return std::unexpected(query.error());
  // The values of the part before the query are the library's own reading.
  const std::optional<std::map<std::string, std::string>> head =
      ClientParse(std::string(s.substr(0, *query)));
  if (!head) return Fail("invalid URL");
  ConnPairs out;
  for (const char* key : {"user", "password", "host", "port", "dbname"}) {
    if (auto it = head->find(key); it != head->end()) out.push_back(*it);
  }
  // The query: "&"-separated key=value parameters, percent-encoded. An empty
  // last parameter (a trailing "&") is allowed.
  for (std::size_t begin = *query + 1; begin < s.size();) {
    const std::size_t end = std::min(s.find('&', begin), s.size());
    const std::string_view param = s.substr(begin, end - begin);
    const std::size_t eq = param.find('=');
    auto reason = [&](std::string_view what) {
      return Fail(fmt::format("{} in query parameter {}", what,
                              QuoteShown(s, param.substr(0, eq))));
    };
    if (eq == std::string_view::npos) return reason("missing \"=\"");
    if (param.find('=', eq + 1) != std::string_view::npos) {
      return reason("extra \"=\"");
    }
    std::optional<std::string> key = DecodeUrlPart(param.substr(0, eq));
    std::optional<std::string> value = DecodeUrlPart(param.substr(eq + 1));
    if (!key || !value) return reason("invalid percent-encoding");
    // The one URL spelling the client library translates itself.
    if (*key == "ssl" && *value == "true") {
      key = "sslmode";
      value = "require";
    }
    out.emplace_back(std::move(*key), std::move(*value));
    begin = end + 1;
  }
  return out;
}

// A secret setting of the client library, its name compared ignoring case:
// masking errs on the safe side, and whoever wrote PASSWORD meant a
// password although the library knows no such key.
bool IsSecretKey(std::string_view key) {
  const std::vector<ClientOption>& options = ClientOptions();
  return std::any_of(options.begin(), options.end(), [&](const auto& o) {
    return o.secret && EqualsIgnoringAsciiCase(key, o.keyword);
  });
}

// Marks the passwords of keyword/value text in `hide`. Every `key = value`
// with a secret key counts wherever it stands: at the start, after a blank,
// or after a quote, so also inside the quotes of another value
// (`host='db password=x y'`: the quote of host may have been meant to
// close) and after a syntax error. Words without "=" right after an
// unquoted password are taken for more of it (a blank that should have been
// quoted); a quote that never closes runs to the end.
void HideKeywordValueSecrets(std::string_view s, std::vector<bool>& hide) {
  for (std::size_t k = 0; k < s.size(); ++k) {
    if (k > 0 && !IsAsciiSpace(s[k - 1]) && s[k - 1] != '\'') continue;
    std::size_t i = KeyEnd(s, k);
    if (!IsSecretKey(s.substr(k, i - k))) continue;
    i = SkipSpaces(s, i);
    if (i == s.size() || s[i] != '=') continue;
    const std::size_t begin = SkipSpaces(s, i + 1);
    i = ReadValue(s, begin).end;
    while (i > begin && s[begin] != '\'') {
      const std::size_t word = SkipSpaces(s, i);
      const std::size_t word_end = KeyEnd(s, word);
      const std::size_t next = SkipSpaces(s, word_end);
      if (word_end == word || (next < s.size() && s[next] == '=')) break;
      i = word_end;
    }
    for (std::size_t j = begin; j < i; ++j) hide[j] = true;
  }
}

// Marks the passwords of a URL in `hide`. A password holding an unescaped
// "/" or "@" ends the user info early for the parser, so the user info is
// taken to run to the last "@" of the string: a URL with "@" in a query
// value then shows more masked than needed, which is the safe side. Query
// parameters: every part that follows a "?" or "&" is looked at, and parts
// without "=" right after a password are taken for more of it (an "&" that
// should have been escaped).
void HideUrlSecrets(std::string_view s, std::vector<bool>& hide) {
  auto mark = [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) hide[j] = true;
  };
  const std::size_t start = UrlPrefixLength(s);
  const std::size_t at = s.rfind('@');
  if (at != std::string_view::npos && at >= start) {
    const std::size_t colon = s.find(':', start);
    if (colon < at) mark(colon + 1, at);
  }
  bool after_password = false;
  for (std::size_t i = s.find_first_of("?&", start);
       i != std::string_view::npos; i = s.find_first_of("?&", i + 1)) {
    const std::size_t end = std::min(s.find('&', i + 1), s.size());
    const std::string_view part = s.substr(i + 1, end - i - 1);
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (after_password) mark(i, end);
      continue;
    }
    after_password = IsSecretKey(PercentDecodeLenient(part.substr(0, eq))) &&
                     eq + 1 < part.size();
    if (after_password) mark(i + 2 + eq, end);
  }
}

// What may stand next to a word of a connection string.
bool IsWordEdge(char c) {
  return IsAsciiSpace(c) ||
         std::string_view("'=&?/:@,[]").find(c) != std::string_view::npos;
}

}  // namespace

Result<ConnPairs> SplitConnString(std::string_view conninfo) {
  return UrlPrefixLength(conninfo) > 0 ? SplitUrl(conninfo)
                                       : SplitKeywordValue(conninfo);
}

std::string MaskPassword(std::string_view conninfo) {
  std::vector<bool> hide(conninfo.size());
  if (UrlPrefixLength(conninfo) > 0) {
    HideUrlSecrets(conninfo, hide);
  } else {
    HideKeywordValueSecrets(conninfo, hide);
  }
  std::string out;
  for (std::size_t i = 0; i < conninfo.size(); ++i) {
    if (!hide[i]) {
      out += conninfo[i];
    } else if (i == 0 || !hide[i - 1]) {
      out += kMask;
    }
  }
  return out;
}

std::string QuoteShown(std::string_view conninfo, std::string_view text) {
  if (text.empty()) return Quote(text);
  const std::string masked = MaskPassword(conninfo);
  for (std::size_t at = masked.find(text); at != std::string::npos;
       at = masked.find(text, at + 1)) {
    const std::size_t end = at + text.size();
    if ((at == 0 || IsWordEdge(masked[at - 1])) &&
        (end == masked.size() || IsWordEdge(masked[end]))) {
      return Quote(text);
    }
  }
  return Quote(kMask);
}

}  // namespace tf::db

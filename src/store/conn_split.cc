#include "store/conn_split.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "store/client_options.h"
#include "util/ascii.h"
#include "util/url.h"

namespace tf::store {
namespace {

std::string_view TextOf(std::string_view s, Span span) {
  return s.substr(span.begin, span.end - span.begin);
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

// ---- Keyword/value form -------------------------------------------------

// `key = value` with optional blanks around "="; a value is either unquoted
// up to the next blank, or in single quotes; a backslash takes the next
// character literally in both.
Result<SplitString> SplitKeywordValue(std::string_view s,
                                      const std::vector<Span>& secrets) {
  SplitString out;
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto skip_spaces = [&] {
    while (i < n && IsAsciiSpace(s[i])) ++i;
  };
  for (;;) {
    skip_spaces();
    if (i == n) break;
    const Span key{i, KeyEnd(s, i)};
    i = key.end;
    skip_spaces();
    if (i == n || s[i] != '=') {
      return Fail(fmt::format("missing \"=\" after {}",
                              QuoteShown(secrets, key, TextOf(s, key))));
    }
    if (key.end == key.begin) return Fail("missing keyword before \"=\"");
    ++i;
    skip_spaces();
    const std::size_t value_begin = i;
    ValueRead value = ReadValue(s, i);
    if (!value.closed) {
      return Fail(fmt::format("unterminated quoted value of {}",
                              QuoteShown(secrets, key, TextOf(s, key))));
    }
    i = value.end;
    out.pairs.push_back({std::string(TextOf(s, key)), std::move(value.text),
                         Span{key.begin, i},
                         Overlaps(secrets, {value_begin, i})});
  }
  return out;
}

// ---- URL form -----------------------------------------------------------

// Where the client library's URL grammar puts the bounds of the parts; the
// library decodes them itself. An absent part is empty.
struct UrlParts {
  Span user;
  Span password;
  std::vector<Span> hosts;
  std::vector<Span> ports;
  Span dbname;
  std::size_t query_mark = std::string_view::npos;  // the "?"
  std::string fault;  // why a bracketed IPv6 address ended the scan
};

UrlParts ScanUrl(std::string_view s, const std::vector<Span>& secrets) {
  UrlParts out;
  const std::size_t n = s.size();
  auto end_of = [&](std::size_t from, std::string_view stops) {
    return std::min(s.find_first_of(stops, from), n);
  };
  std::size_t p = UrlPrefixLength(s);
  // User info runs to the first "@" that comes before any "/"; the user
  // name to its first ":".
  if (const std::size_t q = end_of(p, "@/"); q < n && s[q] == '@') {
    const std::size_t colon = end_of(p, ":@");
    out.user = {p, colon};
    if (colon < q) out.password = {colon + 1, q};
    p = q + 1;
  }
  // host[:port] entries separated by commas; IPv6 addresses in brackets.
  for (;;) {
    if (p < n && s[p] == '[') {
      const std::size_t close = s.find(']', p + 1);
      if (close == std::string_view::npos) {
        out.fault = "missing \"]\" after IPv6 host address";
        return out;
      }
      if (close == p + 1) {
        out.fault = "empty IPv6 host address";
        return out;
      }
      out.hosts.push_back({p + 1, close});
      p = close + 1;
      if (p < n && std::string_view(":/?,").find(s[p]) == std::string::npos) {
        const Span at{p, p + 1};
        out.fault =
            fmt::format("unexpected character {} after IPv6 host address",
                        QuoteShown(secrets, at, TextOf(s, at)));
        return out;
      }
    } else {
      const std::size_t end = end_of(p, ":/?,");
      out.hosts.push_back({p, end});
      p = end;
    }
    if (p < n && s[p] == ':') {
      const std::size_t end = end_of(p + 1, "/?,");
      out.ports.push_back({p + 1, end});
      p = end;
    }
    if (p == n || s[p] != ',') break;
    ++p;
  }
  if (p < n && s[p] == '/') {
    const std::size_t end = end_of(p + 1, "?");
    out.dbname = {p + 1, end};
    p = end;
  }
  if (p < n) out.query_mark = p;
  return out;
}

// Why the client library refuses the part before the query, in the order
// it reads it: user name and password, the host entries with their ports
// (where a bracketed address may stop it), then it decodes the hosts, the
// ports and the database name.
std::string HeadReason(std::string_view s, const UrlParts& parts) {
  auto bad = [&](Span part) { return !DecodeUrlPart(TextOf(s, part)); };
  auto invalid = [](std::string_view what) {
    return fmt::format("invalid percent-encoding in {}", what);
  };
  if (bad(parts.user)) return invalid("user name");
  if (bad(parts.password)) return invalid("password");
  if (!parts.fault.empty()) return parts.fault;
  if (std::any_of(parts.hosts.begin(), parts.hosts.end(), bad)) {
    return invalid("host");
  }
  if (std::any_of(parts.ports.begin(), parts.ports.end(), bad)) {
    return invalid("port");
  }
  if (bad(parts.dbname)) return invalid("database name");
  return "invalid URL";
}

// The query: "&"-separated key=value parameters, percent-encoded. An empty
// last parameter (a trailing "&") is allowed.
Status SplitQuery(std::string_view s, std::size_t begin,
                  const std::vector<Span>& secrets, SplitString& out) {
  const std::size_t n = s.size();
  while (begin < n) {
    const std::size_t end = std::min(s.find('&', begin), n);
    const std::size_t eq = std::min(s.find('=', begin), end);
    const Span key{begin, eq};
    const Span value{std::min(eq + 1, end), end};
    auto reason = [&](std::string_view what) {
      return Fail(fmt::format("{} in query parameter {}", what,
                              QuoteShown(secrets, key, TextOf(s, key))));
    };
    if (eq == end) return reason("missing \"=\"");
    if (TextOf(s, value).find('=') != std::string_view::npos) {
      return reason("extra \"=\"");
    }
    std::optional<std::string> k = DecodeUrlPart(TextOf(s, key));
    std::optional<std::string> v = DecodeUrlPart(TextOf(s, value));
    if (!k || !v) return reason("invalid percent-encoding");
    // The one URL spelling the client library translates itself.
    if (*k == "ssl" && *v == "true") {
      k = "sslmode";
      v = "require";
    }
    out.pairs.push_back({std::move(*k), std::move(*v), Span{begin, end},
                         Overlaps(secrets, value)});
    begin = end + 1;
  }
  return {};
}

Result<SplitString> SplitUrl(std::string_view s,
                             const std::vector<Span>& secrets) {
  const UrlParts parts = ScanUrl(s, secrets);
  if (!parts.fault.empty()) return Fail(HeadReason(s, parts));
  SplitString out;
  out.head = {0, std::min(parts.query_mark, s.size())};
  const std::optional<std::map<std::string, std::string>> head =
      ClientParse(std::string(TextOf(s, out.head)));
  if (!head) return Fail(HeadReason(s, parts));
  auto hidden = [&](const std::vector<Span>& spans) {
    return std::any_of(spans.begin(), spans.end(),
                       [&](Span span) { return Overlaps(secrets, span); });
  };
  const std::pair<std::string_view, bool> read[] = {
      {"user", Overlaps(secrets, parts.user)},
      {"password", true},
      {"host", hidden(parts.hosts)},
      {"port", hidden(parts.ports)},
      {"dbname", Overlaps(secrets, parts.dbname)},
  };
  for (const auto& [key, is_hidden] : read) {
    if (auto it = head->find(std::string(key)); it != head->end()) {
      out.pairs.push_back({it->first, it->second, std::nullopt, is_hidden});
    }
  }
  if (parts.query_mark < s.size()) {
    if (Status st = SplitQuery(s, parts.query_mark + 1, secrets, out); !st) {
      return std::unexpected(st.error());
    }
  }
  return out;
}

}  // namespace

ValueRead ReadValue(std::string_view s, std::size_t i) {
  ValueRead out;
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

std::size_t KeyEnd(std::string_view s, std::size_t i) {
  while (i < s.size() && s[i] != '=' && !IsAsciiSpace(s[i])) ++i;
  return i;
}

std::size_t UrlPrefixLength(std::string_view conninfo) {
  for (std::string_view prefix : {"postgresql://", "postgres://"}) {
    if (conninfo.starts_with(prefix)) return prefix.size();
  }
  return 0;
}

Result<SplitString> Split(std::string_view conninfo,
                          const std::vector<Span>& secrets) {
  return UrlPrefixLength(conninfo) > 0 ? SplitUrl(conninfo, secrets)
                                       : SplitKeywordValue(conninfo, secrets);
}

std::string Rejoin(std::string_view conninfo, const SplitString& split,
                   const std::vector<bool>& keep) {
  std::string out(TextOf(conninfo, split.head));
  const bool url = UrlPrefixLength(conninfo) > 0;
  char separator = url ? '?' : '\0';
  for (std::size_t i = 0; i < split.pairs.size(); ++i) {
    const std::optional<Span>& text = split.pairs[i].text;
    if (!text || !keep[i]) continue;
    if (separator != '\0') out += separator;
    out += TextOf(conninfo, *text);
    separator = url ? '&' : ' ';
  }
  return out;
}

}  // namespace tf::store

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
    Span key{i, i};
    while (i < n && s[i] != '=' && !IsAsciiSpace(s[i])) ++i;
    key.end = i;
    skip_spaces();
    if (i == n || s[i] != '=') {
      return Fail(fmt::format("missing \"=\" after {}",
                              QuoteShown(secrets, key, TextOf(s, key))));
    }
    if (key.end == key.begin) return Fail("missing keyword before \"=\"");
    ++i;
    skip_spaces();
    const std::size_t value_begin = i;
    std::string value;
    const bool quoted = i < n && s[i] == '\'';
    if (quoted) ++i;
    bool closed = false;
    while (i < n) {
      if (s[i] == '\\') {
        if (++i < n) value += s[i++];
      } else if (quoted && s[i] == '\'') {
        ++i;
        closed = true;
        break;
      } else if (!quoted && IsAsciiSpace(s[i])) {
        break;
      } else {
        value += s[i++];
      }
    }
    if (quoted && !closed) {
      return Fail(fmt::format("unterminated quoted value of {}",
                              QuoteShown(secrets, key, TextOf(s, key))));
    }
    out.pairs.push_back({std::string(TextOf(s, key)), std::move(value),
                         Span{key.begin, i},
                         Overlaps(secrets, {value_begin, i})});
  }
  return out;
}

// ---- URL form -----------------------------------------------------------

// Where the client library's URL grammar puts the bounds of the parts; the
// library decodes them itself.
struct UrlParts {
  std::optional<Span> user;
  std::optional<Span> password;
  std::vector<Span> hosts;
  std::vector<Span> ports;
  std::optional<Span> dbname;
  std::size_t query_mark = std::string_view::npos;  // the "?"
  // A bracketed IPv6 address that ends the scan: its reason, and where the
  // offending character stands for "unexpected character".
  std::string_view fault;
  std::size_t fault_at = 0;
};

constexpr std::string_view kMissingBracket =
    "missing \"]\" after IPv6 host address";
constexpr std::string_view kEmptyBracket = "empty IPv6 host address";
constexpr std::string_view kAfterBracket = "after IPv6 host address";

UrlParts ScanUrl(std::string_view s) {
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
    out.user = Span{p, colon};
    if (colon < q) out.password = Span{colon + 1, q};
    p = q + 1;
  }
  // host[:port] entries separated by commas; IPv6 addresses in brackets.
  for (;;) {
    if (p < n && s[p] == '[') {
      const std::size_t close = s.find(']', p + 1);
      if (close == std::string_view::npos) {
        out.fault = kMissingBracket;
        return out;
      }
      if (close == p + 1) {
        out.fault = kEmptyBracket;
        return out;
      }
      out.hosts.push_back({p + 1, close});
      p = close + 1;
      if (p < n && std::string_view(":/?,").find(s[p]) == std::string::npos) {
        out.fault = kAfterBracket;
        out.fault_at = p;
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
    out.dbname = Span{p + 1, end};
    p = end;
  }
  if (p < n) out.query_mark = p;
  return out;
}

// Why the client library refuses the part before the query, in the order
// it reads it: user name and password, the host entries with their ports
// (where a bracketed address may stop it), the database name.
std::string HeadReason(std::string_view s, const UrlParts& parts,
                       const std::vector<Span>& secrets) {
  auto bad = [&](const std::optional<Span>& part) {
    return part && !DecodeUrlPart(TextOf(s, *part));
  };
  auto any_bad = [&](const std::vector<Span>& spans) {
    return std::any_of(spans.begin(), spans.end(),
                       [&](Span span) { return bad(span); });
  };
  std::string_view what;
  if (bad(parts.user)) {
    what = "user name";
  } else if (bad(parts.password)) {
    what = "password";
  } else if (parts.fault == kAfterBracket) {
    const Span at{parts.fault_at, parts.fault_at + 1};
    return fmt::format("unexpected character {} {}",
                       QuoteShown(secrets, at, TextOf(s, at)), kAfterBracket);
  } else if (!parts.fault.empty()) {
    return std::string(parts.fault);
  } else if (any_bad(parts.hosts)) {
    what = "host";
  } else if (any_bad(parts.ports)) {
    what = "port";
  } else if (bad(parts.dbname)) {
    what = "database name";
  } else {
    return "invalid URL";
  }
  return fmt::format("invalid percent-encoding in {}", what);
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
  const UrlParts parts = ScanUrl(s);
  if (!parts.fault.empty()) return Fail(HeadReason(s, parts, secrets));

  SplitString out;
  out.head = {0, std::min(parts.query_mark, s.size())};
  const std::optional<std::map<std::string, std::string>> head =
      ClientParse(std::string(TextOf(s, out.head)));
  if (!head) return Fail(HeadReason(s, parts, secrets));
  auto any_hidden = [&](const std::vector<Span>& spans) {
    return std::any_of(spans.begin(), spans.end(),
                       [&](Span span) { return Overlaps(secrets, span); });
  };
  const std::pair<std::string_view, bool> read[] = {
      {"user", parts.user && Overlaps(secrets, *parts.user)},
      {"password", true},
      {"host", any_hidden(parts.hosts)},
      {"port", any_hidden(parts.ports)},
      {"dbname", parts.dbname && Overlaps(secrets, *parts.dbname)},
  };
  for (const auto& [key, hidden] : read) {
    if (auto it = head->find(std::string(key)); it != head->end()) {
      out.pairs.push_back({it->first, it->second, std::nullopt, hidden});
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

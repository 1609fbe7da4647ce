#include "store/conninfo.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "util/quote.h"

namespace tf::store {
namespace {

constexpr std::string_view kMask = "xxxxx";
constexpr std::string_view kDefaultConnectTimeout = "120";

// The settings of the client that a variable of the environment stands in
// for. PGHOSTADDR and PGCLIENTENCODING are read by the client library
// itself; they are listed so that an empty one is cleared like the others
// (PGCLIENTENCODING is overridden anyway: our texts are UTF-8).
struct EnvVar {
  std::string_view key;
  std::string_view var;
};
constexpr std::array<EnvVar, 22> kEnvVars = {{
    {"host", "PGHOST"},
    {"hostaddr", "PGHOSTADDR"},
    {"port", "PGPORT"},
    {"dbname", "PGDATABASE"},
    {"user", "PGUSER"},
    {"password", "PGPASSWORD"},
    {"passfile", "PGPASSFILE"},
    {"application_name", "PGAPPNAME"},
    {"connect_timeout", "PGCONNECT_TIMEOUT"},
    {"sslmode", "PGSSLMODE"},
    {"sslkey", "PGSSLKEY"},
    {"sslcert", "PGSSLCERT"},
    {"sslsni", "PGSSLSNI"},
    {"sslrootcert", "PGSSLROOTCERT"},
    {"sslpassword", "PGSSLPASSWORD"},
    {"sslnegotiation", "PGSSLNEGOTIATION"},
    {"target_session_attrs", "PGTARGETSESSIONATTRS"},
    {"service", "PGSERVICE"},
    {"servicefile", "PGSERVICEFILE"},
    {"timezone", "PGTZ"},
    {"options", "PGOPTIONS"},
    {"client_encoding", "PGCLIENTENCODING"},
}};
constexpr std::string_view kSysConfDirVar = "PGSYSCONFDIR";

constexpr std::array<std::string_view, 6> kSslModes = {
    "disable", "allow", "prefer", "require", "verify-ca", "verify-full"};
constexpr std::array<std::string_view, 6> kSessionAttrs = {
    "any", "read-write", "read-only", "primary", "standby", "prefer-standby"};

// Keys of another client's statement cache: accepted so that strings written
// for it work here, and otherwise without meaning.
constexpr std::array<std::string_view, 3> kIgnoredKeys = {
    "statement_cache_capacity", "description_cache_capacity",
    "default_query_exec_mode"};

constexpr std::array<std::string_view, 7> kPoolKeys = {
    "pool_max_conns",
    "pool_min_conns",
    "pool_min_idle_conns",
    "pool_max_conn_lifetime",
    "pool_max_conn_lifetime_jitter",
    "pool_max_conn_idle_time",
    "pool_health_check_period"};

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(),
                    [](char a, char b) { return a == AsciiLower(b); });
}

// Masking errs on the safe side: PASSWORD is no key the client knows, but
// whoever wrote it meant a password.
bool IsPasswordKeyNoCase(std::string_view key) {
  return (key.size() == 8 && StartsWithNoCase(key, "password")) ||
         (key.size() == 11 && StartsWithNoCase(key, "sslpassword"));
}

bool IsUrl(std::string_view s) {
  return s.starts_with("postgres://") || s.starts_with("postgresql://");
}

std::size_t UrlPrefixLength(std::string_view s) {
  return s.starts_with("postgres://") ? 11 : 13;
}

// The keywords the client library understands, listed by the library itself.
// Parsing "" lists them all without reading the environment or a service
// file, as PQconndefaults() would.
const std::set<std::string, std::less<>>& ClientKeywords() {
  static const std::set<std::string, std::less<>> keywords = [] {
    std::set<std::string, std::less<>> out;
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse("", &error);
    if (error != nullptr) PQfreemem(error);
    if (options != nullptr) {
      for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        out.emplace(o->keyword);
      }
      PQconninfoFree(options);
    }
    return out;
  }();
  return keywords;
}

// ---- Masking ------------------------------------------------------------

// A half-open byte range of the connection string.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

bool Overlaps(const std::vector<Span>& spans, std::size_t begin,
              std::size_t end) {
  return std::any_of(spans.begin(), spans.end(), [&](const Span& s) {
    return begin < s.end && s.begin < end;
  });
}

// `text`, read from [begin, end) of the string, quoted for a reason. Text
// that overlaps a masked part is shown masked: a reason must not give away
// a piece of a password that the string shows as "xxxxx".
std::string QuoteFrom(const std::vector<Span>& secrets, std::size_t begin,
                      std::size_t end, std::string_view text) {
  return Quote(Overlaps(secrets, begin, end) ? kMask : text);
}

std::vector<Span> Merged(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::vector<Span> out;
  for (const Span& s : spans) {
    if (!out.empty() && s.begin <= out.back().end) {
      out.back().end = std::max(out.back().end, s.end);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

// The values of password keys in keyword/value text, read by the grammar
// of SplitKeywordValue but leniently, so that a string which does not parse
// has its passwords found all the same: a word without "=" is passed over,
// or taken for more of an unquoted password right before it (a blank that
// should have been quoted); a quote that never closes runs to the end when
// it opens a password, and is otherwise read past, so that the keys after
// it are still seen.
std::vector<Span> KeywordValueSecrets(std::string_view s) {
  std::vector<Span> out;
  const std::size_t n = s.size();
  std::size_t i = 0;
  bool after_password = false;  // the last value was an unquoted password
  auto skip_spaces = [&] {
    while (i < n && IsSpace(s[i])) ++i;
  };
  for (;;) {
    skip_spaces();
    if (i == n) break;
    const std::size_t key_begin = i;
    while (i < n && s[i] != '=' && !IsSpace(s[i])) ++i;
    const std::string_view key = s.substr(key_begin, i - key_begin);
    const std::size_t key_end = i;
    skip_spaces();
    if (i == n || s[i] != '=') {
      if (after_password) out.back().end = key_end;
      continue;
    }
    ++i;
    skip_spaces();
    const bool secret = IsPasswordKeyNoCase(key);
    const std::size_t value_begin = i;
    after_password = false;
    if (i < n && s[i] == '\'') {
      bool closed = false;
      for (++i; i < n;) {
        if (s[i] == '\\') {
          i = std::min(n, i + 2);
        } else if (s[i++] == '\'') {
          closed = true;
          break;
        }
      }
      if (!closed && !secret) {
        i = value_begin + 1;
        continue;
      }
    } else {
      while (i < n && !IsSpace(s[i])) i += s[i] == '\\' && i + 1 < n ? 2 : 1;
      after_password = secret && i > value_begin;
    }
    if (secret && i > value_begin) out.push_back({value_begin, i});
  }
  return out;
}

// Every `password = value` of keyword/value text wherever it stands, also
// inside the quotes of another value (`host='db password='x y'` closes the
// quote of host before the password).
std::vector<Span> PasswordAssignments(std::string_view s) {
  std::vector<Span> out;
  const std::size_t n = s.size();
  for (std::size_t k = 0; k < n; ++k) {
    if (k > 0 && !IsSpace(s[k - 1]) && s[k - 1] != '\'') continue;
    std::size_t i = k;
    if (StartsWithNoCase(s.substr(k), "password")) {
      i += 8;
    } else if (StartsWithNoCase(s.substr(k), "sslpassword")) {
      i += 11;
    } else {
      continue;
    }
    while (i < n && IsSpace(s[i])) ++i;
    if (i == n || s[i] != '=') continue;
    ++i;
    while (i < n && IsSpace(s[i])) ++i;
    const std::size_t value_begin = i;
    if (i < n && s[i] == '\'') {
      for (++i; i < n;) {
        if (s[i] == '\\') {
          i = std::min(n, i + 2);
        } else if (s[i++] == '\'') {
          break;
        }
      }
    } else {
      while (i < n && !IsSpace(s[i])) i += s[i] == '\\' && i + 1 < n ? 2 : 1;
    }
    if (i > value_begin) out.push_back({value_begin, i});
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes what can be decoded and keeps the rest as written.
std::string LenientDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexDigit(s[i + 1]);
      const int lo = HexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The passwords of a URL, found whether or not it parses. A password
// holding an unescaped "/" or "@" ends the user info early for the parser,
// so the user info is taken to run to the last "@" of the string: a URL
// with "@" in a query value then shows more masked than needed, which is
// the safe side. Query parameters: every part that follows a "?" or "&" is
// looked at, and parts without "=" right after a password are taken for
// more of it (an "&" that should have been escaped).
std::vector<Span> UrlSecrets(std::string_view s) {
  std::vector<Span> out;
  const std::size_t start = UrlPrefixLength(s);
  const std::size_t at = s.rfind('@');
  if (at != std::string_view::npos && at >= start) {
    const std::size_t colon = s.find(':', start);
    if (colon < at && colon + 1 < at) out.push_back({colon + 1, at});
  }
  bool after_password = false;
  for (std::size_t i = s.find_first_of("?&", start);
       i != std::string_view::npos; i = s.find_first_of("?&", i + 1)) {
    const std::size_t begin = i + 1;
    const std::size_t end = std::min(s.find('&', begin), s.size());
    const std::string_view part = s.substr(begin, end - begin);
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (after_password) out.back().end = std::max(out.back().end, end);
      continue;
    }
    after_password = IsPasswordKeyNoCase(LenientDecode(part.substr(0, eq))) &&
                     eq + 1 < part.size();
    if (after_password) out.push_back({begin + eq + 1, end});
  }
  return out;
}

// Where the passwords of the string are, in order and without overlaps.
std::vector<Span> Secrets(std::string_view s) {
  if (IsUrl(s)) return Merged(UrlSecrets(s));
  std::vector<Span> spans = KeywordValueSecrets(s);
  for (const Span& span : PasswordAssignments(s)) spans.push_back(span);
  return Merged(std::move(spans));
}

// What a string splits into: the pairs, and for each whether its value was
// read from a masked part of the string (a reason shows such a value masked).
struct SplitPairs {
  ConnPairs pairs;
  std::vector<bool> hidden;
};

// ---- Keyword/value form -------------------------------------------------

// The grammar of the client library: `key = value` with optional blanks
// around `=`; a value is either unquoted up to the next blank, or in single
// quotes; a backslash takes the next character literally in both.
Result<SplitPairs> SplitKeywordValue(std::string_view s,
                                     const std::vector<Span>& secrets) {
  SplitPairs out;
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto skip_spaces = [&] {
    while (i < n && IsSpace(s[i])) ++i;
  };
  for (;;) {
    skip_spaces();
    if (i == n) break;
    const std::size_t key_begin = i;
    while (i < n && s[i] != '=' && !IsSpace(s[i])) ++i;
    const std::size_t key_end = i;
    std::string key(s.substr(key_begin, key_end - key_begin));
    skip_spaces();
    if (i == n || s[i] != '=') {
      return Fail(fmt::format("missing \"=\" after {}",
                              QuoteFrom(secrets, key_begin, key_end, key)));
    }
    if (key.empty()) return Fail("missing keyword before \"=\"");
    ++i;
    skip_spaces();
    const std::size_t value_begin = i;
    std::string value;
    if (i < n && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < n) {
        if (s[i] == '\\') {
          if (++i < n) value += s[i++];
        } else if (s[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          value += s[i++];
        }
      }
      if (!closed) {
        return Fail(fmt::format("unterminated quoted value of {}",
                                QuoteFrom(secrets, key_begin, key_end, key)));
      }
    } else {
      while (i < n && !IsSpace(s[i])) {
        if (s[i] == '\\') {
          if (++i < n) value += s[i++];
        } else {
          value += s[i++];
        }
      }
    }
    out.pairs.emplace_back(std::move(key), std::move(value));
    out.hidden.push_back(Overlaps(secrets, value_begin, i));
  }
  return out;
}

// ---- URL form -----------------------------------------------------------

// %XX escapes decoded; a bad escape or an encoded NUL gives nullopt.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexDigit(s[i + 1]);
    const int lo = HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Result<SplitPairs> SplitUrl(std::string_view s,
                            const std::vector<Span>& secrets) {
  SplitPairs out;
  const std::size_t n = s.size();
  std::size_t p = UrlPrefixLength(s);
  // Parts are views into `s`; where they lie decides how reasons show them.
  auto begin_of = [&](std::string_view part) {
    return static_cast<std::size_t>(part.data() - s.data());
  };
  auto hidden = [&](std::string_view part) {
    return Overlaps(secrets, begin_of(part), begin_of(part) + part.size());
  };
  auto quoted = [&](std::string_view part) {
    return QuoteFrom(secrets, begin_of(part), begin_of(part) + part.size(),
                     part);
  };
  auto add = [&](std::string_view key, std::string_view raw,
                 std::string_view what, bool is_hidden) -> Status {
    std::optional<std::string> value = PercentDecode(raw);
    if (!value)
      return Fail(fmt::format("invalid percent-encoding in {}", what));
    out.pairs.emplace_back(std::string(key), std::move(*value));
    out.hidden.push_back(is_hidden);
    return {};
  };
  auto at = [&](std::size_t i) { return i < n ? s[i] : '\0'; };
  auto is_one_of = [](char c, std::string_view set) {
    return c != '\0' && set.find(c) != std::string_view::npos;
  };

  // User info runs to the first '@' that comes before any '/'.
  std::size_t q = p;
  while (q < n && s[q] != '@' && s[q] != '/') ++q;
  if (at(q) == '@') {
    const std::string_view userinfo = s.substr(p, q - p);
    const std::size_t colon = userinfo.find(':');
    const std::string_view user = userinfo.substr(0, colon);
    if (!user.empty()) {
      if (Status st = add("user", user, "user name", hidden(user)); !st)
        return Fail(st.error().message);
    }
    if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
      const std::string_view password = userinfo.substr(colon + 1);
      if (Status st = add("password", password, "password", true); !st) {
        return Fail(st.error().message);
      }
    }
    p = q + 1;
  }

  // host[:port] entries separated by commas; IPv6 addresses in brackets.
  std::string hosts;
  std::string ports;
  bool hosts_hidden = false;
  bool ports_hidden = false;
  char terminator = '\0';
  for (;;) {
    if (at(p) == '[') {
      const std::size_t close = s.find(']', p + 1);
      if (close == std::string_view::npos) {
        return Fail("missing \"]\" after IPv6 host address");
      }
      if (close == p + 1) return Fail("empty IPv6 host address");
      const std::string_view host = s.substr(p + 1, close - p - 1);
      hosts.append(host);
      hosts_hidden = hosts_hidden || hidden(host);
      p = close + 1;
      if (at(p) != '\0' && !is_one_of(at(p), ":/?,")) {
        return Fail(
            fmt::format("unexpected character {} after IPv6 host address",
                        quoted(s.substr(p, 1))));
      }
    } else {
      const std::size_t begin = p;
      while (p < n && !is_one_of(s[p], ":/?,")) ++p;
      const std::string_view host = s.substr(begin, p - begin);
      hosts.append(host);
      hosts_hidden = hosts_hidden || hidden(host);
    }
    terminator = at(p);
    if (terminator == ':') {
      const std::size_t begin = ++p;
      while (p < n && !is_one_of(s[p], "/?,")) ++p;
      const std::string_view port = s.substr(begin, p - begin);
      ports.append(port);
      ports_hidden = ports_hidden || hidden(port);
      terminator = at(p);
    }
    if (terminator != ',') break;
    ++p;
    hosts += ',';
    ports += ',';
  }
  if (!hosts.empty()) {
    if (Status st = add("host", hosts, "host", hosts_hidden); !st)
      return Fail(st.error().message);
  }
  if (!ports.empty()) {
    if (Status st = add("port", ports, "port", ports_hidden); !st)
      return Fail(st.error().message);
  }

  if (terminator == '/') {
    const std::size_t begin = ++p;
    while (p < n && s[p] != '?') ++p;
    if (p > begin) {
      const std::string_view dbname = s.substr(begin, p - begin);
      if (Status st = add("dbname", dbname, "database name", hidden(dbname));
          !st) {
        return Fail(st.error().message);
      }
    }
    terminator = at(p);
  }

  if (terminator == '?') {
    std::string_view query = s.substr(p + 1);
    while (!query.empty()) {
      const std::size_t amp = query.find('&');
      const std::string_view param = query.substr(0, amp);
      query = amp == std::string_view::npos ? query.substr(query.size())
                                            : query.substr(amp + 1);
      const std::size_t eq = param.find('=');
      const std::string_view raw_key = param.substr(0, eq);
      if (eq == std::string_view::npos) {
        return Fail(fmt::format("missing \"=\" in query parameter {}",
                                quoted(raw_key)));
      }
      const std::string_view raw_value = param.substr(eq + 1);
      if (raw_value.find('=') != std::string_view::npos) {
        return Fail(
            fmt::format("extra \"=\" in query parameter {}", quoted(raw_key)));
      }
      std::optional<std::string> key = PercentDecode(raw_key);
      std::optional<std::string> value = PercentDecode(raw_value);
      if (!key || !value) {
        return Fail(fmt::format(
            "invalid percent-encoding in query parameter {}", quoted(raw_key)));
      }
      // The one URL spelling the client library translates itself.
      if (*key == "ssl" && *value == "true") {
        out.pairs.emplace_back("sslmode", "require");
      } else {
        out.pairs.emplace_back(std::move(*key), std::move(*value));
      }
      out.hidden.push_back(hidden(raw_value));
    }
  }
  return out;
}

Result<SplitPairs> Split(std::string_view conninfo) {
  const std::vector<Span> secrets = Secrets(conninfo);
  return IsUrl(conninfo) ? SplitUrl(conninfo, secrets)
                         : SplitKeywordValue(conninfo, secrets);
}

// ---- Numbers and files --------------------------------------------------

template <class Int>
std::optional<Int> ParseInt(std::string_view s) {
  Int value{};
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, value);
  if (s.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::string ErrnoText(int err) {
  return std::error_code(err, std::generic_category()).message();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Reads the whole file; the error is the system's reason.
Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoText(errno));
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(ErrnoText(err));
    }
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

// Whether the file opens and its first byte reads (a directory does not).
Status CheckReadable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoText(errno));
  char byte;
  ssize_t got;
  do {
    got = ::read(fd, &byte, 1);
  } while (got < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (got < 0) return Fail(ErrnoText(err));
  return {};
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// ---- Service file -------------------------------------------------------

struct ServiceEntry {
  std::string file;  // where it was found
  ConnPairs pairs;   // in file order; the first of a key counts
};

// The section `[name]` of a service file, read by the client library's
// rules: `key=value` lines with nothing trimmed around `=`, client keywords
// only, no nested `service`. nullopt when the file has no such section.
// Errors name the file as `shown_file`.
Result<std::optional<ServiceEntry>> ReadServiceSection(
    const std::string& file, std::string_view name,
    std::string_view shown_file) {
  Result<std::string> text = ReadFile(file);
  if (!text) {
    return Fail(fmt::format("cannot read service file {}: {}", shown_file,
                            text.error().message));
  }
  ServiceEntry entry{file, {}};
  bool in_section = false;
  std::string_view rest = *text;
  int line_number = 0;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = TrimSpaces(rest.substr(0, nl));
    rest =
        nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    ++line_number;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (in_section) break;
      in_section = line.size() > name.size() + 1 &&
                   line.substr(1, name.size()) == name &&
                   line[name.size() + 1] == ']';
      continue;
    }
    if (!in_section) continue;
    const std::size_t eq = line.find('=');
    const std::string_view key = line.substr(0, eq);
    if (key == "service") {
      return Fail(fmt::format("nested service in service file {}, line {}",
                              shown_file, line_number));
    }
    if (eq == std::string_view::npos || !ClientKeywords().contains(key)) {
      return Fail(fmt::format("syntax error in service file {}, line {}",
                              shown_file, line_number));
    }
    entry.pairs.emplace_back(std::string(key),
                             std::string(line.substr(eq + 1)));
  }
  if (!in_section) return std::optional<ServiceEntry>();
  return std::optional<ServiceEntry>(std::move(entry));
}

// The settings as the layers below the string give them.
class Layers {
 public:
  Layers(const std::map<std::string, std::string>& given, const ConnEnv& env)
      : given_(given), env_(env) {}

  // `shown_name` is the service's name as reasons quote it.
  void SetService(std::optional<ServiceEntry> entry, std::string shown_name) {
    service_ = std::move(entry);
    shown_service_name_ = std::move(shown_name);
  }

  // A value and where it came from ("" for the string itself).
  struct Value {
    std::string text;
    std::string source;
  };

  std::optional<Value> Effective(std::string_view key) const {
    if (std::optional<std::string> v = Given(key)) return Value{*v, ""};
    if (std::optional<std::string> v = FromService(key)) {
      return Value{*v, fmt::format("service {}", shown_service_name_)};
    }
    const std::string_view var = VarOf(key);
    if (std::optional<std::string> v = Env(var)) {
      return Value{*v, std::string(var)};
    }
    return std::nullopt;
  }

  std::optional<std::string> Given(std::string_view key) const {
    auto it = given_.find(std::string(key));
    if (it == given_.end() || it->second.empty()) return std::nullopt;
    return it->second;
  }

  std::optional<std::string> FromService(std::string_view key) const {
    if (!service_) return std::nullopt;
    for (const auto& [k, v] : service_->pairs) {
      if (k == key) {
        if (v.empty()) return std::nullopt;
        return v;
      }
    }
    return std::nullopt;
  }

  // A non-empty variable.
  std::optional<std::string> Env(std::string_view var) const {
    auto it = env_.vars.find(var);
    if (it == env_.vars.end() || it->second.empty()) return std::nullopt;
    return it->second;
  }

  // Set, but to "": the client library would take the empty text for a
  // value, where we read it as unset.
  bool EnvSetEmpty(std::string_view key) const {
    auto it = env_.vars.find(VarOf(key));
    return it != env_.vars.end() && it->second.empty() && !Given(key) &&
           !FromService(key);
  }

 private:
  static std::string_view VarOf(std::string_view key) {
    for (const EnvVar& e : kEnvVars) {
      if (e.key == key) return e.var;
    }
    return {};
  }

  const std::map<std::string, std::string>& given_;
  const ConnEnv& env_;
  std::optional<ServiceEntry> service_;
  std::string shown_service_name_;
};

// Finds the service the way the client library will when it connects: the
// named (or home) service file first, then the system-wide one. Reasons
// quote the name as `shown_name`, and a file named in the string as
// `shown_given_file`.
Result<ServiceEntry> FindService(const std::string& name,
                                 std::string_view shown_name,
                                 std::string_view shown_given_file,
                                 const Layers& layers, const ConnEnv& env) {
  std::optional<std::string> user_file = layers.Given("servicefile");
  std::string shown_user_file(shown_given_file);
  if (!user_file) {
    user_file = layers.Env("PGSERVICEFILE");
    if (!user_file && !env.home_dir.empty()) {
      std::string home_file = env.home_dir + "/.pg_service.conf";
      if (Exists(home_file)) user_file = std::move(home_file);
    }
    if (user_file) shown_user_file = Quote(*user_file);
  }
  if (user_file) {
    Result<std::optional<ServiceEntry>> entry =
        ReadServiceSection(*user_file, name, shown_user_file);
    if (!entry) return Fail(entry.error().message);
    if (*entry) return std::move(**entry);
  }
  const std::string sys_file =
      layers.Env(kSysConfDirVar).value_or(env.sys_conf_dir) +
      "/pg_service.conf";
  if (Exists(sys_file)) {
    Result<std::optional<ServiceEntry>> entry =
        ReadServiceSection(sys_file, name, Quote(sys_file));
    if (!entry) return Fail(entry.error().message);
    if (*entry) return std::move(**entry);
  }
  return Fail(fmt::format("service {} not found", shown_name));
}

// ---- Pool keys ----------------------------------------------------------

// `shown` is the value as reasons quote it.
Result<int> ParseCount(std::string_view key, const std::string& raw,
                       std::string_view shown, int min) {
  std::optional<int> value = ParseInt<int>(raw);
  if (!value) {
    return Fail(fmt::format("invalid {} {}: not a whole number", key, shown));
  }
  if (*value < min) {
    return Fail(
        fmt::format("invalid {} {}: must be {} or more", key, shown, min));
  }
  return *value;
}

Result<std::chrono::nanoseconds> ParseSpan(std::string_view key,
                                           const std::string& raw,
                                           std::string_view shown,
                                           bool positive) {
  Result<std::chrono::nanoseconds> span = ParseDuration(raw);
  if (!span) {
    return Fail(
        fmt::format("invalid {} {}: {}", key, shown, span.error().message));
  }
  if (positive && span->count() <= 0) {
    return Fail(fmt::format("invalid {} {}: must be more than 0", key, shown));
  }
  if (span->count() < 0) {
    return Fail(fmt::format("invalid {} {}: must not be negative", key, shown));
  }
  return *span;
}

// `hidden` names the keys whose values reasons show masked.
Result<PoolSettings> ParsePoolKeys(
    const std::map<std::string, std::string, std::less<>>& raw,
    const std::set<std::string, std::less<>>& hidden) {
  PoolSettings pool;
  const unsigned processors = std::thread::hardware_concurrency();
  pool.max_conns = std::max(4, static_cast<int>(std::min(processors, 1024u)));
  auto count = [&](std::string_view key, int min, int& out) -> Status {
    auto it = raw.find(key);
    if (it == raw.end()) return {};
    Result<int> v = ParseCount(
        key, it->second,
        Quote(hidden.contains(key) ? kMask : std::string_view(it->second)),
        min);
    if (!v) return Fail(v.error().message);
    out = *v;
    return {};
  };
  auto span = [&](std::string_view key, bool positive,
                  std::chrono::nanoseconds& out) -> Status {
    auto it = raw.find(key);
    if (it == raw.end()) return {};
    Result<std::chrono::nanoseconds> v = ParseSpan(
        key, it->second,
        Quote(hidden.contains(key) ? kMask : std::string_view(it->second)),
        positive);
    if (!v) return Fail(v.error().message);
    out = *v;
    return {};
  };
  for (Status st :
       {count("pool_max_conns", 1, pool.max_conns),
        count("pool_min_conns", 0, pool.min_conns),
        count("pool_min_idle_conns", 0, pool.min_idle_conns),
        span("pool_max_conn_lifetime", false, pool.max_conn_lifetime),
        span("pool_max_conn_lifetime_jitter", false,
             pool.max_conn_lifetime_jitter),
        span("pool_max_conn_idle_time", false, pool.max_conn_idle_time),
        span("pool_health_check_period", true, pool.health_check_period)}) {
    if (!st) return Fail(st.error().message);
  }
  return pool;
}

// Escapes for the server's splitting of `options` at unescaped white space.
void AppendOptionWord(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\\' || IsSpace(c)) out += '\\';
    out += c;
  }
}

}  // namespace

ConnEnv ProcessConnEnv() {
  ConnEnv env;
  auto read = [&](std::string_view var) {
    if (const char* v = std::getenv(std::string(var).c_str())) {
      env.vars.emplace(std::string(var), v);
    }
  };
  for (const EnvVar& e : kEnvVars) read(e.var);
  read(kSysConfDirVar);

  // The account's home as the password database has it, as the client
  // library looks it up (HOME is not consulted).
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pwd{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pwd, buf.data(), buf.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    env.home_dir = found->pw_dir;
  }

  env.default_host = "localhost";
  for (const char* dir : {"/var/run/postgresql", "/private/tmp", "/tmp"}) {
    struct stat st {};
    if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
      env.default_host = dir;
      break;
    }
  }
  return env;
}

void ClearEmptyConnVars() {
  auto clear = [](std::string_view var) {
    const std::string name(var);
    if (const char* v = std::getenv(name.c_str()); v != nullptr && *v == '\0') {
      ::unsetenv(name.c_str());
    }
  };
  for (const EnvVar& e : kEnvVars) clear(e.var);
  clear(kSysConfDirVar);
}

Result<ConnPairs> SplitConnString(std::string_view conninfo) {
  Result<SplitPairs> split = Split(conninfo);
  if (!split) return Fail(split.error().message);
  return std::move(split->pairs);
}

std::string MaskPassword(std::string_view conninfo) {
  std::string out;
  std::size_t copied = 0;
  for (const Span& span : Secrets(conninfo)) {
    out.append(conninfo.substr(copied, span.begin - copied));
    out.append(kMask);
    copied = span.end;
  }
  out.append(conninfo.substr(copied));
  return out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail("not a duration");
  struct Unit {
    std::string_view name;
    std::int64_t nanos;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},
      {"us", 1'000},
      {"\u00b5s", 1'000},
      {"\u03bcs", 1'000},
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::int64_t total = 0;
  while (!s.empty()) {
    std::int64_t whole = 0;
    std::size_t i = 0;
    bool digits = false;
    bool overflow = false;
    for (; i < s.size() && is_digit(s[i]); ++i, digits = true) {
      overflow |= __builtin_mul_overflow(whole, 10, &whole) ||
                  __builtin_add_overflow(whole, s[i] - '0', &whole);
    }
    long double fraction = 0;
    if (i < s.size() && s[i] == '.') {
      long double scale = 1;
      for (++i; i < s.size() && is_digit(s[i]); ++i, digits = true) {
        scale /= 10;
        fraction += static_cast<long double>(s[i] - '0') * scale;
      }
    }
    if (!digits) return Fail("not a duration");
    std::size_t unit_end = i;
    while (unit_end < s.size() && !is_digit(s[unit_end]) &&
           s[unit_end] != '.') {
      ++unit_end;
    }
    const std::string_view unit_name = s.substr(i, unit_end - i);
    if (unit_name.empty()) return Fail("missing unit");
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unit_name) unit = &u;
    }
    if (unit == nullptr) {
      return Fail(fmt::format("unknown unit {}", Quote(unit_name)));
    }
    std::int64_t part = 0;
    overflow |= __builtin_mul_overflow(whole, unit->nanos, &part);
    const long double extra =
        std::floor(fraction * static_cast<long double>(unit->nanos));
    overflow |=
        __builtin_add_overflow(part, static_cast<std::int64_t>(extra), &part);
    overflow |= __builtin_add_overflow(total, part, &total);
    if (overflow) return Fail("out of range");
    s.remove_prefix(unit_end);
  }
  return std::chrono::nanoseconds(negative ? -total : total);
}

Result<ConnSettings> ParseConnString(std::string_view conninfo,
                                     const ConnEnv& env) {
  auto fail = [&](std::string_view reason) {
    return Fail(
        fmt::format("cannot parse `{}`: {}", MaskPassword(conninfo), reason));
  };
  Result<SplitPairs> split = Split(conninfo);
  if (!split) return fail(split.error().message);

  const auto& client_keys = ClientKeywords();
  std::map<std::string, std::string> given;
  std::map<std::string, std::string, std::less<>> pool_raw;
  ConnPairs runtime;
  // Keys whose value (the one that counts: the last) lies in a masked part.
  std::set<std::string, std::less<>> hidden;
  for (std::size_t i = 0; i < split->pairs.size(); ++i) {
    auto& [key, value] = split->pairs[i];
    if (split->hidden[i]) {
      hidden.insert(key);
    } else {
      hidden.erase(key);
    }
    if (OneOf(kPoolKeys, key)) {
      pool_raw[key] = std::move(value);
    } else if (OneOf(kIgnoredKeys, key)) {
      continue;
    } else if (client_keys.contains(key) || key == "servicefile" ||
               key == "sslnegotiation") {
      // servicefile and sslnegotiation belong to the settings even where the
      // client library is too old to know them; such a library does not
      // get them (see below).
      given[key] = std::move(value);
    } else {
      auto it = std::find_if(runtime.begin(), runtime.end(),
                             [&](const auto& kv) { return kv.first == key; });
      if (it != runtime.end()) runtime.erase(it);
      runtime.emplace_back(std::move(key), std::move(value));
    }
  }

  ConnSettings out;
  Result<PoolSettings> pool = ParsePoolKeys(pool_raw, hidden);
  if (!pool) return fail(pool.error().message);
  out.pool = *pool;

  Layers layers(given, env);
  // A value as reasons quote it: masked when it came from a masked part of
  // the string.
  auto shown = [&](std::string_view key, const Layers::Value& v,
                   std::string_view text) {
    return Quote(v.source.empty() && hidden.contains(key) ? kMask : text);
  };
  std::optional<ServiceEntry> service_entry;
  if (std::optional<Layers::Value> service = layers.Effective("service")) {
    const std::string shown_name = shown("service", *service, service->text);
    const std::string shown_file =
        Quote(hidden.contains("servicefile")
                  ? kMask
                  : std::string_view(layers.Given("servicefile").value_or("")));
    Result<ServiceEntry> entry =
        FindService(service->text, shown_name, shown_file, layers, env);
    if (!entry) return fail(entry.error().message);
    service_entry = *entry;
    layers.SetService(std::move(*entry), shown_name);
  }
  auto from = [](const Layers::Value& v) {
    return v.source.empty() ? std::string()
                            : fmt::format(" (from {})", v.source);
  };

  if (std::optional<Layers::Value> port = layers.Effective("port")) {
    std::string_view rest = port->text;
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view entry = rest.substr(0, comma);
      if (!entry.empty()) {
        const bool digits_only =
            std::all_of(entry.begin(), entry.end(),
                        [](char c) { return c >= '0' && c <= '9'; });
        std::optional<int> number =
            digits_only ? ParseInt<int>(entry) : std::nullopt;
        if (!number || *number < 1 || *number > 65535) {
          return fail(fmt::format("invalid port {}{}",
                                  shown("port", *port, entry), from(*port)));
        }
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  std::string connect_timeout(kDefaultConnectTimeout);
  if (std::optional<Layers::Value> timeout =
          layers.Effective("connect_timeout")) {
    std::optional<int> seconds = ParseInt<int>(timeout->text);
    if (!seconds) {
      return fail(fmt::format("invalid connect_timeout {}{}",
                              shown("connect_timeout", *timeout, timeout->text),
                              from(*timeout)));
    }
    if (*seconds > 0) connect_timeout = std::to_string(*seconds);
  }

  if (std::optional<Layers::Value> mode = layers.Effective("sslmode")) {
    if (!OneOf(kSslModes, mode->text)) {
      return fail(fmt::format("invalid sslmode {}{}",
                              shown("sslmode", *mode, mode->text),
                              from(*mode)));
    }
  }
  if (std::optional<Layers::Value> attrs =
          layers.Effective("target_session_attrs")) {
    if (!OneOf(kSessionAttrs, attrs->text)) {
      return fail(fmt::format(
          "invalid target_session_attrs {}{}",
          shown("target_session_attrs", *attrs, attrs->text), from(*attrs)));
    }
  }

  for (std::string_view key : {"sslcert", "sslkey", "sslrootcert"}) {
    std::optional<Layers::Value> file = layers.Effective(key);
    if (!file) continue;
    // A key written as "engine:name" lives in an OpenSSL engine, not a file.
    if (key == "sslkey" && file->text.find(':') != std::string::npos) continue;
    if (Status st = CheckReadable(file->text); !st) {
      return fail(fmt::format("cannot read {} {}{}: {}", key,
                              shown(key, *file, file->text), from(*file),
                              st.error().message));
    }
  }

  // What goes to the client library: the string's own keys, then what we
  // decide in its place.
  for (const auto& [key, value] : given) {
    if (!value.empty() && client_keys.contains(key)) out.params[key] = value;
  }
  out.params["connect_timeout"] = connect_timeout;
  if (!layers.Effective("host") && !layers.Effective("hostaddr")) {
    out.params["host"] = env.default_host;
  }
  // Our texts are UTF-8 whatever PGCLIENTENCODING says; only the string or
  // its service entry may choose another encoding.
  if (!layers.Given("client_encoding") &&
      !layers.FromService("client_encoding")) {
    out.params["client_encoding"] = "UTF8";
  }
  // The client library reads these variables itself and would take "" for
  // a value; an empty variable counts as unset, so the default goes in.
  if (layers.EnvSetEmpty("sslmode")) out.params["sslmode"] = "prefer";
  if (layers.EnvSetEmpty("sslsni")) out.params["sslsni"] = "1";
  if (layers.EnvSetEmpty("target_session_attrs")) {
    out.params["target_session_attrs"] = "any";
  }
  // A client library that cannot be told which service file to read looks
  // in PGSERVICEFILE (taking "" for a name), the home and the system file.
  // When the file is named in the string, or PGSERVICEFILE is empty, the
  // entry found above goes in key by key instead, below the string's keys.
  if (service_entry && !client_keys.contains("servicefile") &&
      (layers.Given("servicefile") || layers.EnvSetEmpty("servicefile"))) {
    out.params.erase("service");
    for (const auto& [key, value] : service_entry->pairs) {
      if (!layers.Given(key) && !value.empty()) out.params.emplace(key, value);
    }
  }
  // This variable is ours to pass on: the client library does not read it.
  if (!layers.Given("sslpassword") && !layers.FromService("sslpassword")) {
    if (std::optional<std::string> v = layers.Env("PGSSLPASSWORD")) {
      out.params["sslpassword"] = *v;
    }
  }
  if (!runtime.empty()) {
    std::string options;
    if (std::optional<Layers::Value> base = layers.Effective("options")) {
      options = base->text;
    }
    for (const auto& [key, value] : runtime) {
      if (!options.empty()) options += ' ';
      options += "-c ";
      AppendOptionWord(options, key);
      options += '=';
      AppendOptionWord(options, value);
    }
    out.params["options"] = std::move(options);
  }
  return out;
}

}  // namespace tf::store

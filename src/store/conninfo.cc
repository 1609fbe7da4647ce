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
// itself; they are listed so that our own defaults do not contradict them.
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

bool IsPasswordKey(std::string_view key) {
  return key == "password" || key == "sslpassword";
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

// ---- Keyword/value form -------------------------------------------------

struct KvToken {
  std::string key;
  std::string value;
  std::size_t value_begin = 0;  // raw span of the value, quotes included
  std::size_t value_end = 0;
};

struct KvScan {
  std::vector<KvToken> tokens;
  std::optional<std::string> error;  // tokens then hold what came before
};

// The grammar of the client library: `key = value` with optional blanks
// around `=`; a value is either unquoted up to the next blank, or in single
// quotes; a backslash takes the next character literally in both.
KvScan ScanKeywordValue(std::string_view s) {
  KvScan out;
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
    std::string key(s.substr(key_begin, i - key_begin));
    skip_spaces();
    if (i == n || s[i] != '=') {
      out.error = fmt::format("missing \"=\" after {}", Quote(key));
      break;
    }
    if (key.empty()) {
      out.error = "missing keyword before \"=\"";
      break;
    }
    ++i;
    skip_spaces();
    KvToken token{std::move(key), "", i, i};
    if (i < n && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < n) {
        if (s[i] == '\\') {
          if (++i < n) token.value += s[i++];
        } else if (s[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          token.value += s[i++];
        }
      }
      token.value_end = i;
      if (!closed) {
        out.error =
            fmt::format("unterminated quoted value of {}", Quote(token.key));
        out.tokens.push_back(std::move(token));
        break;
      }
    } else {
      while (i < n && !IsSpace(s[i])) {
        if (s[i] == '\\') {
          if (++i < n) token.value += s[i++];
        } else {
          token.value += s[i++];
        }
      }
      token.value_end = i;
    }
    out.tokens.push_back(std::move(token));
  }
  return out;
}

std::string MaskKeywordValue(std::string_view s) {
  const KvScan scan = ScanKeywordValue(s);
  std::string out;
  std::size_t copied = 0;
  for (const KvToken& t : scan.tokens) {
    if (!IsPasswordKey(t.key) || t.value_end == t.value_begin) continue;
    out.append(s.substr(copied, t.value_begin - copied));
    out.append(kMask);
    copied = t.value_end;
  }
  out.append(s.substr(copied));
  return out;
}

// ---- URL form -----------------------------------------------------------

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

Result<ConnPairs> SplitUrl(std::string_view s) {
  ConnPairs pairs;
  const std::size_t n = s.size();
  std::size_t p = UrlPrefixLength(s);
  auto add = [&](std::string_view key, std::string_view raw,
                 std::string_view what) -> Status {
    std::optional<std::string> value = PercentDecode(raw);
    if (!value)
      return Fail(fmt::format("invalid percent-encoding in {}", what));
    pairs.emplace_back(std::string(key), std::move(*value));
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
      if (Status st = add("user", user, "user name"); !st)
        return Fail(st.error().message);
    }
    if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
      if (Status st = add("password", userinfo.substr(colon + 1), "password");
          !st) {
        return Fail(st.error().message);
      }
    }
    p = q + 1;
  }

  // host[:port] entries separated by commas; IPv6 addresses in brackets.
  std::string hosts;
  std::string ports;
  char terminator = '\0';
  for (;;) {
    if (at(p) == '[') {
      const std::size_t close = s.find(']', p + 1);
      if (close == std::string_view::npos) {
        return Fail("missing \"]\" after IPv6 host address");
      }
      if (close == p + 1) return Fail("empty IPv6 host address");
      hosts.append(s.substr(p + 1, close - p - 1));
      p = close + 1;
      if (at(p) != '\0' && !is_one_of(at(p), ":/?,")) {
        return Fail(
            fmt::format("unexpected character {} after IPv6 host address",
                        Quote(s.substr(p, 1))));
      }
    } else {
      const std::size_t begin = p;
      while (p < n && !is_one_of(s[p], ":/?,")) ++p;
      hosts.append(s.substr(begin, p - begin));
    }
    terminator = at(p);
    if (terminator == ':') {
      const std::size_t begin = ++p;
      while (p < n && !is_one_of(s[p], "/?,")) ++p;
      ports.append(s.substr(begin, p - begin));
      terminator = at(p);
    }
    if (terminator != ',') break;
    ++p;
    hosts += ',';
    ports += ',';
  }
  if (!hosts.empty()) {
    if (Status st = add("host", hosts, "host"); !st)
      return Fail(st.error().message);
  }
  if (!ports.empty()) {
    if (Status st = add("port", ports, "port"); !st)
      return Fail(st.error().message);
  }

  if (terminator == '/') {
    const std::size_t begin = ++p;
    while (p < n && s[p] != '?') ++p;
    if (p > begin) {
      if (Status st =
              add("dbname", s.substr(begin, p - begin), "database name");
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
      query = amp == std::string_view::npos ? std::string_view()
                                            : query.substr(amp + 1);
      const std::size_t eq = param.find('=');
      const std::string_view raw_key = param.substr(0, eq);
      if (eq == std::string_view::npos) {
        return Fail(
            fmt::format("missing \"=\" in query parameter {}", Quote(raw_key)));
      }
      const std::string_view raw_value = param.substr(eq + 1);
      if (raw_value.find('=') != std::string_view::npos) {
        return Fail(
            fmt::format("extra \"=\" in query parameter {}", Quote(raw_key)));
      }
      std::optional<std::string> key = PercentDecode(raw_key);
      std::optional<std::string> value = PercentDecode(raw_value);
      if (!key || !value) {
        return Fail(fmt::format(
            "invalid percent-encoding in query parameter {}", Quote(raw_key)));
      }
      // The one URL spelling the client library translates itself.
      if (*key == "ssl" && *value == "true") {
        pairs.emplace_back("sslmode", "require");
      } else {
        pairs.emplace_back(std::move(*key), std::move(*value));
      }
    }
  }
  return pairs;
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

std::string MaskUrl(std::string_view s) {
  struct Span {
    std::size_t begin, end;
  };
  std::vector<Span> spans;
  const std::size_t start = UrlPrefixLength(s);
  std::size_t q = start;
  while (q < s.size() && s[q] != '@' && s[q] != '/') ++q;
  std::size_t rest = start;
  if (q < s.size() && s[q] == '@') {
    const std::size_t colon = s.substr(start, q - start).find(':');
    if (colon != std::string_view::npos && start + colon + 1 < q) {
      spans.push_back({start + colon + 1, q});
    }
    rest = q + 1;
  }
  std::size_t p = s.find('?', rest);
  while (p != std::string_view::npos) {
    const std::size_t begin = p + 1;
    const std::size_t amp = s.find('&', begin);
    const std::size_t end = amp == std::string_view::npos ? s.size() : amp;
    const std::size_t eq = s.substr(begin, end - begin).find('=');
    if (eq != std::string_view::npos && begin + eq + 1 < end &&
        IsPasswordKey(LenientDecode(s.substr(begin, eq)))) {
      spans.push_back({begin + eq + 1, end});
    }
    p = amp;
  }
  std::string out;
  std::size_t copied = 0;
  for (const Span& span : spans) {
    out.append(s.substr(copied, span.begin - copied));
    out.append(kMask);
    copied = span.end;
  }
  out.append(s.substr(copied));
  return out;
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
Result<std::optional<ServiceEntry>> ReadServiceSection(const std::string& file,
                                                       std::string_view name) {
  Result<std::string> text = ReadFile(file);
  if (!text) {
    return Fail(fmt::format("cannot read service file {}: {}", Quote(file),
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
                              Quote(file), line_number));
    }
    if (eq == std::string_view::npos || !ClientKeywords().contains(key)) {
      return Fail(fmt::format("syntax error in service file {}, line {}",
                              Quote(file), line_number));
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

  void SetService(std::optional<ServiceEntry> entry, std::string name) {
    service_ = std::move(entry);
    service_name_ = std::move(name);
  }

  // A value and where it came from ("" for the string itself).
  struct Value {
    std::string text;
    std::string source;
  };

  std::optional<Value> Effective(std::string_view key) const {
    if (std::optional<std::string> v = Given(key)) return Value{*v, ""};
    if (std::optional<std::string> v = FromService(key)) {
      return Value{*v, fmt::format("service {}", Quote(service_name_))};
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
  std::string service_name_;
};

// Finds the service the way the client library will when it connects: the
// named (or home) service file first, then the system-wide one.
Result<ServiceEntry> FindService(const std::string& name, const Layers& layers,
                                 const ConnEnv& env) {
  std::optional<std::string> user_file = layers.Given("servicefile");
  if (!user_file) user_file = layers.Env("PGSERVICEFILE");
  if (!user_file && !env.home_dir.empty()) {
    std::string home_file = env.home_dir + "/.pg_service.conf";
    if (Exists(home_file)) user_file = std::move(home_file);
  }
  if (user_file) {
    Result<std::optional<ServiceEntry>> entry =
        ReadServiceSection(*user_file, name);
    if (!entry) return Fail(entry.error().message);
    if (*entry) return std::move(**entry);
  }
  const std::string sys_file =
      layers.Env(kSysConfDirVar).value_or(env.sys_conf_dir) +
      "/pg_service.conf";
  if (Exists(sys_file)) {
    Result<std::optional<ServiceEntry>> entry =
        ReadServiceSection(sys_file, name);
    if (!entry) return Fail(entry.error().message);
    if (*entry) return std::move(**entry);
  }
  return Fail(fmt::format("service {} not found", Quote(name)));
}

// ---- Pool keys ----------------------------------------------------------

Result<int> ParseCount(std::string_view key, const std::string& raw, int min) {
  std::optional<int> value = ParseInt<int>(raw);
  if (!value) {
    return Fail(
        fmt::format("invalid {} {}: not a whole number", key, Quote(raw)));
  }
  if (*value < min) {
    return Fail(
        fmt::format("invalid {} {}: must be {} or more", key, Quote(raw), min));
  }
  return *value;
}

Result<std::chrono::nanoseconds> ParseSpan(std::string_view key,
                                           const std::string& raw,
                                           bool positive) {
  Result<std::chrono::nanoseconds> span = ParseDuration(raw);
  if (!span) {
    return Fail(fmt::format("invalid {} {}: {}", key, Quote(raw),
                            span.error().message));
  }
  if (positive && span->count() <= 0) {
    return Fail(
        fmt::format("invalid {} {}: must be more than 0", key, Quote(raw)));
  }
  if (span->count() < 0) {
    return Fail(
        fmt::format("invalid {} {}: must not be negative", key, Quote(raw)));
  }
  return *span;
}

Result<PoolSettings> ParsePoolKeys(
    const std::map<std::string, std::string, std::less<>>& raw) {
  PoolSettings pool;
  const unsigned processors = std::thread::hardware_concurrency();
  pool.max_conns = std::max(4, static_cast<int>(std::min(processors, 1024u)));
  auto count = [&](std::string_view key, int min, int& out) -> Status {
    auto it = raw.find(key);
    if (it == raw.end()) return {};
    Result<int> v = ParseCount(key, it->second, min);
    if (!v) return Fail(v.error().message);
    out = *v;
    return {};
  };
  auto span = [&](std::string_view key, bool positive,
                  std::chrono::nanoseconds& out) -> Status {
    auto it = raw.find(key);
    if (it == raw.end()) return {};
    Result<std::chrono::nanoseconds> v = ParseSpan(key, it->second, positive);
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

Result<ConnPairs> SplitConnString(std::string_view conninfo) {
  if (IsUrl(conninfo)) return SplitUrl(conninfo);
  KvScan scan = ScanKeywordValue(conninfo);
  if (scan.error) return Fail(*scan.error);
  ConnPairs pairs;
  for (KvToken& t : scan.tokens) {
    pairs.emplace_back(std::move(t.key), std::move(t.value));
  }
  return pairs;
}

std::string MaskPassword(std::string_view conninfo) {
  return IsUrl(conninfo) ? MaskUrl(conninfo) : MaskKeywordValue(conninfo);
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
  Result<ConnPairs> pairs = SplitConnString(conninfo);
  if (!pairs) return fail(pairs.error().message);

  const auto& client_keys = ClientKeywords();
  std::map<std::string, std::string> given;
  std::map<std::string, std::string, std::less<>> pool_raw;
  ConnPairs runtime;
  for (auto& [key, value] : *pairs) {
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
  Result<PoolSettings> pool = ParsePoolKeys(pool_raw);
  if (!pool) return fail(pool.error().message);
  out.pool = *pool;

  Layers layers(given, env);
  std::optional<ServiceEntry> service_entry;
  if (std::optional<Layers::Value> service = layers.Effective("service")) {
    Result<ServiceEntry> entry = FindService(service->text, layers, env);
    if (!entry) return fail(entry.error().message);
    service_entry = *entry;
    layers.SetService(std::move(*entry), service->text);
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
          return fail(
              fmt::format("invalid port {}{}", Quote(entry), from(*port)));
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
                              Quote(timeout->text), from(*timeout)));
    }
    if (*seconds > 0) connect_timeout = std::to_string(*seconds);
  }

  if (std::optional<Layers::Value> mode = layers.Effective("sslmode")) {
    if (!OneOf(kSslModes, mode->text)) {
      return fail(
          fmt::format("invalid sslmode {}{}", Quote(mode->text), from(*mode)));
    }
  }
  if (std::optional<Layers::Value> attrs =
          layers.Effective("target_session_attrs")) {
    if (!OneOf(kSessionAttrs, attrs->text)) {
      return fail(fmt::format("invalid target_session_attrs {}{}",
                              Quote(attrs->text), from(*attrs)));
    }
  }

  for (std::string_view key : {"sslcert", "sslkey", "sslrootcert"}) {
    std::optional<Layers::Value> file = layers.Effective(key);
    if (!file) continue;
    // A key written as "engine:name" lives in an OpenSSL engine, not a file.
    if (key == "sslkey" && file->text.find(':') != std::string::npos) continue;
    if (Status st = CheckReadable(file->text); !st) {
      return fail(fmt::format("cannot read {} {}{}: {}", key, Quote(file->text),
                              from(*file), st.error().message));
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
  if (!layers.Effective("client_encoding")) {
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

#include "db/conninfo.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <thread>
#include <tuple>

#include "db/client_options.h"
#include "util/ascii.h"
#include "util/duration.h"
#include "util/io.h"
#include "util/quote.h"

namespace tf::db {
namespace {

constexpr std::string_view kSslModes[] = {
    "disable", "allow", "prefer", "require", "verify-ca", "verify-full"};
constexpr std::string_view kSessionAttrs[] = {
    "any", "read-write", "read-only", "primary", "standby", "prefer-standby"};
// The pool's keys: counts (with their least value), then spans (true: must
// be more than 0, as a health check period of 0 would never pause).
constexpr std::tuple<std::string_view, int PoolSettings::*, int> kCounts[] = {
    {"pool_max_conns", &PoolSettings::max_conns, 1},
    {"pool_min_conns", &PoolSettings::min_conns, 0},
    {"pool_min_idle_conns", &PoolSettings::min_idle_conns, 0}};
constexpr std::tuple<std::string_view, std::chrono::nanoseconds PoolSettings::*,
                     bool>
    kSpans[] = {
        {"pool_max_conn_lifetime", &PoolSettings::max_conn_lifetime, false},
        {"pool_max_conn_lifetime_jitter",
         &PoolSettings::max_conn_lifetime_jitter, false},
        {"pool_max_conn_idle_time", &PoolSettings::max_conn_idle_time, false},
        {"pool_health_check_period", &PoolSettings::health_check_period, true}};
// Keys of another client's statement cache: accepted so that strings written
// for it work here, and otherwise without meaning.
constexpr std::string_view kIgnoredKeys[] = {"statement_cache_capacity",
                                             "description_cache_capacity",
                                             "default_query_exec_mode"};
// Settings that belong to the connection even where the client library is
// too old to know them; such a library does not get them (see Params).
constexpr std::string_view kOwnKeys[] = {"servicefile", "sslnegotiation"};

template <std::size_t N>
bool OneOf(const std::string_view (&names)[N], std::string_view s) {
  return std::find(std::begin(names), std::end(names), s) != std::end(names);
}

bool IsPoolKey(std::string_view key) {
  return std::any_of(std::begin(kCounts), std::end(kCounts),
                     [&](const auto& c) { return std::get<0>(c) == key; }) ||
         std::any_of(std::begin(kSpans), std::end(kSpans),
                     [&](const auto& s) { return std::get<0>(s) == key; });
}

std::optional<int> ParseInt(std::string_view s) {
  int value = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, value);
  if (s.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// The environment variable of each setting: the client library's own list,
// and the variables of the settings it lacks or names no variable for.
// PGTZ, PGDATESTYLE and PGGEQO stand for no setting: the library sends them
// to the server as they are when it connects (PGTZ="" and PGGEQO="" make
// the server refuse the connection), and they are listed so that an empty
// one is cleared like the others. "sysconfdir" is our name for the
// directory of the system's service file.
const std::map<std::string, std::string, std::less<>>& EnvVars() {
  static const std::map<std::string, std::string, std::less<>> vars = [] {
    std::map<std::string, std::string, std::less<>> out;
    for (const ClientOption& o : ClientOptions()) {
      if (!o.envvar.empty()) out.emplace(o.keyword, o.envvar);
    }
    for (const auto& [key, var] : {std::pair{"sslpassword", "PGSSLPASSWORD"},
                                   {"sslnegotiation", "PGSSLNEGOTIATION"},
                                   {"servicefile", "PGSERVICEFILE"},
                                   {"timezone", "PGTZ"},
                                   {"datestyle", "PGDATESTYLE"},
                                   {"geqo", "PGGEQO"},
                                   {"sysconfdir", "PGSYSCONFDIR"}}) {
      out.emplace(key, var);
    }
    return out;
  }();
  return vars;
}

// Where a setting's value came from.
enum class Layer { kEnv, kService, kString };

struct Setting {
  std::string value;
  Layer layer;
  std::string from;  // for reasons: ` (from PGPORT)`, "" for the string
};

// Settings by key, each from the highest layer that gives it a value.
using Settings = std::map<std::string, Setting, std::less<>>;

// `text`, part of the value of `s`, quoted for a reason.
std::string Shown(std::string_view conninfo, const Setting& s,
                  std::string_view text) {
  return s.layer == Layer::kString ? QuoteShown(conninfo, text) : Quote(text);
}

// The settings that the pool keys in `raw` (key to value as written) give.
Result<PoolSettings> ReadPoolKeys(
    const std::map<std::string, std::string, std::less<>>& raw,
    std::string_view conninfo) {
  PoolSettings pool;
  const unsigned processors = std::thread::hardware_concurrency();
  pool.max_conns = std::max(4, static_cast<int>(std::min(processors, 1024u)));
  auto invalid = [&](std::string_view key, std::string_view why) {
    return Fail(fmt::format("invalid {} {}: {}", key,
                            QuoteShown(conninfo, raw.find(key)->second), why));
  };
  for (const auto& [key, field, min] : kCounts) {
    if (!raw.contains(key)) continue;
    const std::optional<int> n = ParseInt(raw.find(key)->second);
    if (!n) return invalid(key, "not a whole number");
    if (*n < min) return invalid(key, fmt::format("must be {} or more", min));
    pool.*field = *n;
  }
  for (const auto& [key, field, positive] : kSpans) {
    if (!raw.contains(key)) continue;
    Result<std::chrono::nanoseconds> span =
        ParseDuration(raw.find(key)->second);
    if (!span) return invalid(key, span.error().message);
    if (positive && span->count() <= 0) {
      return invalid(key, "must be more than 0");
    }
    if (span->count() < 0) return invalid(key, "must not be negative");
    pool.*field = *span;
  }
  return pool;
}

// The section [name] of the service file `path`, key to value (the first
// line of a key counts); nullopt when the file has no such section. Read by
// the client library's rules: `key=value` lines with nothing trimmed around
// "=", keywords of the library only, no nested `service`. Errors quote the
// file as `shown_path`.
Result<std::optional<std::map<std::string, std::string>>> ReadServiceSection(
    const std::string& path, std::string_view name,
    std::string_view shown_path) {
  std::expected<std::string, ReadError> text = ReadWholeFile(path);
  if (!text) {
    return Fail(fmt::format("cannot read service file {}: {}", shown_path,
                            ErrnoText(text.error().err)));
  }
  std::map<std::string, std::string> entry;
  bool in_section = false;
  std::string_view rest = *text;
  for (int line_number = 1; !rest.empty(); ++line_number) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
    while (!line.empty() && IsAsciiSpace(line.front())) line.remove_prefix(1);
    while (!line.empty() && IsAsciiSpace(line.back())) line.remove_suffix(1);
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
                              shown_path, line_number));
    }
    if (eq == std::string_view::npos || FindClientOption(key) == nullptr) {
      return Fail(fmt::format("syntax error in service file {}, line {}",
                              shown_path, line_number));
    }
    entry.emplace(key, line.substr(eq + 1));
  }
  if (!in_section) return std::nullopt;
  return entry;
}

// The settings as the environment, the service entry and then the string
// (`given`) give them; a value set to "" counts as unset in every layer.
// The service entry is looked for the way the client library will look for
// it when it connects: in the service file the settings name (else
// ~/.pg_service.conf when it exists), then in SYSCONFDIR/pg_service.conf.
Result<Settings> Layered(std::string_view conninfo,
                         const std::map<std::string, std::string>& given,
                         const ConnEnv& env) {
  Settings out;
  for (const auto& [key, var] : EnvVars()) {
    auto it = env.vars.find(var);
    if (it != env.vars.end() && !it->second.empty()) {
      out[key] = {it->second, Layer::kEnv, fmt::format(" (from {})", var)};
    }
  }
  for (const auto& [key, value] : given) {
    if (!value.empty()) out[key] = {value, Layer::kString, ""};
  }
  const auto service = out.find("service");
  if (service == out.end()) return out;
  const std::string shown_name =
      Shown(conninfo, service->second, service->second.value);
  std::vector<std::pair<std::string, std::string>> files;  // path, shown
  const std::string home_file = env.home_dir + "/.pg_service.conf";
  struct stat st {};
  if (auto file = out.find("servicefile"); file != out.end()) {
    files.emplace_back(file->second.value,
                       Shown(conninfo, file->second, file->second.value));
  } else if (!env.home_dir.empty() && ::stat(home_file.c_str(), &st) == 0) {
    files.emplace_back(home_file, Quote(home_file));
  }
  auto sys_dir = out.find("sysconfdir");
  const std::string sys_file =
      (sys_dir == out.end() ? env.sys_conf_dir : sys_dir->second.value) +
      "/pg_service.conf";
  if (::stat(sys_file.c_str(), &st) == 0) {
    files.emplace_back(sys_file, Quote(sys_file));
  }
  for (const auto& [path, shown_path] : files) {
    auto entry = ReadServiceSection(path, service->second.value, shown_path);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) continue;
    const std::string from = fmt::format(" (from service {})", shown_name);
    for (const auto& [key, value] : **entry) {
      auto it = out.find(key);
      if (!value.empty() &&
          (it == out.end() || it->second.layer == Layer::kEnv)) {
        out[key] = {value, Layer::kService, from};
      }
    }
    return out;
  }
  return Fail(fmt::format("service {} not found", shown_name));
}

// The part of `value` that is wrong, for the settings the client library
// checks only once it connects; nullopt when it is right.
std::optional<std::string_view> Flaw(std::string_view key,
                                     std::string_view value) {
  if (key == "port") {
    for (;;) {
      const std::size_t comma = value.find(',');
      const std::string_view entry = value.substr(0, comma);
      const std::optional<int> number = ParseInt(entry);
      if (!entry.empty() && (!number || *number < 1 || *number > 65535)) {
        return entry;
      }
      if (comma == std::string_view::npos) return std::nullopt;
      value.remove_prefix(comma + 1);
    }
  }
  const bool right = key == "connect_timeout" ? ParseInt(value).has_value()
                     : key == "sslmode"       ? OneOf(kSslModes, value)
                                              : OneOf(kSessionAttrs, value);
  return right ? std::nullopt : std::optional(value);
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

// The checks the client library makes only once it connects, or never.
Status CheckValues(std::string_view conninfo, const Settings& settings) {
  for (std::string_view key :
       {"port", "connect_timeout", "sslmode", "target_session_attrs"}) {
    const auto it = settings.find(key);
    if (it == settings.end()) continue;
    if (std::optional<std::string_view> bad = Flaw(key, it->second.value)) {
      return Fail(fmt::format("invalid {} {}{}", key,
                              Shown(conninfo, it->second, *bad),
                              it->second.from));
    }
  }
  for (std::string_view key : {"sslcert", "sslkey", "sslrootcert"}) {
    const auto it = settings.find(key);
    if (it == settings.end()) continue;
    const std::string& file = it->second.value;
    // A key written as "engine:name" lives in an OpenSSL engine, not a file.
    if (key == "sslkey" && file.find(':') != std::string::npos) continue;
    if (Status st = CheckReadable(file); !st) {
      return Fail(fmt::format("cannot read {} {}{}: {}", key,
                              Shown(conninfo, it->second, file),
                              it->second.from, st.error().message));
    }
  }
  return {};
}

// `s` escaped with a backslash before each backslash and each of `special`.
std::string Escaped(std::string_view s, bool (*special)(char)) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || special(c)) out += '\\';
    out += c;
  }
  return out;
}

// What goes to the client library: the string's own settings, then what we
// decide in its place.
std::map<std::string, std::string> Params(const Settings& settings,
                                          const ConnPairs& runtime,
                                          const ConnEnv& env) {
  auto find = [&](std::string_view key) -> const Setting* {
    const auto it = settings.find(key);
    return it == settings.end() ? nullptr : &it->second;
  };
  // Set, but to "": the client library would take the empty text for a
  // value, where we read it as unset.
  auto env_set_empty = [&](std::string_view key) {
    const auto var = env.vars.find(EnvVars().find(key)->second);
    return !find(key) && var != env.vars.end() && var->second.empty();
  };
  // A client library that cannot be told which service file to read looks
  // in PGSERVICEFILE (taking "" for a name), the home and the system file.
  // When the file is named in the string, or PGSERVICEFILE is empty, the
  // entry found goes in key by key instead, below the string's keys.
  const Setting* file = find("servicefile");
  const bool expand =
      find("service") && !FindClientOption("servicefile") &&
      ((file && file->layer == Layer::kString) || env_set_empty("servicefile"));
  std::map<std::string, std::string> out;
  for (const auto& [key, s] : settings) {
    if (expand ? s.layer == Layer::kService ||
                     (s.layer == Layer::kString && key != "service")
               : s.layer == Layer::kString) {
      if (FindClientOption(key)) out[key] = s.value;
    }
  }
  // libpq waits forever to connect when told nothing, or 0.
  const Setting* timeout = find("connect_timeout");
  const int seconds = timeout ? ParseInt(timeout->value).value_or(0) : 0;
  out["connect_timeout"] = seconds > 0 ? std::to_string(seconds) : "120";
  if (!find("host") && !find("hostaddr")) out["host"] = env.default_host;
  // Our texts are UTF-8 whatever PGCLIENTENCODING says; only the string or
  // its service entry may choose another encoding.
  if (const Setting* s = find("client_encoding");
      !s || s->layer == Layer::kEnv) {
    out["client_encoding"] = "UTF8";
  }
  for (std::string_view key : {"sslmode", "sslsni", "target_session_attrs"}) {
    const ClientOption* option = FindClientOption(key);
    if (option && option->compiled && env_set_empty(key)) {
      out[std::string(key)] = *option->compiled;
    }
  }
  // This variable is ours to pass on: the client library does not read it.
  if (const Setting* s = find("sslpassword"); s && s->layer == Layer::kEnv) {
    out["sslpassword"] = s->value;
  }
  if (!runtime.empty()) {
    // The server splits `options` at white space that is not escaped.
    std::string options = find("options") ? find("options")->value : "";
    for (const auto& [key, value] : runtime) {
      options +=
          fmt::format("{}-c {}={}", options.empty() ? "" : " ",
                      Escaped(key, IsAsciiSpace), Escaped(value, IsAsciiSpace));
    }
    out["options"] = std::move(options);
  }
  return out;
}

}  // namespace

ConnEnv ProcessConnEnv() {
  ConnEnv env;
  for (const auto& [key, var] : EnvVars()) {
    if (const char* v = std::getenv(var.c_str())) env.vars.emplace(var, v);
  }
  // The account's home as the password database has it, as the client
  // library looks it up (HOME is not consulted). Start-up is
  // single-threaded, so the static result of getpwuid is safe to read.
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) {
    env.home_dir = pw->pw_dir;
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
  for (const auto& [key, var] : EnvVars()) {
    const char* v = std::getenv(var.c_str());
    if (v != nullptr && *v == '\0') ::unsetenv(var.c_str());
  }
}

Result<ConnSettings> ParseConnString(std::string_view conninfo,
                                     const ConnEnv& env) {
  auto fail = [&](std::string_view reason) {
    return Fail(
        fmt::format("cannot parse `{}`: {}", MaskPassword(conninfo), reason));
  };
  Result<ConnPairs> pairs = SplitConnString(conninfo);
  if (!pairs) return fail(pairs.error().message);

  // The pairs sorted by who reads them. The client library gets its own in
  // keyword/value form; run-time parameters count once, where last written.
  std::string client;
  std::map<std::string, std::string, std::less<>> pool, own;
  ConnPairs runtime;
  for (auto& [key, value] : *pairs) {
    if (IsPoolKey(key)) {
      pool[key] = std::move(value);
    } else if (OneOf(kIgnoredKeys, key)) {
      continue;
    } else if (ClientAccepts(key)) {
      client += fmt::format("{}='{}' ", key,
                            Escaped(value, [](char c) { return c == '\''; }));
    } else if (OneOf(kOwnKeys, key)) {
      own[key] = std::move(value);
    } else {
      std::erase_if(runtime, [&](const auto& kv) { return kv.first == key; });
      runtime.emplace_back(std::move(key), std::move(value));
    }
  }
  std::optional<std::map<std::string, std::string>> given = ClientParse(client);
  if (!given) return fail("the client library cannot read it");
  given->merge(own);

  ConnSettings out;
  Result<PoolSettings> pool_settings = ReadPoolKeys(pool, conninfo);
  if (!pool_settings) return fail(pool_settings.error().message);
  out.pool = *pool_settings;
  Result<Settings> settings = Layered(conninfo, *given, env);
  if (!settings) return fail(settings.error().message);
  if (Status st = CheckValues(conninfo, *settings); !st) {
    return fail(st.error().message);
  }
  out.params = Params(*settings, runtime, env);
  return out;
}

}  // namespace tf::db

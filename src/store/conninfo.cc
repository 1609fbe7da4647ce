#include "store/conninfo.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <set>

#include "store/client_options.h"
#include "store/conn_split.h"
#include "store/mask.h"
#include "store/service_file.h"
#include "util/ascii.h"
#include "util/io.h"
#include "util/quote.h"

namespace tf::store {
namespace {

constexpr std::string_view kDefaultConnectTimeout = "120";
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

// Settings that belong to the connection even where the client library is
// too old to know them; such a library does not get them (see Params).
constexpr std::array<std::string_view, 2> kOwnKeys = {"servicefile",
                                                      "sslnegotiation"};

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// A variable of the environment and the setting it stands in for.
struct EnvVar {
  std::string key;
  std::string var;
};

// The client library's own list, and the variables of the settings it lacks
// or names no variable for. PGTZ, PGDATESTYLE and PGGEQO stand for no
// setting: the library sends them to the server as they are when it
// connects (PGTZ="" and PGGEQO="" make the server refuse the connection),
// and they are listed so that an empty one is cleared like the others.
const std::vector<EnvVar>& EnvVars() {
  static const std::vector<EnvVar> vars = [] {
    std::vector<EnvVar> out;
    for (const ClientOption& o : ClientOptions()) {
      if (!o.envvar.empty()) out.push_back({o.keyword, o.envvar});
    }
    for (const EnvVar& own :
         {EnvVar{"sslpassword", "PGSSLPASSWORD"},
          EnvVar{"sslnegotiation", "PGSSLNEGOTIATION"},
          EnvVar{"servicefile", "PGSERVICEFILE"}, EnvVar{"timezone", "PGTZ"},
          EnvVar{"datestyle", "PGDATESTYLE"}, EnvVar{"geqo", "PGGEQO"}}) {
      if (std::none_of(out.begin(), out.end(),
                       [&](const EnvVar& e) { return e.key == own.key; })) {
        out.push_back(own);
      }
    }
    return out;
  }();
  return vars;
}

std::optional<int> ParseInt(std::string_view s) {
  int value = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, value);
  if (s.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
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

// Escapes for the server's splitting of `options` at unescaped white space.
void AppendOptionWord(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\\' || IsAsciiSpace(c)) out += '\\';
    out += c;
  }
}

// The string's pairs, sorted by who reads them.
struct Sorted {
  std::vector<bool> to_client;  // a flag a pair: the client library's
  std::map<std::string, std::string> own;  // kOwnKeys the library lacks
  std::map<std::string, std::string, std::less<>> pool;
  ConnPairs runtime;  // each key once, where it was last written
  // Keys whose value (the one that counts: the last) lies in a masked part.
  std::set<std::string, std::less<>> hidden;
};

Sorted Sort(SplitString& split) {
  Sorted out;
  for (WrittenPair& pair : split.pairs) {
    if (pair.hidden) {
      out.hidden.insert(pair.key);
    } else {
      out.hidden.erase(pair.key);
    }
    const bool pool = IsPoolKey(pair.key);
    const bool ignored = OneOf(kIgnoredKeys, pair.key);
    const bool to_client = !pool && !ignored && ClientAccepts(pair.key);
    out.to_client.push_back(to_client);
    if (to_client || ignored) continue;
    if (pool) {
      out.pool[pair.key] = std::move(pair.value);
    } else if (OneOf(kOwnKeys, pair.key)) {
      out.own[pair.key] = std::move(pair.value);
    } else {
      std::erase_if(out.runtime,
                    [&](const auto& kv) { return kv.first == pair.key; });
      out.runtime.emplace_back(std::move(pair.key), std::move(pair.value));
    }
  }
  return out;
}

// The settings as the layers below the string give them.
class Layers {
 public:
  Layers(const std::map<std::string, std::string>& given, const ConnEnv& env)
      : given_(given), env_(env) {}

  // `shown_name` is the service's name as reasons quote it.
  void SetService(ServiceEntry entry, std::string shown_name) {
    service_ = std::move(entry);
    shown_service_name_ = std::move(shown_name);
  }
  const std::optional<ServiceEntry>& service() const { return service_; }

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
    for (const EnvVar& e : EnvVars()) {
      if (e.key == key) return e.var;
    }
    return {};
  }

  const std::map<std::string, std::string>& given_;
  const ConnEnv& env_;
  std::optional<ServiceEntry> service_;
  std::string shown_service_name_;
};

// `text`, part of the value `v` of `key`, quoted for a reason: masked when
// it came from a masked part of the string.
std::string Shown(const std::set<std::string, std::less<>>& hidden,
                  std::string_view key, const Layers::Value& v,
                  std::string_view text) {
  return Quote(v.source.empty() && hidden.contains(key) ? kMask : text);
}

// Where a value came from, for a reason, unless it is the string itself.
std::string From(const Layers::Value& v) {
  return v.source.empty() ? "" : fmt::format(" (from {})", v.source);
}

// Finds the service that the settings name, if any, and layers it in.
Status ApplyService(Layers& layers,
                    const std::set<std::string, std::less<>>& hidden,
                    const ConnEnv& env) {
  std::optional<Layers::Value> service = layers.Effective("service");
  if (!service) return {};
  ServiceSearch search;
  search.name = service->text;
  search.shown_name = Shown(hidden, "service", *service, service->text);
  search.named_file = layers.Given("servicefile");
  search.shown_named_file =
      Quote(hidden.contains("servicefile")
                ? kMask
                : std::string_view(search.named_file.value_or("")));
  search.env_file = layers.Env("PGSERVICEFILE");
  search.home_dir = env.home_dir;
  search.sys_conf_dir = layers.Env(kSysConfDirVar).value_or(env.sys_conf_dir);
  Result<ServiceEntry> entry = FindService(search);
  if (!entry) return std::unexpected(entry.error());
  layers.SetService(std::move(*entry), search.shown_name);
  return {};
}

// The part of a value that is wrong, for the values the client library
// checks only once it connects; nullopt when it is right.
using Flaw = std::optional<std::string_view> (*)(std::string_view);

std::optional<std::string_view> BadPort(std::string_view ports) {
  for (;;) {
    const std::size_t comma = ports.find(',');
    const std::string_view entry = ports.substr(0, comma);
    if (!entry.empty()) {
      const std::optional<int> number =
          std::all_of(entry.begin(), entry.end(), IsAsciiDigit)
              ? ParseInt(entry)
              : std::nullopt;
      if (!number || *number < 1 || *number > 65535) return entry;
    }
    if (comma == std::string_view::npos) return std::nullopt;
    ports.remove_prefix(comma + 1);
  }
}

std::optional<std::string_view> BadInt(std::string_view s) {
  return ParseInt(s) ? std::nullopt : std::optional(s);
}

template <const auto& kSet>
std::optional<std::string_view> NotOneOf(std::string_view s) {
  return OneOf(kSet, s) ? std::nullopt : std::optional(s);
}

// The checks the client library makes only once it connects, or never.
Status CheckValues(const Layers& layers,
                   const std::set<std::string, std::less<>>& hidden) {
  const std::pair<std::string_view, Flaw> rules[] = {
      {"port", BadPort},
      {"connect_timeout", BadInt},
      {"sslmode", NotOneOf<kSslModes>},
      {"target_session_attrs", NotOneOf<kSessionAttrs>},
  };
  for (const auto& [key, flaw] : rules) {
    const std::optional<Layers::Value> value = layers.Effective(key);
    if (!value) continue;
    if (std::optional<std::string_view> bad = flaw(value->text)) {
      return Fail(fmt::format("invalid {} {}{}", key,
                              Shown(hidden, key, *value, *bad), From(*value)));
    }
  }
  for (std::string_view key : {"sslcert", "sslkey", "sslrootcert"}) {
    std::optional<Layers::Value> file = layers.Effective(key);
    if (!file) continue;
    // A key written as "engine:name" lives in an OpenSSL engine, not a file.
    if (key == "sslkey" && file->text.find(':') != std::string::npos) continue;
    if (Status st = CheckReadable(file->text); !st) {
      return Fail(fmt::format("cannot read {} {}{}: {}", key,
                              Shown(hidden, key, *file, file->text),
                              From(*file), st.error().message));
    }
  }
  return {};
}

// What goes to the client library: the string's own settings, then what we
// decide in its place.
std::map<std::string, std::string> Params(
    const std::map<std::string, std::string>& given, const Layers& layers,
    const ConnPairs& runtime, const ConnEnv& env) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : given) {
    if (!value.empty() && FindClientOption(key) != nullptr) out[key] = value;
  }
  // libpq waits forever to connect when told nothing, or 0.
  std::optional<Layers::Value> timeout = layers.Effective("connect_timeout");
  const int seconds = timeout ? ParseInt(timeout->text).value_or(0) : 0;
  out["connect_timeout"] = seconds > 0 ? std::to_string(seconds)
                                       : std::string(kDefaultConnectTimeout);
  if (!layers.Effective("host") && !layers.Effective("hostaddr")) {
    out["host"] = env.default_host;
  }
  // Our texts are UTF-8 whatever PGCLIENTENCODING says; only the string or
  // its service entry may choose another encoding.
  if (!layers.Given("client_encoding") &&
      !layers.FromService("client_encoding")) {
    out["client_encoding"] = "UTF8";
  }
  // The client library reads these variables itself and would take "" for
  // a value; an empty variable counts as unset, so its default goes in.
  for (std::string_view key : {"sslmode", "sslsni", "target_session_attrs"}) {
    const ClientOption* option = FindClientOption(key);
    if (option != nullptr && option->compiled && layers.EnvSetEmpty(key)) {
      out[std::string(key)] = *option->compiled;
    }
  }
  // A client library that cannot be told which service file to read looks
  // in PGSERVICEFILE (taking "" for a name), the home and the system file.
  // When the file is named in the string, or PGSERVICEFILE is empty, the
  // entry found goes in key by key instead, below the string's keys.
  if (layers.service() && FindClientOption("servicefile") == nullptr &&
      (layers.Given("servicefile") || layers.EnvSetEmpty("servicefile"))) {
    out.erase("service");
    for (const auto& [key, value] : layers.service()->pairs) {
      if (!layers.Given(key) && !value.empty()) out.emplace(key, value);
    }
  }
  // This variable is ours to pass on: the client library does not read it.
  if (!layers.Given("sslpassword") && !layers.FromService("sslpassword")) {
    if (std::optional<std::string> v = layers.Env("PGSSLPASSWORD")) {
      out["sslpassword"] = *v;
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
    out["options"] = std::move(options);
  }
  return out;
}

}  // namespace

ConnEnv ProcessConnEnv() {
  ConnEnv env;
  auto read = [&](std::string_view var) {
    if (const char* v = std::getenv(std::string(var).c_str())) {
      env.vars.emplace(std::string(var), v);
    }
  };
  for (const EnvVar& e : EnvVars()) read(e.var);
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
  for (const EnvVar& e : EnvVars()) clear(e.var);
  clear(kSysConfDirVar);
}

Result<ConnPairs> SplitConnString(std::string_view conninfo) {
  Result<SplitString> split = Split(conninfo, SecretSpans(conninfo));
  if (!split) return std::unexpected(split.error());
  ConnPairs out;
  for (WrittenPair& pair : split->pairs) {
    out.emplace_back(std::move(pair.key), std::move(pair.value));
  }
  return out;
}

Result<ConnSettings> ParseConnString(std::string_view conninfo,
                                     const ConnEnv& env) {
  auto fail = [&](std::string_view reason) {
    return Fail(
        fmt::format("cannot parse `{}`: {}", MaskPassword(conninfo), reason));
  };
  Result<SplitString> split = Split(conninfo, SecretSpans(conninfo));
  if (!split) return fail(split.error().message);
  Sorted sorted = Sort(*split);

  // The client library reads its settings from the string without the
  // others; it refuses only what the split above lets through by mistake.
  std::optional<std::map<std::string, std::string>> given =
      ClientParse(Rejoin(conninfo, *split, sorted.to_client));
  if (!given) return fail("the client library cannot read it");
  given->merge(sorted.own);

  ConnSettings out;
  Result<PoolSettings> pool = ParsePoolKeys(sorted.pool, sorted.hidden);
  if (!pool) return fail(pool.error().message);
  out.pool = *pool;

  Layers layers(*given, env);
  if (Status st = ApplyService(layers, sorted.hidden, env); !st) {
    return fail(st.error().message);
  }
  if (Status st = CheckValues(layers, sorted.hidden); !st) {
    return fail(st.error().message);
  }
  out.params = Params(*given, layers, sorted.runtime, env);
  return out;
}

}  // namespace tf::store

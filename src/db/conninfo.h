#pragma once

// Reading of a PostgreSQL connection string for the pool: the two standard
// forms (parsed by the client library, which the pool's own keys and the
// run-time parameters are taken out for first), the environment defaults,
// and every check that can be made without connecting. Pure apart from
// reading the service file and probing the certificate files the settings
// name.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace tf::db {

// What the connection settings read from outside the string.
struct ConnEnv {
  // Environment variables as found; a variable set to "" is present here
  // but counts as unset. The variables are those the client library names
  // for its settings, those of the settings it lacks (PGSSLPASSWORD,
  // PGSSLNEGOTIATION, PGSERVICEFILE), the server settings the library
  // sends itself (PGTZ, PGDATESTYLE, PGGEQO) and PGSYSCONFDIR.
  std::map<std::string, std::string, std::less<>> vars;
  std::string home_dir;      // of the account running the service
  std::string default_host;  // first existing socket directory, or localhost
  std::string sys_conf_dir = "/etc/postgresql-common";  // system service file
};

// The process's environment, home directory and default host.
ConnEnv ProcessConnEnv();

// Removes from the process environment every variable that ConnEnv reads
// and that is set to the empty text. We read such a variable as unset, but
// the client library reads several of them itself when it connects and
// would take "" for a value (PGSERVICE="" names a service that does not
// exist, PGTZ="" an invalid time zone). Changes the environment, so it is
// for start-up, while the process is single-threaded.
void ClearEmptyConnVars();

// Keyword/value pairs in the order they were written, URL parts already
// translated to keywords and percent-decoded.
using ConnPairs = std::vector<std::pair<std::string, std::string>>;

// Splits a string in URL form ("postgres://" or "postgresql://") or
// keyword/value form; "" gives no pairs. The values of a URL's user info,
// hosts, ports and database name are the client library's own reading. The
// error is the bare reason, e.g. `missing "=" after "host"`, quoting text
// of the string only where MaskPassword shows it (else as "xxxxx").
[[nodiscard]] Result<ConnPairs> SplitConnString(std::string_view conninfo);

// The string with every password (URL user info, and the values of the keys
// that the client library keeps secret, password and sslpassword, in either
// form) replaced by "xxxxx". Works on
// strings that do not parse, too, wherever parsing stops: in URL form the
// user info is taken to run to the last "@"; in keyword/value form every
// `password = value` is found, also after a syntax error or inside the
// quotes of another value, and words without "=" right after an unquoted
// password are masked with it. Key names are matched ignoring case. When
// unsure it masks more, never less.
std::string MaskPassword(std::string_view conninfo);

// `text`, taken from `conninfo`, quoted for a reason: as it is where the
// masked string shows it as a whole word, else "xxxxx". A reason thus never
// shows what MaskPassword hides.
std::string QuoteShown(std::string_view conninfo, std::string_view text);

// The pool's own settings, taken out of the connection string.
struct PoolSettings {
  int max_conns = 4;  // ParseConnString fills in max(4, processors)
  int min_conns = 0;
  int min_idle_conns = 0;
  std::chrono::nanoseconds max_conn_lifetime = std::chrono::hours(1);
  std::chrono::nanoseconds max_conn_lifetime_jitter{0};
  std::chrono::nanoseconds max_conn_idle_time = std::chrono::minutes(30);
  std::chrono::nanoseconds health_check_period = std::chrono::minutes(1);

  friend bool operator==(const PoolSettings&, const PoolSettings&) = default;
};

// The outcome of reading a connection string.
struct ConnSettings {
  // Keyword/value pairs for the client library: the string's keys it knows,
  // plus what the pool decides itself (connect_timeout, default host,
  // client_encoding, run-time parameters folded into `options`, defaults
  // standing in for empty environment variables).
  std::map<std::string, std::string> params;
  PoolSettings pool;
};

// Reads `conninfo` against `env`: settings come from the built-in defaults,
// then the environment, then the service entry, then the string. Keys that
// are neither the pool's nor the client's become `-c name=value` in
// `options`. client_encoding is UTF8 unless the string or its service entry
// sets it (PGCLIENTENCODING does not count). pool_max_conns defaults to the
// larger of 4 and the number of processors. Fails with
// "cannot parse `MASKED`: REASON" when the string does not parse or a
// checked value (port, connect_timeout, sslmode, target_session_attrs, pool
// keys, service entry, named certificate files) is wrong, e.g.
// `invalid pool_max_conns "0": must be 1 or more`, `invalid port "abc" (from
// PGPORT)`.
[[nodiscard]] Result<ConnSettings> ParseConnString(std::string_view conninfo,
                                                   const ConnEnv& env);

}  // namespace tf::db

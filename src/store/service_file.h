#pragma once

// The service file: named sections of connection settings that a string
// refers to with `service=NAME`. The client library reads it itself when it
// connects, but says nothing of it before; the pool checks the entry at
// creation and, where the library cannot be told which file to read, passes
// the entry's settings on itself.

#include <optional>
#include <string>

#include "store/conninfo.h"
#include "util/error.h"

namespace tf::store {

// What FindService looks for, where, and how its reasons quote them.
struct ServiceSearch {
  std::string name;
  std::string shown_name;
  // The file the settings name (servicefile or PGSERVICEFILE), if any.
  std::optional<std::string> file;
  std::string shown_file;
  std::string home_dir;      // "" when unknown
  std::string sys_conf_dir;  // PGSYSCONFDIR or the built-in one
};

// The key=value lines of section [name] in file order (the first of a key
// counts), found the way the client library will find it when it connects:
// in the named file (else ~/.pg_service.conf when it exists), then in
// SYS_CONF_DIR/pg_service.conf. Read by the library's rules: nothing
// trimmed around "=", keywords of the library only, no nested `service`.
// Errors, e.g.: `service "x" not found`, `cannot read service file "f": No
// such file or directory`, `syntax error in service file "f", line 3`,
// `nested service in service file "f", line 3`.
[[nodiscard]] Result<ConnPairs> FindService(const ServiceSearch& search);

}  // namespace tf::store

#pragma once

// The service file: named sections of connection settings that a string
// refers to with `service=NAME`. The client library reads it itself when it
// connects, but says nothing of it before; the pool checks the entry at
// creation and, where the library cannot be told which file to read, passes
// the entry's settings on itself.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace tf::store {

struct ServiceEntry {
  std::string file;  // where it was found
  // key=value lines in file order; the first of a key counts.
  std::vector<std::pair<std::string, std::string>> pairs;
};

// What FindService looks for, where, and how its reasons name them.
struct ServiceSearch {
  std::string name;
  std::string shown_name;  // the name as reasons quote it
  // The file the string names (servicefile), and how reasons quote it.
  std::optional<std::string> named_file;
  std::string shown_named_file;
  std::optional<std::string> env_file;  // PGSERVICEFILE, when not empty
  std::string home_dir;                 // "" when unknown
  std::string sys_conf_dir;             // PGSYSCONFDIR or the built-in one
};

// The section [name], found the way the client library will find it when it
// connects: in the named file (servicefile, else PGSERVICEFILE, else
// ~/.pg_service.conf when it exists), then in SYS_CONF_DIR/pg_service.conf.
// Read by the library's rules: `key=value` lines with nothing trimmed around
// "=", keywords of the library only, no nested `service`. Errors, e.g.:
// `service "x" not found`, `cannot read service file "f": No such file or
// directory`, `syntax error in service file "f", line 3`, `nested service
// in service file "f", line 3`.
[[nodiscard]] Result<ServiceEntry> FindService(const ServiceSearch& search);

}  // namespace tf::store

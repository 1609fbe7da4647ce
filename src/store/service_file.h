#pragma once

// The service file: named sections of connection settings that a string
// refers to with `service=NAME`. The client library reads it itself when it
// connects, but says nothing of it before; the pool checks the entry at
// creation and, where the library cannot be told which file to read, passes
// the entry's settings on itself.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tf::store {

// The section [name] of the service file `path`, key to value (the first
// line of a key counts); nullopt when the file has no such section. Read by
// the client library's rules: `key=value` lines with nothing trimmed around
// "=", keywords of the library only, no nested `service`. Errors quote the
// file as `shown_path`, e.g. `cannot read service file "f": No such file or
// directory`, `syntax error in service file "f", line 3`, `nested service in
// service file "f", line 3`.
[[nodiscard]] Result<std::optional<std::map<std::string, std::string>>>
ReadServiceSection(const std::string& path, std::string_view name,
                   std::string_view shown_path);

}  // namespace tf::store

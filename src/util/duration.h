#pragma once

#include <chrono>
#include <string_view>

#include "util/error.h"

namespace tf {

// A span written as one or more number+unit pairs ("90s", "1h30m", "1.5m",
// "500ms"; units ns, us, µs, ms, s, m, h), with an optional sign, or "0".
// Errors: "not a duration", "missing unit", `unknown unit "d"`, "out of
// range".
[[nodiscard]] Result<std::chrono::nanoseconds> ParseDuration(
    std::string_view text);

}  // namespace tf

#pragma once

#include "util/error.h"

namespace tf {

// Keeps the process's memory, which holds the upstreams' secrets, the
// database password and the keys, out of core dumps: no core file at all
// (RLIMIT_CORE 0) and not dumpable (PR_SET_DUMPABLE 0, which also keeps
// other accounts' debuggers out; root still reads /proc/PID/status). Fails
// with the system's reason.
[[nodiscard]] Status KeepSecretsOutOfCores();

}  // namespace tf

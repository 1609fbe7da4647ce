/*
 * Works on the calling process in two steps, the core size limit first and the dumpable mark
 * second; a failure of the first leaves the second undone.
 */
#include "app/core_dumps.h"

#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>

#include "util/io.h"

namespace tf {

Status KeepSecretsOutOfCores() {
  const rlimit none{0, 0};
  // The hard limit is 0 as well, so an unprivileged process cannot raise it again.
  if (setrlimit(RLIMIT_CORE, &none) != 0) {
    return Fail(
        fmt::format("cannot turn core dumps off: {}", ErrnoText(errno)));
  }
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return Fail(fmt::format("cannot mark the process not dumpable: {}",
                            ErrnoText(errno)));
  }
  return {};
}

}  // namespace tf

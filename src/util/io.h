#pragma once

// Whole reads and writes over file descriptors, finishing what the kernel
// cuts short and retrying what a signal interrupts.

#include <string>
#include <string_view>

#include "util/error.h"

namespace tf {

// Writes all of `bytes` to `fd` in as few write(2) calls as the kernel
// allows. False when a write fails (other than by EINTR) or writes nothing;
// what was written by then stays written.
bool WriteAll(int fd, std::string_view bytes);

// Why a file could not be read: the step that failed and the errno value.
struct ReadError {
  bool opening;  // open(2) failed; else read(2)
  int err;
};

// The whole content of the file at `path`.
[[nodiscard]] std::expected<std::string, ReadError> ReadWholeFile(
    const std::string& path);

// The system's text for an errno value ("No such file or directory").
std::string ErrnoText(int err);

}  // namespace tf

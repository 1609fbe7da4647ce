#pragma once

#include "util/error.h"

namespace tf::store {

class Pool;

// Runs `SELECT 1` through `pool`: success, or the pool's error text (a
// connect or statement error, which never quotes a password). Blocks for as
// long as the pool and the database take.
[[nodiscard]] Status Ping(Pool& pool);

}  // namespace tf::store

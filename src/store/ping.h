#pragma once

#include "util/error.h"

namespace tf::db {
class Pool;
}  // namespace tf::db

namespace tf::store {

// Runs `SELECT 1` through `pool`: success, or the pool's error text (a
// connect or statement error, which never quotes a password). Blocks for as
// long as the pool and the database take.
[[nodiscard]] Status Ping(db::Pool& pool);

}  // namespace tf::store

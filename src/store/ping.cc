/*
 * Probes the database with one trivial query, ignoring the rows it returns.
 */
#include "store/ping.h"

#include <expected>

#include "db/pool.h"

namespace tf::store {

Status Ping(db::Pool& pool) {
  db::DbResult<db::Rows> result = pool.Exec("SELECT 1");
  // Only the message is carried over.
  if (!result) return std::unexpected(Error{result.error().message});
  return {};
}

}  // namespace tf::store

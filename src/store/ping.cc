#include "store/ping.h"

#include <expected>

#include "store/pool.h"

namespace tf::store {

Status Ping(Pool& pool) {
  DbResult<Rows> result = pool.Exec("SELECT 1");
  if (!result) return std::unexpected(Error{result.error().message});
  return {};
}

}  // namespace tf::store

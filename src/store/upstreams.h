#pragma once

#include <string_view>

#include "store/pool.h"
#include "util/error.h"

namespace tf::store {

// Removes the upstream registered as `name` together with every cached
// answer stored under that name (`requestlog` and `ticketlog`), all in one
// transaction. Gives false, deleting nothing, when no upstream has that name;
// fails with the database's error, deleting nothing.
[[nodiscard]] Result<bool> DeleteUpstream(Pool& pool, std::string_view name);

}  // namespace tf::store

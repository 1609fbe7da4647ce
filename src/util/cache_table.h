#pragma once

#include <cstddef>

namespace tf {

// The two tables of cached upstream answers: ticket lists (requestlog) and
// tickets' details (ticketlog). The store names them in its statements and
// the metrics count lookups in them; the values index the metrics' labels.
enum class CacheTable : std::size_t { kRequestLog, kTicketLog };

}  // namespace tf

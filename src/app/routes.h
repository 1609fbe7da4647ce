#pragma once

#include <memory>

#include "http/router.h"
#include "store/config.h"

namespace tf {

// The route table: every route under /v1, each bound to `cfg`, which must
// outlive the router, then GET /livez and GET /readyz (the latter checks
// cfg's pool).
http::Router BuildRouter(std::shared_ptr<const Config> cfg);

}  // namespace tf

#pragma once

#include <memory>

#include "http/router.h"
#include "store/config.h"

namespace tf {

// The route table: every route under /v1, each bound to `cfg`, which must
// outlive the router, then GET /livez, GET /readyz (the latter checks cfg's
// pool) and GET /metrics (the process's registry, metrics::Default()).
http::Router BuildRouter(std::shared_ptr<const Config> cfg);

// Whether the server may run `request`'s handler on its socket thread: the
// feed route, whose handler never blocks there (a kept document is served
// once a shared probe has answered; other work is handed to the workers).
bool RunsInline(const http::Request& request);

}  // namespace tf

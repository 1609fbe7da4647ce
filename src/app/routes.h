#pragma once

#include <memory>

#include "http/router.h"
#include "service/config.h"

namespace tf {

// The route table: every route under /v1, each bound to `cfg`, which must
// outlive the router, then GET /livez, GET /readyz (the latter asks cfg's
// readiness check) and GET /metrics (the process's registry,
// metrics::Default()). Only the feed route runs on the socket thread: its
// handler never blocks there (a kept document is served once a shared probe
// has answered; other work is handed to the workers).
http::Router BuildRouter(std::shared_ptr<const Config> cfg);

}  // namespace tf

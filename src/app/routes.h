#pragma once

#include <memory>

#include "http/router.h"
#include "service/config.h"

namespace tf {

// The route table: every route under /v1, each bound to `cfg`, which must
// outlive the router, then GET /livez, GET /readyz (the latter asks cfg's
// readiness check) and GET /metrics (the process's registry,
// metrics::Default()). Each route is behind the check of its access class
// under cfg->access (service::Guarded): the feed route is of the feed class,
// /livez and /readyz are open, every other route is the operator's. The feed
// route, /livez, /readyz and /metrics run on the socket thread: their
// handlers never block there (a kept document is served once a shared probe
// has answered, other feed work is handed to the workers; /readyz defers its
// reply until its check lands), and neither do their checks.
http::Router BuildRouter(std::shared_ptr<const Config> cfg);

}  // namespace tf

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
// /livez and /readyz are open, every other route is the operator's. Only the
// feed route runs on the socket thread: its handler never blocks there (a
// kept document is served once a shared probe has answered; other work is
// handed to the workers), and neither does its check.
http::Router BuildRouter(std::shared_ptr<const Config> cfg);

}  // namespace tf

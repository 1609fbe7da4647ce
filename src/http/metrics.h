#pragma once

// GET /metrics, and the counting of every request the router serves.

#include <memory>

#include "http/message.h"
#include "http/router.h"
#include "util/metrics.h"

namespace tf::http {

// GET /metrics: `registry` written in the Prometheus text format 0.0.4, 200
// with "text/plain; version=0.0.4; charset=utf-8". `registry` must outlive
// the handler.
Handler MetricsPage(const metrics::Registry& registry);

// Serves each request through `router` and, once its handler has returned,
// counts it in ticketfeed_http_requests_total{route,method,code} and
// ticketfeed_http_request_duration_seconds{route}, which this call adds to
// `registry` (so: once per registry). `route` is the path of the route that
// took the request, or "other" when the router answered it itself (301,
// 400, 404, 405); `method` the method as sent when it is one of HTTP's
// standard methods (case-sensitive), else "other"; `code` the status the
// access log shows, 100 to 599, else "other". A handler that throws is not
// counted. `registry` must outlive the handler.
Handler WithRequestMetrics(std::shared_ptr<const Router> router,
                           metrics::Registry& registry);

}  // namespace tf::http

#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace tf::http {

// Receives one whole access line per call.
using AccessSink = std::function<void(std::string_view line)>;

// Wraps `inner` so that each request, once `inner` has returned, gets one
// Common Log Format line written to `sink` in one call: the time the request
// arrived, the user of an absolute-form target's userinfo (else "-"), the
// target as received except for secret values (RedactSecrets), the status of
// the last WriteHeader (200 if none) and the body bytes written. A handler
// that throws gets no line. `sink` must be safe to call from many threads.
Handler WithAccessLog(Handler inner, AccessSink sink);

// The target with the value of every "secret" and "key" key in its query
// replaced by "REDACTED"; everything else is kept byte for byte. Keys are
// compared after percent-decoding; pairs are split at "&" and also at ";"
// (which no valid form holds, but a rejected request must not leak its secret
// either). An empty value stays empty.
// "/v1/upstream?whmcs=a&secret=hunter2" ->
// "/v1/upstream?whmcs=a&secret=REDACTED"
// "/v1/tickets?whmcs=a&key=0123" -> "/v1/tickets?whmcs=a&key=REDACTED"
std::string RedactSecrets(std::string_view target);

// A sink that writes each line to standard output with one write(2); write
// errors are ignored.
AccessSink StdoutAccessSink();

}  // namespace tf::http

#pragma once

#include "http/message.h"

namespace tf::http {

// GET /livez: 200, "text/plain; charset=utf-8", body "ok\n". Answering at
// all is the proof of life: it touches neither the database nor upstreams.
void Livez(ResponseWriter& w, const Request& r);

}  // namespace tf::http

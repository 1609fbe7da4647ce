/*
 * Gives a fixed plain-text 200 reply, whatever the request holds.
 */
#include "http/livez.h"

namespace tf::http {

void Livez(ResponseWriter& w, const Request&) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  w.Write("ok\n");
}

}  // namespace tf::http

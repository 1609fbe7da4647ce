#pragma once

#include <chrono>
#include <memory>

#include "http/message.h"
#include "service/ports.h"

namespace tf::service {

// GET /readyz: whether the database answers. Copies share one check in
// flight; safe to call from any number of threads.
class Readiness {
 public:
  explicit Readiness(ReadinessCheck check, std::chrono::milliseconds deadline =
                                               std::chrono::seconds(2));

  // Answers as http::Livez does when `check` (SELECT 1 through the pool)
  // succeeds within the deadline. Otherwise a 503 error reply, "database is
  // not ready: " and the check's error text (a connect or statement error,
  // which never quotes a password), or "database is not ready: no answer
  // within 2s"; for a peer beyond loopback (IsLoopbackPeer), the text
  // "database is not ready" alone. Returns soon after the deadline even when
  // the check never does. Where the writer may defer (the socket thread), it
  // defers the reply and returns at once; the reply is finished there when
  // the check lands or the deadline passes, whatever the workers do.
  void operator()(http::ResponseWriter& w, const http::Request& r) const;

 private:
  struct Probe;
  std::shared_ptr<Probe> probe_;
};

}  // namespace tf::service

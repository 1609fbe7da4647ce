#pragma once

#include <chrono>
#include <memory>

#include "http/message.h"

namespace tf::db {
class Pool;
}  // namespace tf::db

namespace tf::http {

// GET /livez: 200, "text/plain; charset=utf-8", body "ok\n". Answering at
// all is the proof of life: it touches neither the database nor upstreams.
void Livez(ResponseWriter& w, const Request& r);

// GET /readyz: whether the database answers. Copies share one check in
// flight; safe to call from any number of threads.
class Readiness {
 public:
  explicit Readiness(
      std::shared_ptr<db::Pool> pool,
      std::chrono::milliseconds deadline = std::chrono::seconds(2));

  // Answers as Livez does when `SELECT 1` through the pool succeeds within
  // the deadline. Otherwise a 503 error reply, "database is not ready: " and
  // the pool's error text (a connect or statement error, which never quotes
  // a password), or "database is not ready: no answer within 2s". Returns
  // soon after the deadline even when the database never answers.
  void operator()(ResponseWriter& w, const Request& r) const;

 private:
  struct Probe;
  std::shared_ptr<Probe> probe_;
};

}  // namespace tf::http

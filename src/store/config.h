#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "util/error.h"
#include "whmcs/records.h"
#include "whmcs/server.h"

namespace tf::http {
class ResponseWriter;
struct Request;
}  // namespace tf::http

namespace tf {

namespace db {
class Pool;
}  // namespace db

namespace store {
class SecretBox;
}  // namespace store

namespace feed {
class Pipeline;
}  // namespace feed

// The one record every handler is an operation of: the shared database pool.
struct Config {
  std::shared_ptr<db::Pool> dbpool;
  // Seals upstream secrets at rest; null when no key is configured.
  std::shared_ptr<const store::SecretBox> secretbox;
  // Runs the feed requests over the pool; see http/feed_service.h.
  std::shared_ptr<feed::Pipeline> feed;

  // The upstream registered as `name`; "no rows in result set" when there is
  // none. Defined in store/.
  [[nodiscard]] Result<Server> ReadServerFromDB(std::string_view name) const;

  // The cached details of ticket `id` of `srv` while fresh. Defined in store/.
  [[nodiscard]] Result<whmcs::GetTicketResponse> GetCachedTicket(
      std::int64_t id, const Server& srv) const;

  // Handlers of GET /v1/tickets, POST and DELETE /v1/upstream. Each answers
  // its request itself. Defined in http/.
  void GetTickets(http::ResponseWriter& w, const http::Request& r) const;
  void AddUpstream(http::ResponseWriter& w, const http::Request& r) const;
  void DelUpstream(http::ResponseWriter& w, const http::Request& r) const;
};

}  // namespace tf

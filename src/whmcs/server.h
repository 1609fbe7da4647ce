#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/call_context.h"
#include "util/error.h"
#include "whmcs/records.h"

namespace tf::db {
class Pool;
}  // namespace tf::db

namespace tf::store {
class SecretBox;
}  // namespace tf::store

namespace tf::upstream {
struct HttpRequest;
}  // namespace tf::upstream

namespace tf {

// A registered WHMCS installation (one row of `upstream`).
struct Server {
  std::string Name;        // the name feed requests ask for
  std::string Backend;     // base address of the web interface (ticket links)
  std::string Endpoint;    // API address every request is posted to
  std::string Identifier;  // API identifier
  std::string Secret;      // API secret
  // The IANA zone its ticket dates are local times of; empty: UTC.
  std::string TimeZone;

  friend bool operator==(const Server&, const Server&) = default;

  // Builds the urlencoded POST of `action` with the credentials and the
  // (name, value) pairs of `args`. Fails, after an Error log line, on an odd
  // number of args or an Endpoint that does not parse as a URL.
  [[nodiscard]] Result<upstream::HttpRequest> PrepareRequest(
      std::string_view action, std::span<const std::string> args) const;

  // Asks the ticket list (limitnum 100, status "Awaiting Reply"). Fails with a
  // text fit for a reply body; logs its own failures. A deadline in `context`
  // bounds the whole call, by the time left when it starts, in place of the
  // client's own bound (60 s); a stop requested on it ends the call early,
  // failing.
  [[nodiscard]] Result<whmcs::GetTicketsResponse> GetTickets(
      const CallContext& context = {}) const;

  // Asks the details of ticket `id`, as GetTickets does.
  [[nodiscard]] Result<whmcs::GetTicketResponse> GetTicket(
      std::int64_t id, const CallContext& context = {}) const;

  // Inserts this record into `upstream`, the secret sealed by `box` when one
  // is given. Fails with "Failed to insert. Error: <database error>".
  // Defined in store/.
  [[nodiscard]] Status StoreServerInDB(db::Pool& pool,
                                       const store::SecretBox* box) const;
};

}  // namespace tf

#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "log/log.h"
#include "log/refusal.h"
#include "service/access.h"
#include "service/in_progress.h"
#include "service/ports.h"

namespace tf::http {
class ResponseWriter;
struct Request;
}  // namespace tf::http

namespace tf {

namespace service {
// The most registrations whose trial call may be in progress at once, and
// the longest value (in bytes) a registration may give.
inline constexpr std::size_t kMaxRegistrations = 8;
inline constexpr std::size_t kMaxRegistrationValue = 2048;
}  // namespace service

namespace feed {
class TicketSource;
class UpstreamTable;
}  // namespace feed

// The one record every handler is an operation of: the ports the handlers
// work through, shared by every request. None may be empty.
struct Config {
  // Runs the feed requests; app/feed_service.h wires it over the pool.
  std::shared_ptr<service::FeedRequests> feed;
  // Registers and removes upstreams.
  std::shared_ptr<feed::UpstreamTable> upstreams;
  // The WHMCS API, asked once for the ticket list of an upstream being
  // registered, to try its credentials.
  std::shared_ptr<feed::TicketSource> tickets;
  // Whether the database answers (GET /readyz).
  service::ReadinessCheck readiness;
  // Where the handlers' own log records go (the feed's are the pipeline's).
  log::Logger* log = &log::Default();
  // Who may call which route (service/access.h). With a feed key, the feed
  // handler answers an unknown name as it answers a wrong key.
  service::AccessPolicy access;
  // PUBLIC_URL: where the listings' absolute URLs start ("" for the
  // request's Host).
  std::string public_url;
  // The registrations whose trial call is in progress: beyond the cap,
  // POST /v1/upstream answers 503 at once.
  std::shared_ptr<service::InProgress> registrations =
      std::make_shared<service::InProgress>(service::kMaxRegistrations);
  // The Warn record of the 503s above, one a second at most.
  std::shared_ptr<log::RefusalLog> registrations_refused =
      std::make_shared<log::RefusalLog>(
          "Refusing registrations: too many trial calls are in progress");

  // Handlers of GET /v1/tickets, POST and DELETE /v1/upstream. Each answers
  // its request itself. Registration refuses, before any upstream call, a
  // value longer than kMaxRegistrationValue bytes, an endpoint or backend
  // that is not an absolute http or https URL, and a `timezone` the system
  // does not know or the table cannot hold (400, logged as a failed trial);
  // its trial call stops when the client goes.
  void GetTickets(http::ResponseWriter& w, const http::Request& r) const;
  void AddUpstream(http::ResponseWriter& w, const http::Request& r) const;
  // PUT /v1/upstreams: registration's form and checks for a registered
  // name (400 "Server NAME not in my database" before any trial otherwise),
  // then its row replaced by exactly what was given and its cache dropped:
  // 200 with an empty body.
  void UpdateUpstream(http::ResponseWriter& w, const http::Request& r) const;
  void DelUpstream(http::ResponseWriter& w, const http::Request& r) const;
  // GET /v1/upstreams (service::UpstreamsJson, application/json) and GET
  // /v1/opml (service::UpstreamsOpml, text/x-opml): 200 with every
  // registered upstream, or 500 with the database's error (logged).
  void ListUpstreams(http::ResponseWriter& w, const http::Request& r) const;
  void UpstreamsOpml(http::ResponseWriter& w, const http::Request& r) const;
};

}  // namespace tf

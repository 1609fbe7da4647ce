/*
 * Serves an upstream's tickets as RSS and adds or removes upstreams, driven by form fields. A
 * handler that fails answers the request itself and returns at once. Reading tickets goes from the
 * stored server to the cached list and, when that is missing, stale, undecodable or declined, to
 * the upstream, whose answer is cached and then rendered. Failures to decode, clear or store
 * cached responses are logged and do not fail the request.
 */
#include "http/handlers.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "feed/compose.h"
#include "http/form.h"
#include "http/message.h"
#include "log/log.h"
#include "store/cache.h"
#include "store/pool.h"
#include "store/upstreams.h"

namespace tf {
namespace {

constexpr std::string_view kNoName =
    "No WHMCS upstream name provided. Please provide one as a urlencoded form";

// The result refers into `response`, which must outlive it. An absent list gives the static empty
// vector, so the reference stays valid and the feed simply has no tickets.
const std::vector<whmcs::GetTicketsTicket>& TicketList(
    const whmcs::GetTicketsResponse& response) {
  static const std::vector<whmcs::GetTicketsTicket> kNone;
  return response.Tickets.Ticket ? *response.Tickets.Ticket : kNone;
}

// The request's form when it parses and names an upstream in `whmcs`;
// otherwise answers 400 itself and gives nothing.
std::optional<http::Form> FormNamingUpstream(http::ResponseWriter& w,
                                             const http::Request& r) {
  Result<http::Form> form = http::ParseForm(r);
  if (!form) {
    http::ErrorReply(w, form.error().message, 400);
    return std::nullopt;
  }
  // Get reads the first value only and gives "" for an absent key, so "whmcs=&whmcs=a" is refused
  // just like a form without the field.
  if (form->Get("whmcs").empty()) {
    http::ErrorReply(w, kNoName, 400);
    return std::nullopt;
  }
  return std::move(*form);
}

}  // namespace

namespace http {

Result<std::size_t> SendRSSResponse(
    ResponseWriter& w, const Server& srv, const Config& cfg,
    const std::vector<whmcs::GetTicketsTicket>& tickets,
    const Time& lastupdated) {
  // Composed before any header is set, while the status is still open: a failure can then become a
  // 500 reply.
  Result<std::string> document = TicketsToRSS(tickets, srv, cfg, lastupdated);
  if (!document) {
    ErrorReply(w, document.error().message, 500);
    return std::unexpected(document.error());
  }
  w.SetHeader("Content-Type", "application/rss+xml");
  w.SetHeader("Content-Length", std::to_string(document->size()));
  w.WriteHeader(200);
  return w.Write(*document);
}

}  // namespace http

void Config::GetTickets(http::ResponseWriter& w, const http::Request& r) const {
  std::optional<http::Form> form = FormNamingUpstream(w, r);
  if (!form) return;
  const std::string name = form->Get("whmcs");
  // Any non-empty value counts: "disallowcache=0" skips the cache just as "disallowcache=1" does.
  const bool nocache = !form->Get("disallowcache").empty();

  Result<Server> srv = ReadServerFromDB(name);
  if (!srv) {
    http::ErrorReply(w, fmt::format("Server {} not in my database", name), 400);
    return;
  }
  log::Debug("GetTickets handler",
             {{"whmcs", srv->Name}, {"nocache", nocache}});
  log::Info("Running callback GetTickets", {{"whmcs", name}});

  if (!nocache) {
    std::optional<store::CachedTicketList> cached =
        store::LookupTicketList(*dbpool, name, Now());
    if (cached && cached->fresh) {
      // A fresh row always has a time: a missing one reads as stale.
      log::Info("DB has cached response.",
                {{"lastupdated", *cached->lastupdated}});
      whmcs::GetTicketsResponse stored;
      // A row that does not decode counts as a miss: control drops out of this branch to the
      // upstream call below, and the row is not cleared here.
      Status decoded = whmcs::DecodeJson(cached->response, stored);
      if (decoded) {
        (void)http::SendRSSResponse(w, *srv, *this, TicketList(stored),
                                    *cached->lastupdated);
        return;
      }
      log::Error("unable to unmarshal db response",
                 {{"error", decoded.error().message}});
    } else if (cached) {
      // The stale row goes before the upstream is asked, so if that call then fails there is no
      // old list left to serve. A failed clear is only logged, and the fetch still follows.
      Result<std::int64_t> cleared = store::ClearServerResponses(
          *dbpool, name, store::CacheTable::kRequestLog);
      if (!cleared) {
        log::Error("Failed to clear cache db responses",
                   {{"error", cleared.error().message}});
      } else {
        log::Info("Cleared cached responses", {{"rowsAffected", *cleared}});
      }
    }
  }

  log::Debug("DB does not have cached response. Requesting server.");
  Result<whmcs::GetTicketsResponse> fresh = srv->GetTickets();
  if (!fresh) {
    http::ErrorReply(w, fresh.error().message, 500);
    return;
  }
  // Also runs when disallowcache was given, since that field skips only the lookup. If storing
  // fails, the client still gets the fresh tickets, stamped with the current time.
  Status stored = store::StoreServerResponse(*dbpool, *fresh, name,
                                             store::CacheTable::kRequestLog);
  if (!stored) {
    log::Error("Error while updating API response in database",
               {{"error", stored.error().message}});
  } else {
    log::Info("Cached response in db");
  }
  (void)http::SendRSSResponse(w, *srv, *this, TicketList(*fresh), Now());
}

void Config::AddUpstream(http::ResponseWriter& w,
                         const http::Request& r) const {
  Result<http::Form> form = http::ParseForm(r);
  if (!form) {
    http::ErrorReply(w, form.error().message, 400);
    return;
  }
  Server srv;
  srv.Name = form->Get("whmcs");
  srv.Endpoint = form->Get("endpoint");
  srv.Backend = form->Get("backend");
  srv.Identifier = form->Get("identifier");
  srv.Secret = form->Get("secret");
  // All five fields are required; an absent one reads as "" and is refused like an empty one.
  if (srv.Name.empty() || srv.Endpoint.empty() || srv.Backend.empty() ||
      srv.Identifier.empty() || srv.Secret.empty()) {
    http::ErrorReply(w, kNoName, 400);
    return;
  }

  // A live call tries the endpoint and credentials before anything is stored, so a failed trial
  // leaves the database as it was. The request waits for that call.
  if (Result<whmcs::GetTicketsResponse> trial = srv.GetTickets(); !trial) {
    log::Error("Unable to add server, credentials invalid");
    http::ErrorReply(w,
                     fmt::format("Unable to add server. Got error: {}",
                                 trial.error().message),
                     400);
    return;
  }
  if (Status stored = srv.StoreServerInDB(*dbpool, secretbox.get()); !stored) {
    log::Error("Unable to add server", {{"error", stored.error().message}});
    http::ErrorReply(w,
                     fmt::format("Unable to add server. Got error: {}",
                                 stored.error().message),
                     500);
    return;
  }
  w.WriteHeader(201);
}

void Config::DelUpstream(http::ResponseWriter& w,
                         const http::Request& r) const {
  std::optional<http::Form> form = FormNamingUpstream(w, r);
  if (!form) return;
  const std::string name = form->Get("whmcs");
  Result<bool> deleted = store::DeleteUpstream(*dbpool, name);
  if (!deleted) {
    http::ErrorReply(w, deleted.error().message, 500);
    return;
  }
  // A delete that succeeds but finds no such name is answered as the client's error, apart from
  // the 500 for a database failure above.
  if (!*deleted) {
    http::ErrorReply(w, fmt::format("Server {} not in my database", name), 400);
    return;
  }
  w.WriteHeader(200);
}

}  // namespace tf

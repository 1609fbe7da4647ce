#include "service/handlers.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "feed/compose.h"
#include "feed/pipeline.h"
#include "feed/ports.h"
#include "feed/upstream_table.h"
#include "http/accept_encoding.h"
#include "http/conditional.h"
#include "http/form.h"
#include "http/message.h"
#include "log/log.h"
#include "log/refusal.h"
#include "service/access.h"
#include "service/config.h"
#include "service/ports.h"
#include "util/call_context.h"
#include "util/metrics.h"
#include "util/time_zone.h"
#include "util/url.h"

namespace tf {
namespace {

constexpr std::string_view kNoName =
    "No WHMCS upstream name provided. Please provide one as a urlencoded form";

// The request's form when it parses and names an upstream in `whmcs`;
// otherwise answers 400 itself and gives nothing.
std::optional<http::Form> FormNamingUpstream(http::ResponseWriter& w,
                                             const http::Request& r) {
  Result<http::Form> form = http::ParseForm(r);
  if (!form) {
    http::ErrorReply(w, form.error().message, 400);
    return std::nullopt;
  }
  if (form->Get("whmcs").empty()) {
    http::ErrorReply(w, kNoName, 400);
    return std::nullopt;
  }
  return std::move(*form);
}

constexpr std::string_view kTooManyRegistrations =
    "Too many registrations in progress: try again later";

// Answers a registration that cannot be stored with 400 and `error`, logged
// as refused credentials are (with the error as its detail when `detail`).
void RefuseRegistration(http::ResponseWriter& w, log::Logger& log,
                        std::string_view error, bool detail = true) {
  if (detail) {
    log.Error("Unable to add server, credentials invalid",
              {{"error", std::string(error)}});
  } else {
    log.Error("Unable to add server, credentials invalid");
  }
  http::ErrorReply(w, fmt::format("Unable to add server. Got error: {}", error),
                   400);
}

}  // namespace

namespace service {

using http::ErrorReply;
using http::ResponseWriter;

Result<std::size_t> SendRSSResponse(ResponseWriter& w,
                                    const Result<std::string_view>& document) {
  if (!document) {
    ErrorReply(w, document.error().message, 500);
    return std::unexpected(document.error());
  }
  w.SetHeader("Content-Type", "application/rss+xml");
  w.SetHeader("Content-Length", std::to_string(document->size()));
  w.WriteHeader(200);
  return w.Write(*document);
}

Result<std::size_t> SendRSSResponse(
    ResponseWriter& w, std::shared_ptr<const std::string> document) {
  w.SetHeader("Content-Type", "application/rss+xml");
  w.SetHeader("Content-Length", std::to_string(document->size()));
  w.WriteHeader(200);
  return w.WriteShared(std::move(document));
}

}  // namespace service

namespace {

// Answers a feed request with its outcome.
// With feed keys, an unknown name is answered as a wrong key is: a right
// key for it only comes from whoever holds FEED_KEY, and nobody else may
// learn which names exist.
void SendFeedOutcome(http::ResponseWriter& w, const http::Request& r,
                     std::string_view name, bool keyed,
                     const feed::FeedOutcome& outcome) {
  switch (outcome.kind) {
    case feed::FeedOutcome::Kind::kNotFound:
      if (keyed) {
        http::ErrorReply(w, service::kFeedKeyNeeded, 403);
        return;
      }
      http::ErrorReply(w, fmt::format("Server {} not in my database", name),
                       400);
      return;
    case feed::FeedOutcome::Kind::kFailed:
      http::ErrorReply(w, outcome.error.message, 500);
      return;
    case feed::FeedOutcome::Kind::kRenderFailed:
      (void)service::SendRSSResponse(w, std::unexpected(outcome.error));
      return;
    case feed::FeedOutcome::Kind::kDocument:
      break;
  }
  // Readers that poll learn whether the feed changed, and for how long it
  // will not. Each form has its own tag: a cache that holds one form must not
  // revalidate it with the other's.
  const feed::FeedDocument& doc = *outcome.document;
  const bool gzip = !doc.gzip.empty() && http::AcceptsGzip(r);
  const std::string& etag = gzip ? doc.gzip_etag : doc.etag;
  if (!etag.empty()) w.SetHeader("ETag", etag);
  w.SetHeader("Last-Modified", http::FormatHttpDate(doc.modified));
  w.SetHeader("Cache-Control",
              fmt::format("max-age={}", outcome.max_age_seconds));
  w.SetHeader("Vary", "Accept-Encoding");
  if (http::NotModified(r, etag, doc.modified)) {
    w.WriteHeader(304);
    return;
  }
  if (gzip) w.SetHeader("Content-Encoding", "gzip");
  // The document's bytes go out as they are kept, without a copy.
  (void)service::SendRSSResponse(
      w, std::shared_ptr<const std::string>(outcome.document,
                                            gzip ? &doc.gzip : &doc.bytes));
}

}  // namespace

void Config::GetTickets(http::ResponseWriter& w, const http::Request& r) const {
  std::optional<http::Form> form = FormNamingUpstream(w, r);
  if (!form) return;
  std::string name = form->Get("whmcs");
  const bool nocache = !form->Get("disallowcache").empty();
  // Only "1" asks for the variant: any other value, as before it existed,
  // gets the default document.
  const std::string variant = form->Get("newreplies") == "1"
                                  ? std::string(feed::kNewRepliesVariant)
                                  : std::string();
  const bool keyed = !access.feed_key.empty();

  if (!w.CanDefer()) {
    SendFeedOutcome(w, r, name, keyed,
                    this->feed->Run({.name = name,
                                     .nocache = nocache,
                                     .variant = variant,
                                     .context = {.stop = r.gone}}));
    return;
  }
  // On the socket thread: nothing here may block. The request lives as long
  // as its deferred reply.
  std::shared_ptr<http::Deferral> reply = w.Defer();
  this->feed->RunAsync(
      {.name = name,
       .nocache = nocache,
       .variant = variant,
       .context = {.stop = r.gone}},
      [reply](std::function<void()> work) { reply->Offload(std::move(work)); },
      [reply, &r, name, keyed](feed::FeedOutcome outcome) {
        SendFeedOutcome(reply->writer(), r, name, keyed, outcome);
        reply->Finish();
      },
      [reply](int fd, std::chrono::steady_clock::time_point deadline,
              std::function<void(bool)> ready) {
        reply->AwaitReadable(fd, deadline, std::move(ready));
      });
}

namespace {

// The upstream a registration or an update gives, its values checked as
// registration checks them before any upstream call; otherwise answers the
// request itself and gives nothing.
std::optional<Server> RegistrationForm(const Config& cfg,
                                       http::ResponseWriter& w,
                                       const http::Request& r) {
  Result<http::Form> form = http::ParseForm(r);
  if (!form) {
    http::ErrorReply(w, form.error().message, 400);
    return std::nullopt;
  }
  Server srv;
  srv.Name = form->Get("whmcs");
  srv.Endpoint = form->Get("endpoint");
  srv.Backend = form->Get("backend");
  srv.Identifier = form->Get("identifier");
  srv.Secret = form->Get("secret");
  srv.TimeZone = form->Get("timezone");
  if (srv.Name.empty() || srv.Endpoint.empty() || srv.Backend.empty() ||
      srv.Identifier.empty() || srv.Secret.empty()) {
    http::ErrorReply(w, kNoName, 400);
    return std::nullopt;
  }
  // Stored as given, such a secret would later be read as a sealed one and
  // the upstream could never be used.
  const std::string_view sealed_prefix =
      cfg.upstreams->SealedPrefixOf(srv.Secret);
  if (!cfg.upstreams->SealsSecrets() && !sealed_prefix.empty()) {
    http::ErrorReply(
        w,
        fmt::format("Unable to add server. Got error: a secret beginning with "
                    "{} can only be stored when UPSTREAM_SECRET_KEY is set",
                    sealed_prefix),
        400);
    return std::nullopt;
  }

  // Refused before any upstream call: a value the feed would repeat in every
  // item, and a link or an address that is not one.
  const std::pair<std::string_view, const std::string*> values[] = {
      {"whmcs", &srv.Name},      {"endpoint", &srv.Endpoint},
      {"backend", &srv.Backend}, {"identifier", &srv.Identifier},
      {"secret", &srv.Secret},   {"timezone", &srv.TimeZone},
  };
  for (const auto& [field, value] : values) {
    if (value->size() > service::kMaxRegistrationValue) {
      RefuseRegistration(w, *cfg.log,
                         fmt::format("{} is longer than {} bytes", field,
                                     service::kMaxRegistrationValue));
      return std::nullopt;
    }
  }
  for (const auto& [field, value] : std::span(values).subspan(1, 2)) {
    if (!IsAbsoluteHttpUrl(*value)) {
      RefuseRegistration(
          w, *cfg.log,
          fmt::format("{} is not an absolute http or https URL", field));
      return std::nullopt;
    }
  }
  // Dates read in a zone that is not one would all be wrong; a table
  // without the column would drop it.
  if (!srv.TimeZone.empty()) {
    if (Result<std::shared_ptr<const TimeZone>> zone =
            TimeZones::Default().Get(srv.TimeZone);
        !zone) {
      RefuseRegistration(w, *cfg.log,
                         fmt::format("timezone: {}", zone.error().message));
      return std::nullopt;
    }
    Result<bool> stores = cfg.upstreams->StoresTimeZones();
    if (!stores) {
      cfg.log->Error("Unable to add server",
                     {{"error", stores.error().message}});
      http::ErrorReply(w, stores.error().message, 500);
      return std::nullopt;
    }
    if (!*stores) {
      RefuseRegistration(
          w, *cfg.log,
          "timezone cannot be stored: the upstream table has no timezone "
          "column (apply db/migrations/0001_timezone.sql)");
      return std::nullopt;
    }
  }
  return srv;
}

// Whether the trial call of `srv` lists its tickets; otherwise answers the
// request itself (503 beyond the cap on trials at once, 400 for a refused
// trial).
bool PassesTrial(const Config& cfg, http::ResponseWriter& w,
                 const http::Request& r, const Server& srv) {
  // Trial calls may take their whole bound: so many at once and no more, so
  // that registrations cannot hold every worker.
  const service::InProgress::Place place = cfg.registrations->Enter();
  if (!place) {
    cfg.registrations_refused->Refused(*cfg.log);
    w.SetHeader("Retry-After", "10");
    http::ErrorReply(w, kTooManyRegistrations, 503);
    return false;
  }
  // A limit of 0 leaves the client's own bound (60 s); a client that goes
  // ends the call.
  if (Result<whmcs::GetTicketsResponse> trial =
          cfg.tickets->GetTickets(srv, CallContext{.stop = r.gone});
      !trial) {
    RefuseRegistration(w, *cfg.log, trial.error().message, /*detail=*/false);
    return false;
  }
  return true;
}

}  // namespace

void Config::AddUpstream(http::ResponseWriter& w,
                         const http::Request& r) const {
  std::optional<Server> srv = RegistrationForm(*this, w, r);
  if (!srv || !PassesTrial(*this, w, r, *srv)) return;
  if (Status stored = upstreams->Insert(*srv); !stored) {
    log->Error("Unable to add server", {{"error", stored.error().message}});
    http::ErrorReply(w,
                     fmt::format("Unable to add server. Got error: {}",
                                 stored.error().message),
                     500);
    return;
  }
  w.WriteHeader(201);
}

void Config::UpdateUpstream(http::ResponseWriter& w,
                            const http::Request& r) const {
  std::optional<Server> srv = RegistrationForm(*this, w, r);
  if (!srv) return;
  const auto unknown = [&] {
    http::ErrorReply(w, fmt::format("Server {} not in my database", srv->Name),
                     400);
  };
  // No trial call for a name that could not be updated anyway.
  Result<bool> known = upstreams->Contains(srv->Name);
  if (!known) {
    log->Error("Unable to update server", {{"error", known.error().message}});
    http::ErrorReply(w, known.error().message, 500);
    return;
  }
  if (!*known) {
    unknown();
    return;
  }
  if (!PassesTrial(*this, w, r, *srv)) return;
  Result<bool> replaced = upstreams->Replace(*srv);
  if (!replaced) {
    log->Error("Unable to update server",
               {{"error", replaced.error().message}});
    http::ErrorReply(w,
                     fmt::format("Unable to update server. Got error: {}",
                                 replaced.error().message),
                     500);
    return;
  }
  // Removed while its trial ran.
  if (!*replaced) {
    unknown();
    return;
  }
  w.WriteHeader(200);
}

void Config::DelUpstream(http::ResponseWriter& w,
                         const http::Request& r) const {
  std::optional<http::Form> form = FormNamingUpstream(w, r);
  if (!form) return;
  const std::string name = form->Get("whmcs");
  Result<bool> deleted = upstreams->Remove(name);
  if (!deleted) {
    http::ErrorReply(w, deleted.error().message, 500);
    return;
  }
  if (!*deleted) {
    http::ErrorReply(w, fmt::format("Server {} not in my database", name), 400);
    return;
  }
  // A removed upstream's series go with it, so that no alert stays on.
  metrics::DefaultUpstreamHealth().Forget(name);
  w.WriteHeader(200);
}

}  // namespace tf

/*
 * Assembles the configuration that the service runs on: the feed requests, the upstream table, a
 * ticket source, the readiness check and the access settings. A feed request enters FeedService,
 * whose pipeline works with a database store and calls upstreams through HealthCountingSource,
 * which passes each call on to ApiSource and counts its result. MakeConfig creates these objects
 * and shares one database pool between the feeds, the upstream table and the readiness check. The
 * order of its steps matters, since pool, box and source are each moved into their last user.
 */
#include "app/feed_service.h"

#include <chrono>
#include <utility>

#include "db/pool.h"
#include "feed/compose.h"
#include "http/conditional.h"
#include "log/log.h"
#include "service/ports.h"
#include "store/feed_store.h"
#include "store/ping.h"
#include "store/secret_box.h"
#include "store/upstreams.h"
#include "upstream/client.h"
#include "upstream/server_calls.h"
#include "util/metrics.h"
#include "whmcs/server.h"

namespace tf {
namespace {

// The longest one upstream call may take (the client's own bound).
constexpr std::chrono::milliseconds kUpstreamCallLimit{60'000};

// Holds no state, so MakeConfig can hand the same instance to the feeds and to config->tickets.
class ApiSource final : public feed::TicketSource {
 public:
  Result<whmcs::GetTicketsResponse> GetTickets(
      const Server& srv, const CallContext& context) override {
    return srv.GetTickets(context);
  }
  Result<whmcs::GetTicketResponse> GetTicket(
      const Server& srv, std::int64_t id, const CallContext& context) override {
    return srv.GetTicket(id, context);
  }
  // On the call loop, without a thread of their own.
  void GetTicketsAsync(const Server& srv, const CallContext& context,
                       Done<whmcs::GetTicketsResponse> done) override {
    upstream::GetTicketsAsync(srv, context, std::move(done));
  }
  void GetTicketAsync(const Server& srv, std::int64_t id,
                      const CallContext& context,
                      Done<whmcs::GetTicketResponse> done) override {
    upstream::GetTicketAsync(srv, id, context, std::move(done));
  }
};

// The feeds' calls, counted per upstream for the alerts on a failing one;
// registration's trial goes around it.
class HealthCountingSource final : public feed::TicketSource {
 public:
  // Shares ownership of inner, which must not be null: every call goes through it unchecked.
  explicit HealthCountingSource(std::shared_ptr<feed::TicketSource> inner)
      : inner_(std::move(inner)) {}
  Result<whmcs::GetTicketsResponse> GetTickets(
      const Server& srv, const CallContext& context) override {
    // The result is held only to count it and goes back unchanged, errors included. A failed list
    // call counts as list=true, ok=false.
    Result<whmcs::GetTicketsResponse> got = inner_->GetTickets(srv, context);
    Count(srv, /*list=*/true, got.has_value());
    return got;
  }
  Result<whmcs::GetTicketResponse> GetTicket(
      const Server& srv, std::int64_t id, const CallContext& context) override {
    Result<whmcs::GetTicketResponse> got = inner_->GetTicket(srv, id, context);
    Count(srv, /*list=*/false, got.has_value());
    return got;
  }
  void GetTicketsAsync(const Server& srv, const CallContext& context,
                       Done<whmcs::GetTicketsResponse> done) override {
    // The callback may run after this call has returned, so it carries its own copy of the name
    // instead of a reference to srv. It counts before it calls done, because got is moved away
    // there.
    inner_->GetTicketsAsync(srv, context,
                            [name = srv.Name, done = std::move(done)](
                                Result<whmcs::GetTicketsResponse> got) {
                              Count(name, /*list=*/true, got.has_value());
                              done(std::move(got));
                            });
  }
  void GetTicketAsync(const Server& srv, std::int64_t id,
                      const CallContext& context,
                      Done<whmcs::GetTicketResponse> done) override {
    inner_->GetTicketAsync(srv, id, context,
                           [name = srv.Name, done = std::move(done)](
                               Result<whmcs::GetTicketResponse> got) {
                             Count(name, /*list=*/false, got.has_value());
                             done(std::move(got));
                           });
  }

 private:
  static void Count(const Server& srv, bool list, bool ok) {
    Count(srv.Name, list, ok);
  }
  static void Count(const std::string& name, bool list, bool ok) {
    // Wall-clock seconds since the epoch with their fraction: 1500 ms after it gives 1.5.
    const double now = std::chrono::duration<double>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    metrics::DefaultUpstreamHealth().CountCall(name, list, ok, now);
  }
  std::shared_ptr<feed::TicketSource> inner_;
};

class SystemClock final : public feed::Clock {
 public:
  // The tf:: is needed: a plain Now() would find this member first and call itself without end.
  Time Now() override { return tf::Now(); }
};

// Everything the pipeline refers to, kept alive as long as it is, and the
// feed requests run by it.
struct FeedService final : service::FeedRequests {
  // The initializers of store and pipeline read the members pool, box and source, not p, b and s,
  // which have been moved from by then.
  FeedService(std::shared_ptr<db::Pool> p,
              std::shared_ptr<const store::SecretBox> b,
              std::shared_ptr<feed::TicketSource> s,
              const feed::PipelineOptions& options)
      : pool(std::move(p)),
        box(std::move(b)),
        source(std::move(s)),
        store(*pool, box.get(), kUpstreamCallLimit),
        pipeline(store, *source, clock, options) {}

  feed::FeedOutcome Run(const feed::FeedRequest& request) override {
    return pipeline.Run(request);
  }
  // Takes no share in this object's ownership, though the pipeline works through references to its
  // members.
  void RunAsync(feed::FeedRequest request, const feed::Offload& offload,
                std::function<void(feed::FeedOutcome)> done,
                const feed::AwaitReadable& await) override {
    pipeline.RunAsync(std::move(request), offload, std::move(done), await);
  }

  std::shared_ptr<db::Pool> pool;
  // The store gets only the bare pointer from box.get(); this member keeps the box alive behind
  // it.
  std::shared_ptr<const store::SecretBox> box;
  std::shared_ptr<feed::TicketSource> source;
  store::PgFeedStore store;
  SystemClock clock;
  // Stays last: members are built in the order declared and destroyed in reverse, so store, source
  // and clock exist before the pipeline that refers to them and outlive it.
  feed::Pipeline pipeline;
};

}  // namespace

// The pool must not be null, as its answer timeout is read at once. A database that is down does
// not stop the assembly.
std::shared_ptr<const Config> MakeConfig(
    std::shared_ptr<db::Pool> pool, std::shared_ptr<const store::SecretBox> box,
    const feed::PipelineOptions& options, service::AccessPolicy access,
    std::string public_url) {
  feed::PipelineOptions tagged = options;
  tagged.tag = http::StrongTag;
  // A request's database waits share one answer timeout.
  tagged.db_wait = pool->answer_timeout();
  tagged.variants.emplace(feed::kNewRepliesVariant,
                          feed::TicketsToNewRepliesRSS);
  // One source used two ways: the feeds reach it through the counting wrapper, while
  // config->tickets gets it bare, so calls made there are not counted.
  auto source = std::make_shared<ApiSource>();
  auto config = std::make_shared<Config>();
  // Pool and box are copied here, not moved, because the upstream table below needs both.
  config->feed = std::make_shared<FeedService>(
      pool, box, std::make_shared<HealthCountingSource>(source), tagged);
  auto upstreams =
      std::make_shared<store::PgUpstreamTable>(pool, std::move(box));
  // Known from the start; a database that does not answer yet is asked again
  // by the first registration or update.
  if (Result<bool> zones = upstreams->StoresTimeZones(); zones && !*zones) {
    // Reached only when the check itself succeeded and answered no; an error is passed over
    // without a log line.
    log::Warn(
        "The upstream table has no timezone column: every upstream reads as "
        "UTC until db/migrations/0001_timezone.sql is applied");
  }
  config->upstreams = std::move(upstreams);
  config->tickets = std::move(source);
  // The last use of pool, so it is moved; the closure's share keeps the pool alive for as long as
  // the check can be called.
  config->readiness = [pool = std::move(pool)] { return store::Ping(*pool); };
  config->access = std::move(access);
  config->public_url = std::move(public_url);
  return config;
}

}  // namespace tf

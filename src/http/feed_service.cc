/*
 * Wires the feed pipeline to what it runs on: the database store, live ticket calls and the system
 * clock. One heap object holds these together with the pipeline that refers to them, and callers
 * get a pointer to the pipeline alone. The adapters keep no state and forward each call.
 */
#include "http/feed_service.h"

#include <utility>

#include "http/conditional.h"
#include "store/feed_store.h"
#include "store/pool.h"
#include "store/secret_box.h"
#include "upstream/client.h"
#include "whmcs/server.h"

namespace tf::http {
namespace {

// The longest one upstream call may take (the client's own bound).
constexpr std::chrono::milliseconds kUpstreamCallLimit{60'000};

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
};

class SystemClock final : public feed::Clock {
 public:
  Time Now() override { return tf::Now(); }
};

// Everything the pipeline refers to, kept alive as long as it is.
struct FeedService {
  FeedService(std::shared_ptr<store::Pool> p,
              std::shared_ptr<const store::SecretBox> b,
              const feed::PipelineOptions& options)
      : pool(std::move(p)),
        box(std::move(b)),
        store(*pool, box.get(), kUpstreamCallLimit),
        pipeline(store, source, clock, options) {}

  std::shared_ptr<store::Pool> pool;
  std::shared_ptr<const store::SecretBox> box;
  store::PgFeedStore store;
  ApiSource source;
  SystemClock clock;
  // Declared last: members are built in declaration order and destroyed in reverse, so the store,
  // source and clock exist before the pipeline and outlive it.
  feed::Pipeline pipeline;
};

}  // namespace

std::shared_ptr<feed::Pipeline> MakeFeedPipeline(
    std::shared_ptr<store::Pool> pool,
    std::shared_ptr<const store::SecretBox> box,
    const feed::PipelineOptions& options) {
  feed::PipelineOptions tagged = options;
  tagged.tag = StrongTag;
  auto service =
      std::make_shared<FeedService>(std::move(pool), std::move(box), tagged);
  // Points at the pipeline but shares ownership of the whole service, which therefore lives until
  // the last copy is dropped.
  return std::shared_ptr<feed::Pipeline>(service, &service->pipeline);
}

}  // namespace tf::http

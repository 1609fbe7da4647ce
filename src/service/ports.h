#pragma once

// What the handlers need besides the feed ports (feed/ports.h) and the
// upstream table (feed/upstream_table.h). app/ implements them over the
// concrete objects; tests implement them with fakes.

#include <functional>

#include "feed/pipeline.h"
#include "util/error.h"

namespace tf::service {

// The feed requests, as feed::Pipeline runs them (see its Run and RunAsync
// for the contract). Thread-safe.
class FeedRequests {
 public:
  virtual ~FeedRequests() = default;
  virtual feed::FeedOutcome Run(const feed::FeedRequest& request) = 0;
  virtual void RunAsync(feed::FeedRequest request, const feed::Offload& offload,
                        std::function<void(feed::FeedOutcome)> done,
                        const feed::AwaitReadable& await) = 0;
};

// Whether the database answers: success, or the database's error text. May
// block for as long as the database takes; callable from any thread.
using ReadinessCheck = std::function<Status()>;

}  // namespace tf::service

#pragma once

// The feed request, run in one place: the upstream and its ticket list
// (cache, else upstream, then stored), the details of every listed ticket
// (cache, else upstream, fetched concurrently, then stored), then the
// document, which is kept in memory and served again while the rows it was
// built from are unchanged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "feed/dates.h"
#include "feed/ports.h"
#include "log/log.h"
#include "util/call_context.h"
#include "util/error.h"
#include "util/metrics.h"
#include "util/time.h"
#include "whmcs/records.h"

namespace tf::feed {

// A feed document with what a conditional request is judged by.
struct FeedDocument {
  std::string bytes;
  std::string etag;  // PipelineOptions::tag of the bytes ("" without one)
  // The gzip form of the bytes, made once with them so that no reply
  // compresses; "" when it could not be made (the bytes are then sent as
  // they are). gzip_etag is PipelineOptions::tag of it.
  std::string gzip;
  std::string gzip_etag;
  // The newest time among the stored rows it was made from, never before
  // the channel's pubDate nor in the future (dates.h, DocumentDate).
  Time modified;
};

// Tickets a feed holds at most: the service asks the upstream for 100, and
// one that sends more has the rest ignored.
inline constexpr std::size_t kMaxFeedItems = 100;

// Renders the document of a variant from what TicketsToRSS (compose.h) is
// given, as it does.
using Renderer = std::function<Result<std::string>(
    std::span<const whmcs::GetTicketsTicket> tickets,
    std::span<const Result<whmcs::GetTicketResponse>> details,
    const Server& srv, const Time& timestamp)>;

// One feed request.
struct FeedRequest {
  std::string name = "";  // the upstream's
  bool nocache = false;   // skip the list cache (the rows are still stored)
  // Which document of the rows: "" for the RSS feed, else the key of one of
  // PipelineOptions::variants. Documents are kept apart by name and variant.
  std::string variant = "";
  // A stop requested on it (the client has gone) ends the request's waits
  // and upstream calls early; a deadline bounds it below the budget.
  CallContext context = {};
};

struct PipelineOptions {
  // Upstream calls in flight at once for one feed.
  std::size_t concurrency = 16;
  // Gives the entity tag of a document's bytes (quoted); none when empty.
  std::function<std::string(std::string_view bytes)> tag;
  // Total bytes of documents kept for reuse; 0 keeps none.
  std::size_t document_cache_bytes = 128 * 1024 * 1024;
  // How long a request waits for another request of this process that is
  // fetching the same upstream's list; past it, it fetches itself.
  std::chrono::milliseconds flight_wait{60'000};
  // The time one feed request may spend on its upstream: details not
  // fetched by then get the failure as their item.
  std::chrono::milliseconds budget{30'000};
  // Above 0: how long one request may wait for the database in all, one
  // deadline shared by its statements, its waits for connections, for
  // another request's probe and for locks other sessions hold (the
  // database's answer timeout). The time it spends on the upstream, or
  // waiting for this process's fetch of it, moves the deadline later by as
  // much. 0: each statement has only its own bound.
  std::chrono::milliseconds db_wait{0};
  // Above 0: a stale ticket list is kept until its refetch succeeds, and
  // while the upstream fails the last good feed, when its list is younger
  // than this, is served (200, max-age 30, a Warn record) in place of the
  // error. 0: a failing upstream is the request's failure.
  std::chrono::milliseconds serve_stale{0};
  // How long a failed ticket-detail call is remembered, per upstream and
  // ticket: the ticket's item carries that failure meanwhile, and the
  // upstream is not asked for it again. 0 asks on every request.
  std::chrono::milliseconds failure_memory{60'000};
  // Where the feed requests' log records go, and what their metrics count
  // on. REQUIRES: both outlive the pipeline.
  log::Logger* log = &log::Default();
  metrics::Instruments* metrics = &metrics::DefaultInstruments();
  // The renderers of the documents other than the RSS feed, by variant.
  std::map<std::string, Renderer, std::less<>> variants;
};

// What a feed request comes to.
struct FeedOutcome {
  enum class Kind {
    kDocument,      // document holds the feed
    kNotFound,      // no upstream of that name
    kFailed,        // error holds the text of the failing step (or why the
                    // upstream of that name cannot be used)
    kRenderFailed,  // the document could not be rendered
  };
  Kind kind = Kind::kFailed;
  std::shared_ptr<const FeedDocument> document;
  Error error;
  bool reused = false;  // the document was served again, not rendered
  // Whole seconds until the ticket list the document was made from turns
  // stale: 300 for a list fetched just now.
  std::int64_t max_age_seconds = 0;
};

// Thread-safe; one per process, shared by every feed request.
class Pipeline {
 public:
  Pipeline(FeedStore& store, TicketSource& source, Clock& clock,
           PipelineOptions options);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Runs the feed request. Writes the feed request's log records. A failing
  // cache never fails the request; a failing upstream lookup (kFailed,
  // logged), an unknown name or variant (kNotFound, not logged) or a failing
  // list call (kFailed) does. A request stopped early fails.
  FeedOutcome Run(const FeedRequest& request);

  // Runs the feed request as Run does without blocking the caller: `done`
  // gets the outcome, once, on another thread. A kept document that its
  // probe shows unchanged is served on the thread that took the probe's
  // answer. With `await`, the probe is sent from the calling thread when
  // the store can, and its answer awaited through `await`; all other work,
  // such a probe's included otherwise, goes through `offload`.
  void RunAsync(FeedRequest request, const Offload& offload,
                std::function<void(FeedOutcome)> done,
                const AwaitReadable& await = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tf::feed

#pragma once

// Rendered feed documents kept for reuse, with what each was built from, so
// that a request whose rows are unchanged is served without rendering.

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feed/ports.h"
#include "util/time.h"
#include "whmcs/records.h"

namespace tf::feed {

struct FeedDocument;

// A rendered document with what it was built from. It may be served again
// while the upstream row, the list row and the ticket rows are the same and
// every one of them is still fresh.
struct KeptDocument {
  std::string server_version;
  std::string list_version;
  std::optional<std::string> tickets_since;
  std::string tickets_fingerprint;
  Time oldest;  // the oldest and newest lastupdated of the rows used
  Time newest;
  std::shared_ptr<const std::vector<whmcs::GetTicketsTicket>> tickets;
  std::shared_ptr<const FeedDocument> bytes;

  // Whether `probe`, read at `now`, shows the rows unchanged and fresh.
  bool ServesFor(const Probe& probe, const Time& now) const;
  // What a probe for this document may skip.
  ProbeHint Hint() const;
};

// The last document of each upstream and variant (name, variant; "" is the
// told document), least recently used dropped first once their bytes (plain
// and gzip forms both) pass the bound. A document larger than the bound is not
// kept; bound 0 keeps none. Thread-safe.
class DocumentCache {
 public:
  // REQUIRES: every document put holds `bytes`.
  explicit DocumentCache(std::size_t bound) : bound_(bound) {}

  // The document kept for (name, variant), made the most recently used;
  // null when none is.
  std::shared_ptr<const KeptDocument> Get(std::string_view name,
                                          std::string_view variant = "");

  // Keeps `doc` for (name, variant) in place of the one before, dropping
  // the least recently used others while the bytes kept pass the bound.
  void Put(std::string_view name, std::string_view variant,
           std::shared_ptr<const KeptDocument> doc);

  // Bytes of the documents kept.
  std::size_t bytes() const;

 private:
  using Key = std::pair<std::string, std::string>;
  struct Entry {
    std::shared_ptr<const KeptDocument> doc;
    std::list<Key>::iterator place;
    std::size_t size;
  };

  // REQUIRES: mu_ held.
  void DropLocked(const Key& key);

  const std::size_t bound_;
  mutable std::mutex mu_;
  std::size_t bytes_ = 0;
  std::list<Key> order_;  // front: most recently used
  std::map<Key, Entry> entries_;
};

}  // namespace tf::feed

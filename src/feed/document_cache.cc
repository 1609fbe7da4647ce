/*
 * Keeps documents in a map, their keys in a list ordered by last use, and a running byte total,
 * all three guarded by one mutex. Get moves a key to the front; Put replaces the key's entry, then
 * drops from the back until the total fits. Whether a document found may still be served is
 * decided apart, by ServesFor on a probe.
 */
#include "feed/document_cache.h"

#include <utility>

#include "feed/dates.h"
#include "feed/pipeline.h"

namespace tf::feed {

bool KeptDocument::ServesFor(const Probe& probe, const Time& now) const {
  return probe.server_version == server_version && probe.list &&
         probe.list->version == list_version &&
         probe.tickets_fingerprint == tickets_fingerprint &&
         IsFresh(now, oldest) && IsFresh(now, newest);
}

ProbeHint KeptDocument::Hint() const {
  return ProbeHint{list_version, tickets_since};
}

std::shared_ptr<const KeptDocument> DocumentCache::Get(
    std::string_view name, std::string_view variant) {
  if (bound_ == 0) return nullptr;
  std::lock_guard lock(mu_);
  auto it = entries_.find(Key(name, variant));
  if (it == entries_.end()) return nullptr;
  // Splicing relinks the node without copying it, so the entry's `place` stays valid.
  order_.splice(order_.begin(), order_, it->second.place);
  return it->second.doc;
}

void DocumentCache::Put(std::string_view name, std::string_view variant,
                        std::shared_ptr<const KeptDocument> doc) {
  // Both forms are held for as long as the document is.
  const std::size_t size = doc->bytes->bytes.size() + doc->bytes->gzip.size();
  Key key(name, variant);
  std::lock_guard lock(mu_);
  DropLocked(key);
  if (size > bound_) return;
  order_.push_front(key);
  entries_.emplace(std::move(key), Entry{std::move(doc), order_.begin(), size});
  bytes_ += size;
  while (bytes_ > bound_ && !order_.empty()) DropLocked(order_.back());
}

std::size_t DocumentCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void DocumentCache::DropLocked(const Key& key) {
  // `key` may refer to a node of order_ (Put passes its back), so it is not used after this
  // lookup: erasing the node destroys it.
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  bytes_ -= it->second.size;
  order_.erase(it->second.place);
  entries_.erase(it);
}

}  // namespace tf::feed

/*
 * Checks which documents the cache keeps, drops and refuses as its byte total meets the bound, and
 * when a kept document may be served again. The cache tests fill a small cache with documents of
 * chosen sizes and then look at the total and at what Get still finds. Get itself changes the
 * order of use, so the order of the lookups in a test decides what a later Put drops. The last
 * test needs no cache: it compares one kept document with probes that differ from it in one
 * respect at a time.
 */
#include "feed/document_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "feed/pipeline.h"

namespace tf::feed {
namespace {

// A kept document of `size` bytes, told apart by its list version.
std::shared_ptr<const KeptDocument> Doc(std::size_t size,
                                        std::string version = "v") {
  // Only the plain form is filled; the gzip form stays empty, so the document costs exactly `size`
  // bytes.
  auto bytes = std::make_shared<FeedDocument>();
  bytes->bytes.assign(size, 'x');
  auto doc = std::make_shared<KeptDocument>();
  doc->list_version = std::move(version);
  doc->bytes = std::move(bytes);
  return doc;
}

TEST(DocumentCacheTest, DropsTheLeastRecentlyUsedOnceOverTheBound) {
  DocumentCache cache(30);
  cache.Put("a", "", Doc(10));
  cache.Put("b", "", Doc(10));
  cache.Put("c", "", Doc(10));
  EXPECT_EQ(cache.bytes(), 30u);
  ASSERT_NE(cache.Get("a"), nullptr);  // now the most recently used
  // The total would be 40, so one document has to go. The lookup above moved "a" to the front,
  // which leaves "b" at the back.
  cache.Put("d", "", Doc(10));
  EXPECT_EQ(cache.Get("b"), nullptr) << "least recently used";
  EXPECT_NE(cache.Get("a"), nullptr);
  EXPECT_NE(cache.Get("c"), nullptr);
  EXPECT_NE(cache.Get("d"), nullptr);
  EXPECT_EQ(cache.bytes(), 30u);
  // One large document can push out several.
  cache.Put("e", "", Doc(25));
  // The lookups above left "a" at the back, then "c", then "d". The total goes from 55 to 45, 35
  // and 25, so all three are dropped before it fits.
  EXPECT_EQ(cache.bytes(), 25u);
  for (const char* gone : {"a", "c", "d"}) {
    SCOPED_TRACE(gone);
    EXPECT_EQ(cache.Get(gone), nullptr);
  }
  EXPECT_NE(cache.Get("e"), nullptr);
}

TEST(DocumentCacheTest, KeepsBothFormsAndCountsBoth) {
  DocumentCache cache(30);
  auto bytes = std::make_shared<FeedDocument>();
  bytes->bytes.assign(12, 'x');
  bytes->etag = "\"plain\"";
  bytes->gzip.assign(8, 'z');
  bytes->gzip_etag = "\"gzip\"";
  auto doc = std::make_shared<KeptDocument>();
  doc->bytes = bytes;
  cache.Put("a", "", doc);
  EXPECT_EQ(cache.bytes(), 20u);
  std::shared_ptr<const KeptDocument> got = cache.Get("a");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->bytes->bytes, std::string(12, 'x'));
  EXPECT_EQ(got->bytes->gzip, std::string(8, 'z'));
  EXPECT_EQ(got->bytes->gzip_etag, "\"gzip\"");
  // 20 with the 10 of another pass the bound: the older one goes.
  cache.Put("b", "", Doc(11));
  // 20 and 11 make 31, one byte over the bound, and dropping "a" leaves the 11 of "b".
  EXPECT_EQ(cache.Get("a"), nullptr);
  EXPECT_EQ(cache.bytes(), 11u);
  // Each form alone fits the bound, both together do not.
  auto large = std::make_shared<FeedDocument>(*bytes);
  large->bytes.assign(20, 'x');
  large->gzip.assign(11, 'z');
  auto large_doc = std::make_shared<KeptDocument>();
  large_doc->bytes = large;
  cache.Put("c", "", large_doc);
  // 20 and 11 make 31 here too, but within one document: Put refuses it before adding anything, so
  // "b" is not pushed out for it.
  EXPECT_EQ(cache.Get("c"), nullptr);
  EXPECT_EQ(cache.bytes(), 11u);
}

TEST(DocumentCacheTest, ReplacingADocumentCountsOnlyTheNewBytes) {
  DocumentCache cache(30);
  cache.Put("a", "", Doc(10, "old"));
  cache.Put("b", "", Doc(10));
  cache.Put("a", "", Doc(20, "new"));
  // The old 10 bytes of "a" are taken off before the new 20 are added: 20 - 10 + 20 = 30, which
  // just fits. Were they still counted, the total would be 40 and "b" would be dropped.
  EXPECT_EQ(cache.bytes(), 30u);
  ASSERT_NE(cache.Get("a"), nullptr);
  EXPECT_EQ(cache.Get("a")->list_version, "new");
  EXPECT_NE(cache.Get("b"), nullptr);
}

TEST(DocumentCacheTest, ADocumentLargerThanTheBoundIsNotKept) {
  DocumentCache cache(30);
  cache.Put("a", "", Doc(10, "old"));
  cache.Put("b", "", Doc(10));
  // It also takes the place of the one before: that one is out of date.
  cache.Put("a", "", Doc(31, "new"));
  EXPECT_EQ(cache.Get("a"), nullptr);
  EXPECT_NE(cache.Get("b"), nullptr) << "others stay";
  EXPECT_EQ(cache.bytes(), 10u);
  // 10 and 30 pass the bound, so "b" is dropped from the back; "c" is at the front and fits alone.
  cache.Put("c", "", Doc(30));
  EXPECT_NE(cache.Get("c"), nullptr) << "exactly the bound is kept";
}

TEST(DocumentCacheTest, BoundZeroKeepsNothing) {
  DocumentCache cache(0);
  cache.Put("a", "", Doc(0));
  cache.Put("b", "", Doc(1));
  // With a bound of 0, Get answers null before it looks anything up, so this holds for the empty
  // document as well.
  EXPECT_EQ(cache.Get("a"), nullptr);
  EXPECT_EQ(cache.Get("b"), nullptr);
}

TEST(DocumentCacheTest, VariantsOfOneUpstreamAreKeptApart) {
  DocumentCache cache(30);
  cache.Put("a", "", Doc(10, "told"));
  cache.Put("a", "atom", Doc(10, "atom"));
  ASSERT_NE(cache.Get("a"), nullptr);
  ASSERT_NE(cache.Get("a", "atom"), nullptr);
  EXPECT_EQ(cache.Get("a")->list_version, "told");
  EXPECT_EQ(cache.Get("a", "atom")->list_version, "atom");
  EXPECT_EQ(cache.Get("a", "other"), nullptr);
  EXPECT_EQ(cache.Get("b", "atom"), nullptr);
  EXPECT_EQ(cache.bytes(), 20u);
  // Each variant counts towards the bound and is dropped on its own.
  (void)cache.Get("a", "atom");
  cache.Put("b", "", Doc(15));
  EXPECT_EQ(cache.Get("a"), nullptr);
  EXPECT_NE(cache.Get("a", "atom"), nullptr);
}

TEST(DocumentCacheTest, ConcurrentUseKeepsTheBound) {
  DocumentCache cache(100);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 500; ++i) {
        // The threads work on the same 13 names, so they replace and drop each other's documents.
        // Sizes run from 0 to 39, so none is refused by itself and the bound is kept by dropping.
        const std::string name = std::to_string((t * 7 + i) % 13);
        cache.Put(name, i % 2 == 0 ? "" : "v",
                  Doc(static_cast<std::size_t>(i % 40)));
        (void)cache.Get(name);
      }
    });
  }
  // Destroying a jthread joins it, so the total is read after the last Put.
  threads.clear();
  EXPECT_LE(cache.bytes(), 100u);
}

TEST(KeptDocumentTest, ServesWhileEveryRowIsTheSameAndFresh) {
  const Time now = InUtc(1'700'000'000'000'000'000);
  KeptDocument kept;
  kept.server_version = "s1";
  kept.list_version = "l1";
  kept.tickets_since = "2024";
  kept.tickets_fingerprint = "f1";
  // 240 seconds old: still fresh at `now`, but no longer 60 seconds later, when its age is 300
  // seconds and the newest row's only 60.
  kept.oldest = InUtc(now.unix_nanos - 240'000'000'000);
  kept.newest = now;
  const auto probe = [](std::string server, std::string list,
                        std::string fingerprint) {
    Probe p;
    p.server_version = std::move(server);
    p.list = ListRow{std::move(list), std::nullopt, std::nullopt};
    p.tickets_fingerprint = std::move(fingerprint);
    return p;
  };
  EXPECT_TRUE(kept.ServesFor(probe("s1", "l1", "f1"), now));
  EXPECT_FALSE(kept.ServesFor(probe("s2", "l1", "f1"), now)) << "upstream";
  EXPECT_FALSE(kept.ServesFor(probe("s1", "l2", "f1"), now)) << "list";
  EXPECT_FALSE(kept.ServesFor(probe("s1", "l1", "f2"), now)) << "tickets";
  Probe no_list = probe("s1", "l1", "f1");
  // Without a list row there is no version to compare, and ServesFor has to answer false without
  // reading one.
  no_list.list.reset();
  EXPECT_FALSE(kept.ServesFor(no_list, now));
  EXPECT_FALSE(kept.ServesFor(probe("s1", "l1", "f1"),
                              InUtc(now.unix_nanos + 60'000'000'000)))
      << "the oldest row turned stale";
  EXPECT_EQ(kept.Hint().list_version, "l1");
  EXPECT_EQ(kept.Hint().tickets_since, "2024");
}

}  // namespace
}  // namespace tf::feed

#include "store/feed_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "db/pool.h"
#include "feed/pipeline.h"
#include "store/test_schema.h"

namespace tf::store {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

whmcs::GetTicketResponse Details(std::int64_t id, std::string message) {
  whmcs::GetTicketResponse d;
  d.Result = "success";
  d.Ticketid = id;
  whmcs::GetTicketReply reply;
  reply.Message = std::move(message);
  d.Replies.Reply = std::vector<whmcs::GetTicketReply>{reply};
  return d;
}

whmcs::GetTicketsResponse List(const std::vector<std::int64_t>& ids) {
  whmcs::GetTicketsResponse l;
  l.Result = "success";
  l.Tickets.Ticket.emplace();
  for (std::int64_t id : ids) {
    whmcs::GetTicketsTicket t;
    t.Id = id;
    t.Subject = "Ticket " + std::to_string(id);
    l.Tickets.Ticket->push_back(t);
  }
  return l;
}

class FeedStoreTest : public test::SchemaTest {
 protected:
  FeedStoreTest() : SchemaTest("tf_feedstore") {}
  void SetUp() override {
    SchemaTest::SetUp();
    if (HasFatalFailure()) return;
    Sql("INSERT INTO upstream VALUES ('acme', 'https://b', 'http://e', 'i', "
        "'s')");
    store_.emplace(*pool_, nullptr, milliseconds(5000));
  }
  void TearDown() override {
    store_.reset();
    SchemaTest::TearDown();
  }

  Status Store(std::vector<whmcs::GetTicketResponse> details) {
    std::vector<const whmcs::GetTicketResponse*> ptrs;
    for (const auto& d : details) ptrs.push_back(&d);
    Result<std::optional<Time>> stored = store_->StoreTickets("acme", "", ptrs);
    if (!stored) return std::unexpected(stored.error());
    return {};
  }

  std::optional<PgFeedStore> store_;
};

TEST_F(FeedStoreTest, ProbeReadsUpstreamListAndFingerprintInOneGo) {
  Result<feed::Probe> none = store_->ReadUpstream("nobody", nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->server.has_value());

  feed::ProbeHint hint;
  Result<feed::Probe> empty = store_->ReadUpstream("acme", &hint);
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  ASSERT_TRUE(empty->server.has_value());
  EXPECT_EQ(empty->server->Backend, "https://b");
  EXPECT_FALSE(empty->list.has_value());

  ASSERT_TRUE(store_->StoreList("acme", "", List({1, 2})).has_value());
  Result<feed::Probe> listed = store_->ReadUpstream("acme", &hint);
  ASSERT_TRUE(listed.has_value() && listed->list.has_value());
  ASSERT_TRUE(listed->list->response.has_value());
  EXPECT_THAT(*listed->list->response, HasSubstr("\"Ticket 2\""));
  ASSERT_TRUE(listed->list->lastupdated.has_value());

  // The document is left out while its version is the one known.
  hint.list_version = listed->list->version;
  Result<feed::Probe> known = store_->ReadUpstream("acme", &hint);
  ASSERT_TRUE(known.has_value() && known->list.has_value());
  EXPECT_EQ(known->list->version, listed->list->version);
  EXPECT_FALSE(known->list->response.has_value());
}

// A cache table the probe cannot read (missing, say) fails neither the probe
// nor the upstream's read: the upstream is read alone, the cache counts as
// empty, and the failure is logged.
TEST_F(FeedStoreTest, ProbeOfUnreadableCacheTableReadsTheUpstreamAlone) {
  ASSERT_TRUE(store_->StoreList("acme", "", List({1})).has_value());
  ASSERT_TRUE(Store({Details(1, "one")}).has_value());
  feed::ProbeHint hint;
  hint.tickets_since = "2000-01-01 00:00:00+00";
  for (const std::string table : {"requestlog", "ticketlog"}) {
    SCOPED_TRACE(table);
    ASSERT_TRUE(store_->ReadUpstream("acme", &hint).value().list);
    (void)TakeLog();
    Sql("ALTER TABLE " + table + " RENAME TO gone");
    Result<feed::Probe> probe = store_->ReadUpstream("acme", &hint);
    ASSERT_TRUE(probe.has_value()) << probe.error().message;
    ASSERT_TRUE(probe->server.has_value());
    EXPECT_EQ(probe->server->Backend, "https://b");
    EXPECT_FALSE(probe->list.has_value());
    EXPECT_EQ(TakeLog(),
              std::vector{Line(
                  log::Level::kError, "Unable to read cached ticket list",
                  {{"server", "acme"},
                   {"error", "relation \"" + table + "\" does not exist"}})});
    Sql("ALTER TABLE gone RENAME TO " + table);
  }
}

// Any insert, edit or delete of the ticket rows counted changes the
// fingerprint the probe gives; a new list row changes the list's version.
TEST_F(FeedStoreTest, FingerprintFollowsEveryChangeOfTheRows) {
  ASSERT_TRUE(Store({Details(1, "one"), Details(2, "two")}).has_value());
  const std::vector<std::int64_t> ids = {2, 1, 3};
  Result<feed::TicketRows> rows = store_->LookupTickets("acme", ids);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->rows.size(), 3u);
  ASSERT_TRUE(rows->rows[0] && rows->rows[1]);
  EXPECT_THAT(*rows->rows[0]->response, HasSubstr("\"two\""));
  EXPECT_THAT(*rows->rows[1]->response, HasSubstr("\"one\""));
  EXPECT_FALSE(rows->rows[2].has_value());
  ASSERT_TRUE(rows->since.has_value());

  feed::ProbeHint hint;
  hint.tickets_since = rows->since;
  auto fingerprint = [&] {
    Result<feed::Probe> p = store_->ReadUpstream("acme", &hint);
    EXPECT_TRUE(p.has_value());
    return p ? p->tickets_fingerprint : "";
  };
  EXPECT_EQ(fingerprint(), rows->fingerprint);
  const struct {
    const char* change;
    const char* sql;
  } changes[] = {
      {"edit", "UPDATE ticketlog SET response = response"},
      {"insert",
       "INSERT INTO ticketlog (server, response) VALUES ('acme', "
       "'{\"ticketid\":9}')"},
      {"delete", "DELETE FROM ticketlog WHERE response::text LIKE '%:9}'"},
  };
  std::string before = fingerprint();
  for (const auto& c : changes) {
    SCOPED_TRACE(c.change);
    Sql(c.sql);
    const std::string after = fingerprint();
    EXPECT_NE(after, before);
    before = after;
  }
  // Another upstream's rows are not counted.
  Sql("INSERT INTO ticketlog (server, response) VALUES ('other', '{}')");
  EXPECT_EQ(fingerprint(), before);
}

// A probe whose snapshot shows no write since the last one gives that one's
// answer again; a write committed in between, even by a transaction that
// was already running then, is seen.
// Reads the probe of `name` the way that does not block: sent, then taken
// once its connection's socket reads. A connection without the statement
// prepared yet cannot send it so; the blocking read prepares it there.
Result<feed::Probe> StartedProbe(feed::FeedStore& store, std::string_view name,
                                 const feed::ProbeHint& hint) {
  for (int tries = 0; tries < 8; ++tries) {
    std::unique_ptr<feed::PendingProbe> pending = store.StartProbe(name, hint);
    if (!pending) {
      (void)store.ReadUpstream(name, &hint);
      continue;
    }
    for (;;) {
      if (std::optional<Result<feed::Probe>> taken = pending->Take()) {
        return std::move(*taken);
      }
      pollfd p{pending->socket(), POLLIN, 0};
      if (::poll(&p, 1, 60'000) == 0) return Fail("no answer in a minute");
    }
  }
  return Fail("the probe was never sent");
}

TEST_F(FeedStoreTest, ProbeSeesEveryWriteCommittedBeforeIt) {
  for (const bool started : {false, true}) {
    SCOPED_TRACE(started ? "started" : "blocking");
    Sql("DELETE FROM upstream");
    Sql("INSERT INTO upstream VALUES ('acme', 'https://b', 'http://e', 'i', "
        "'s')");
    ASSERT_TRUE(store_->StoreList("acme", "", List({1})).has_value());
    ASSERT_TRUE(Store({Details(1, "one")}).has_value());
    const std::vector<std::int64_t> ids = {1};
    Result<feed::TicketRows> rows = store_->LookupTickets("acme", ids);
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    feed::ProbeHint hint;
    hint.tickets_since = rows->since;
    Result<feed::Probe> first = store_->ReadUpstream("acme", &hint);
    ASSERT_TRUE(first.has_value() && first->list.has_value());
    hint.list_version = first->list->version;
    auto probe = [&] {
      Result<feed::Probe> p = started ? StartedProbe(*store_, "acme", hint)
                                      : store_->ReadUpstream("acme", &hint);
      EXPECT_TRUE(p.has_value()) << p.error().message;
      return p ? *p : feed::Probe{};
    };
    auto same = [](const feed::Probe& a, const feed::Probe& b) {
      return a.server.has_value() && b.server.has_value() &&
             a.server->Endpoint == b.server->Endpoint &&
             a.server->Secret == b.server->Secret &&
             a.server_version == b.server_version && a.list && b.list &&
             a.list->version == b.list->version &&
             a.list->lastupdated == b.list->lastupdated &&
             a.list->response == b.list->response &&
             a.tickets_fingerprint == b.tickets_fingerprint;
    };
    const feed::Probe known = probe();
    ASSERT_TRUE(known.list.has_value());
    EXPECT_FALSE(known.list->response.has_value());
    EXPECT_TRUE(same(probe(), known));
    EXPECT_TRUE(same(probe(), known));

    // Begun before the probe, committed after it.
    {
      Result<db::Lease> lease = pool_->Acquire();
      ASSERT_TRUE(lease.has_value());
      Result<db::Transaction> tx = db::Transaction::Begin(*lease);
      ASSERT_TRUE(tx.has_value());
      ASSERT_TRUE(
          tx->Exec("UPDATE ticketlog SET response = response").has_value());
      EXPECT_TRUE(same(probe(), known));
      ASSERT_TRUE(tx->Commit().has_value());
    }
    const feed::Probe edited = probe();
    EXPECT_NE(edited.tickets_fingerprint, known.tickets_fingerprint);
    EXPECT_TRUE(same(probe(), edited));

    Sql("UPDATE upstream SET endpoint = 'http://moved'");
    const feed::Probe moved = probe();
    ASSERT_TRUE(moved.server.has_value());
    EXPECT_EQ(moved.server->Endpoint, "http://moved");
    Sql("DELETE FROM upstream");
    EXPECT_FALSE(probe().server.has_value());
  }
}

// A row whose secret cannot be opened is there, unusable: every way of
// reading it (with and without a hint, a probe sent without waiting, the
// store a lock gives) says why, and the store logs it once.
TEST_F(FeedStoreTest, UnreadableSecretIsUnusableAndLoggedOnce) {
  Sql("INSERT INTO upstream VALUES ('locked', 'https://b', 'http://e', 'i', "
      "'tfsec:v2:AAAA')");
  TakeLog();
  const std::string kReason =
      "secret is sealed but no UPSTREAM_SECRET_KEY is configured";
  const feed::ProbeHint hint;
  Result<std::unique_ptr<feed::FeedStore>> locked =
      store_->Exclusive("locked", milliseconds(5000));
  ASSERT_TRUE(locked.has_value() && *locked != nullptr);
  struct Case {
    std::string name;
    Result<feed::Probe> probe;
  } cases[] = {
      {"no hint", store_->ReadUpstream("locked", nullptr)},
      {"hint", store_->ReadUpstream("locked", &hint)},
      {"started", StartedProbe(*store_, "locked", hint)},
      {"locked", (*locked)->ReadUpstream("locked", &hint)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.probe.has_value()) << c.probe.error().message;
    EXPECT_FALSE(c.probe->server.has_value());
    ASSERT_TRUE(c.probe->unusable.has_value());
    EXPECT_EQ(c.probe->unusable->message,
              "Unable to read the stored secret of server locked: " + kReason);
  }
  EXPECT_EQ(TakeLog(), std::vector<std::string>{Line(
                           log::Level::kError, "Unable to read upstream secret",
                           {{"server", "locked"}, {"error", kReason}})});
  // An unknown name is no unusable one.
  Result<feed::Probe> none = store_->ReadUpstream("nobody", &hint);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->server.has_value());
  EXPECT_FALSE(none->unusable.has_value());
}

TEST_F(FeedStoreTest, StoringTicketsKeepsOneRowPerTicket) {
  ASSERT_TRUE(Store({Details(1, "one"), Details(2, "two")}).has_value());
  ASSERT_TRUE(Store({Details(1, "one again")}).has_value());
  EXPECT_EQ(Sql("SELECT count(*)::text FROM ticketlog"), (test::Rows{{"2"}}));
}

// Cache tables altered or re-created under the running store, with other
// column types: its prepared statements are prepared again, so that the
// cache is read and written at once. A probe sent without waiting may be
// refused once; the blocking read after it, and the next one sent, are not.
TEST_F(FeedStoreTest, CacheTablesChangedUnderTheStoreAreUsedAtOnce) {
  struct Case {
    std::string name;
    std::vector<std::string> change;  // {} stands for the schema's name
  };
  const Case cases[] = {
      {"altered",
       {"ALTER TABLE {}.requestlog ALTER response TYPE jsonb",
        "ALTER TABLE {}.ticketlog ALTER response TYPE jsonb"}},
      {"re-created",
       {"DROP TABLE {}.requestlog", "DROP TABLE {}.ticketlog",
        "CREATE TABLE {}.requestlog (server text NOT NULL, response text NOT "
        "NULL, lastupdated timestamp NOT NULL DEFAULT now())",
        "CREATE TABLE {}.ticketlog (server text NOT NULL, response text NOT "
        "NULL, lastupdated timestamp NOT NULL DEFAULT now())"}},
  };
  const std::vector<std::int64_t> ids = {1};
  feed::ProbeHint hint;
  hint.tickets_since = "2000-01-01 00:00:00+00";
  // Every statement of the store prepared on the connections it uses.
  auto use = [&](bool started) {
    EXPECT_TRUE(store_->StoreList("acme", "", List({1})).has_value());
    EXPECT_TRUE(Store({Details(1, "one")}).has_value());
    Result<feed::TicketRows> rows = store_->LookupTickets("acme", ids);
    EXPECT_TRUE(rows.has_value()) << rows.error().message;
    EXPECT_TRUE(rows && rows->rows.at(0).has_value());
    Result<feed::Probe> probe = store_->ReadUpstream("acme", &hint);
    EXPECT_TRUE(probe.has_value() && probe->list.has_value());
    if (!started) return;
    Result<feed::Probe> sent = StartedProbe(*store_, "acme", hint);
    EXPECT_TRUE(sent.has_value() && sent->list.has_value());
  };
  use(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& sql : c.change) {
      Sql(*admin_, fmt::format(fmt::runtime(sql), schema_));
    }
    (void)TakeLog();
    use(false);
    EXPECT_EQ(TakeLog(), std::vector<std::string>{});
    int refused = 0;
    for (int round = 0; round < 3; ++round) {
      std::unique_ptr<feed::PendingProbe> pending =
          store_->StartProbe("acme", hint);
      if (!pending) continue;
      std::optional<Result<feed::Probe>> taken;
      while (!(taken = pending->Take())) {
        pollfd p{pending->socket(), POLLIN, 0};
        (void)::poll(&p, 1, 1000);
      }
      if (!*taken) {
        EXPECT_EQ(taken->error().message,
                  "cached plan must not change result type");
        ++refused;
        EXPECT_TRUE(store_->ReadUpstream("acme", &hint).has_value());
      } else {
        EXPECT_TRUE((*taken)->list.has_value());
      }
    }
    EXPECT_LE(refused, 1);
    Result<feed::Probe> sent = StartedProbe(*store_, "acme", hint);
    EXPECT_TRUE(sent.has_value() && sent->list.has_value());
    EXPECT_EQ(TakeLog(), std::vector<std::string>{});
  }
}

// The time a write gives back is the one its rows are read with later, so
// that a document made now is dated as one made from those rows after.
TEST_F(FeedStoreTest, StoringTicketsGivesTheTimeTheyAreReadWith) {
  const whmcs::GetTicketResponse one = Details(1, "one");
  const whmcs::GetTicketResponse two = Details(2, "two");
  const whmcs::GetTicketResponse* const details[] = {&one, &two};
  Result<std::optional<Time>> stored =
      store_->StoreTickets("acme", "", details);
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  ASSERT_TRUE(stored->has_value());
  const std::int64_t ids[] = {1, 2};
  Result<feed::TicketRows> rows = store_->LookupTickets("acme", ids);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->rows.size(), 2u);
  for (const std::optional<feed::TicketRow>& row : rows->rows) {
    ASSERT_TRUE(row && row->lastupdated);
    EXPECT_EQ(row->lastupdated->unix_nanos, (*stored)->unix_nanos);
  }
}

// Mended: a cache write racing a removal of its upstream stores nothing, so
// a name registered again never sees the old installation's answers.
TEST_F(FeedStoreTest, NothingIsStoredOnceTheUpstreamIsGone) {
  Sql("DELETE FROM upstream");
  Status list = store_->StoreList("acme", "", List({1}));
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message, "Invalid number of rows affected (0)");
  Status tickets = Store({Details(1, "one")});
  ASSERT_FALSE(tickets.has_value());
  EXPECT_EQ(tickets.error().message, "Invalid number of rows affected (0)");
  EXPECT_EQ(Sql("SELECT ((SELECT count(*) FROM requestlog) + "
                "(SELECT count(*) FROM ticketlog))::text"),
            (test::Rows{{"0"}}));
}

// Mended: a fetch that began before its upstream was removed and registered
// again under the same name stored its answers for the new one. Writes name
// the row they were fetched for, as the probe read it.
TEST_F(FeedStoreTest, NothingIsStoredForAnUpstreamRegisteredAnew) {
  feed::ProbeHint hint;
  Result<feed::Probe> hinted = store_->ReadUpstream("acme", &hint);
  Result<feed::Probe> plain = store_->ReadUpstream("acme", nullptr);
  ASSERT_TRUE(hinted.has_value() && plain.has_value());
  const std::string old_row = hinted->server_version;
  ASSERT_FALSE(old_row.empty());
  EXPECT_EQ(plain->server_version, old_row);

  Sql("DELETE FROM upstream");
  Sql("INSERT INTO upstream VALUES ('acme', 'https://new', 'http://e', 'i', "
      "'s')");
  const whmcs::GetTicketResponse one = Details(1, "one");
  const whmcs::GetTicketResponse* const details[] = {&one};
  Result<std::optional<Time>> tickets_stored =
      store_->StoreTickets("acme", old_row, details);
  const Status tickets_status =
      tickets_stored ? Status()
                     : Status(std::unexpected(tickets_stored.error()));
  for (const Status& st :
       {store_->StoreList("acme", old_row, List({1})), tickets_status}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "Invalid number of rows affected (0)");
  }
  EXPECT_EQ(Sql("SELECT ((SELECT count(*) FROM requestlog) + "
                "(SELECT count(*) FROM ticketlog))::text"),
            (test::Rows{{"0"}}));

  const std::string new_row =
      store_->ReadUpstream("acme", nullptr).value().server_version;
  EXPECT_NE(new_row, old_row);
  EXPECT_TRUE(store_->StoreList("acme", new_row, List({1})).has_value());
  EXPECT_TRUE(store_->StoreTickets("acme", new_row, details).has_value());
  EXPECT_EQ(Sql("SELECT ((SELECT count(*) FROM requestlog) + "
                "(SELECT count(*) FROM ticketlog))::text"),
            (test::Rows{{"2"}}));
}

// A removal that comes while a fetch holds the upstream waits for it and
// then removes what it stored.
TEST_F(FeedStoreTest, RemovalWaitsForAWriteInProgress) {
  Result<std::unique_ptr<feed::FeedStore>> held =
      store_->Exclusive("acme", milliseconds(5000));
  ASSERT_TRUE(held.has_value() && *held != nullptr);
  ASSERT_TRUE((*held)->StoreList("acme", "", List({1})).has_value());
  std::atomic<bool> removed{false};
  std::jthread remover([&] {
    auto lease = pool_->Acquire();
    ASSERT_TRUE(lease.has_value());
    auto tx = db::Transaction::Begin(*lease);
    ASSERT_TRUE(tx.has_value());
    for (const char* sql : {"DELETE FROM upstream WHERE server = 'acme'",
                            "DELETE FROM requestlog WHERE server = 'acme'"}) {
      EXPECT_TRUE(tx->Exec(sql).has_value()) << sql;
    }
    EXPECT_TRUE(tx->Commit().has_value());
    removed = true;
  });
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(removed);
  held->reset();  // commits
  remover.join();
  EXPECT_TRUE(removed);
  EXPECT_EQ(Sql("SELECT count(*)::text FROM requestlog"), (test::Rows{{"0"}}));
}

// Counts calls; the list call takes a while, so that requests meet.
class SlowSource final : public feed::TicketSource {
 public:
  Result<whmcs::GetTicketsResponse> GetTickets(const Server&,
                                               const CallContext&) override {
    ++list_calls;
    std::this_thread::sleep_for(milliseconds(300));
    return List({1, 2, 3});
  }
  Result<whmcs::GetTicketResponse> GetTicket(const Server&, std::int64_t id,
                                             const CallContext&) override {
    ++detail_calls;
    return Details(id, "fresh");
  }
  std::atomic<int> list_calls{0};
  std::atomic<int> detail_calls{0};
};

class SystemClock final : public feed::Clock {
 public:
  Time Now() override { return tf::Now(); }
};

// Two processes sharing one database, played by two pipelines with pools of
// their own: readers of both at once cause one fetch in all.
// Locks hold their connections while upstreams are asked: they may take half
// of the pool at most, the rest staying for everything else. Past that the
// caller goes on without a lock.
TEST_F(FeedStoreTest, LocksHoldHalfOfThePoolAtMost) {
  const int half = pool_->Stats().max / 2;
  ASSERT_GE(half, 1);
  std::vector<std::unique_ptr<feed::FeedStore>> held;
  for (int i = 0; i < half; ++i) {
    Result<std::unique_ptr<feed::FeedStore>> lock =
        store_->Exclusive("up" + std::to_string(i), milliseconds(5000));
    ASSERT_TRUE(lock.has_value()) << lock.error().message;
    ASSERT_NE(*lock, nullptr);
    held.push_back(std::move(*lock));
  }
  Result<std::unique_ptr<feed::FeedStore>> refused =
      store_->Exclusive("one more", milliseconds(5000));
  ASSERT_TRUE(refused.has_value()) << refused.error().message;
  EXPECT_EQ(*refused, nullptr);
  Result<feed::Probe> probe = store_->ReadUpstream("acme", nullptr);
  EXPECT_TRUE(probe.has_value()) << probe.error().message;

  held.pop_back();
  Result<std::unique_ptr<feed::FeedStore>> again =
      store_->Exclusive("one more", milliseconds(5000));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_NE(*again, nullptr);
}

// Mended: a lock took the one connection of a pool of one for as long as its
// upstream was asked, and every other request waited for it.
TEST_F(FeedStoreTest, APoolOfOneLendsNoConnectionToALock) {
  std::string dbstring;
  test::ReadTestDbString(dbstring);
  const std::string base = test::WithSearchPath(dbstring, schema_);
  // WithSearchPath gives a URL its query.
  const bool url = base.find("://") != std::string::npos;
  auto one = db::Pool::Create(base + (url ? "&" : " ") + "pool_max_conns=1");
  ASSERT_TRUE(one.has_value()) << one.error().message;
  PgFeedStore store(**one, nullptr, milliseconds(5000));
  Result<std::unique_ptr<feed::FeedStore>> lock =
      store.Exclusive("acme", milliseconds(5000));
  ASSERT_TRUE(lock.has_value()) << lock.error().message;
  EXPECT_EQ(*lock, nullptr);
  EXPECT_EQ((*one)->Stats().in_use, 0);
}

TEST_F(FeedStoreTest, TwoInstancesShareOneFetch) {
  std::string dbstring;
  test::ReadTestDbString(dbstring);
  auto other_pool = db::Pool::Create(test::WithSearchPath(dbstring, schema_));
  ASSERT_TRUE(other_pool.has_value());
  PgFeedStore other_store(**other_pool, nullptr, milliseconds(5000));
  SlowSource source;
  SystemClock clock;
  feed::PipelineOptions options;
  feed::Pipeline first(*store_, source, clock, options);
  feed::Pipeline second(other_store, source, clock, options);

  std::atomic<int> documents{0};
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < 8; ++i) {
      readers.emplace_back([&, i] {
        feed::Pipeline& p = i % 2 == 0 ? first : second;
        if (p.Run({"acme", false}).kind == feed::FeedOutcome::Kind::kDocument) {
          ++documents;
        }
      });
    }
  }
  EXPECT_EQ(documents, 8);
  EXPECT_EQ(source.list_calls, 1);
  EXPECT_EQ(source.detail_calls, 3);
  EXPECT_EQ(Sql("SELECT count(*)::text FROM requestlog"), (test::Rows{{"1"}}));
}

// A request whose probe waits for another request's probe, which waits on a
// lock another session holds, ends within one answer timeout of its start:
// the wait for the other request's statement and its own share it.
TEST_F(FeedStoreTest, RequestWaitingOnAnotherRequestsStatementEndsInOneBound) {
  constexpr milliseconds kBound(2000);
  std::string dbstring;
  test::ReadTestDbString(dbstring);
  auto bounded_pool =
      db::Pool::Create(test::WithSearchPath(dbstring, schema_),
                       db::PoolOptions{.answer_timeout = kBound});
  ASSERT_TRUE(bounded_pool.has_value());
  PgFeedStore bounded(**bounded_pool, nullptr, milliseconds(5000));
  SlowSource source;
  SystemClock clock;
  feed::PipelineOptions options;
  options.db_wait = kBound;
  feed::Pipeline pipeline(bounded, source, clock, options);

  // Another session holds the upstream table.
  Result<db::Lease> holder = admin_->Acquire();
  ASSERT_TRUE(holder.has_value());
  Result<db::Transaction> tx = db::Transaction::Begin(*holder);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(
      tx->Exec("LOCK TABLE " + schema_ + ".upstream IN ACCESS EXCLUSIVE MODE"));
  auto waiting_on_locks = [&] {
    return Sql(*admin_,
               "SELECT count(*)::text FROM pg_stat_activity WHERE "
               "wait_event_type = 'Lock' AND datname = current_database()");
  };
  using Steady = std::chrono::steady_clock;
  const std::string timed_out =
      "timed out after 2s waiting for the database to answer";
  feed::FeedOutcome first_out, second_out;
  Steady::duration second_took{};
  std::jthread first([&] { first_out = pipeline.Run({"acme", false}); });
  for (int polls = 0; waiting_on_locks() != test::Rows{{"1"}}; ++polls) {
    ASSERT_LT(polls, 6000) << "the first probe never waited on the lock";
    std::this_thread::sleep_for(milliseconds(10));
  }
  std::jthread second([&] {
    const Steady::time_point start = Steady::now();
    second_out = pipeline.Run({"acme", false});
    second_took = Steady::now() - start;
  });
  first.join();
  second.join();
  EXPECT_TRUE(tx->Commit().has_value());
  for (const feed::FeedOutcome* out : {&first_out, &second_out}) {
    EXPECT_EQ(out->kind, feed::FeedOutcome::Kind::kFailed);
    EXPECT_EQ(out->error.message, timed_out);
  }
  // Twice the bound without the shared deadline; half of it is the margin.
  EXPECT_LT(second_took, kBound * 3 / 2);
  EXPECT_EQ(source.list_calls, 0);
}

}  // namespace
}  // namespace tf::store

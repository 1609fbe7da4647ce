#include "store/feed_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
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
  static void DbResultCheck(const db::DbResult<db::Rows>& res,
                            std::string_view sql) {
    EXPECT_TRUE(res.has_value()) << sql << ": " << res.error().message;
  }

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

// A fetch's writes are each committed on their own: what it stored is seen
// by other sessions while it holds the lock, and a removal that comes
// meanwhile answers without waiting for the fetch, which then stores nothing
// more.
TEST_F(FeedStoreTest, RemovalDuringAFetchAnswersAtOnceAndEndsItsWrites) {
  Result<std::unique_ptr<feed::FeedStore>> held =
      store_->Exclusive("acme", milliseconds(5000));
  ASSERT_TRUE(held.has_value() && *held != nullptr);
  const std::string row =
      (*held)->ReadUpstream("acme", nullptr).value().server_version;
  ASSERT_TRUE((*held)->StoreList("acme", row, List({1})).has_value());
  EXPECT_EQ(Sql(*admin_, "SELECT count(*)::text FROM " + schema_ +
                             ".requestlog WHERE server = 'acme'"),
            (test::Rows{{"1"}}));

  // Here, with the lock held: a removal that waited for the fetch would
  // run into the lock_timeout (a bound on a hang, not a measure).
  auto lease = pool_->Acquire();
  ASSERT_TRUE(lease.has_value());
  auto tx = db::Transaction::Begin(*lease);
  ASSERT_TRUE(tx.has_value());
  for (const char* sql : {"SET LOCAL lock_timeout = '60s'",
                          "DELETE FROM upstream WHERE server = 'acme'",
                          "DELETE FROM requestlog WHERE server = 'acme'"}) {
    DbResultCheck(tx->Exec(sql), sql);
  }
  ASSERT_TRUE(tx->Commit().has_value());

  const whmcs::GetTicketResponse one = Details(1, "one");
  const whmcs::GetTicketResponse* const details[] = {&one};
  Status list = (*held)->StoreList("acme", row, List({1}));
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message, "Invalid number of rows affected (0)");
  Result<std::optional<Time>> tickets =
      (*held)->StoreTickets("acme", row, details);
  ASSERT_FALSE(tickets.has_value());
  EXPECT_EQ(tickets.error().message, "Invalid number of rows affected (0)");
  held->reset();
  EXPECT_EQ(Sql("SELECT ((SELECT count(*) FROM requestlog) + "
                "(SELECT count(*) FROM ticketlog))::text"),
            (test::Rows{{"0"}}));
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
// Two processes on one database, played by stores with pools of their own.
class FeedStoreLockTest : public FeedStoreTest {
 protected:
  void SetUp() override {
    FeedStoreTest::SetUp();
    if (HasFatalFailure()) return;
    std::string dbstring;
    test::ReadTestDbString(dbstring);
    auto pool = db::Pool::Create(test::WithSearchPath(dbstring, schema_));
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    other_pool_ = *pool;
    other_.emplace(*other_pool_, nullptr, milliseconds(5000));
  }
  void TearDown() override {
    other_.reset();
    other_pool_.reset();
    FeedStoreTest::TearDown();
  }

  // A lock name of this test alone: locks are the whole database's.
  std::string Name(std::string_view name) const {
    return schema_ + "/" + std::string(name);
  }

  // The lock of `name` through `store`, null when the wait ran out.
  static std::unique_ptr<feed::FeedStore> Lock(PgFeedStore& store,
                                               const std::string& name,
                                               milliseconds wait) {
    Result<std::unique_ptr<feed::FeedStore>> lock = store.Exclusive(name, wait);
    EXPECT_TRUE(lock.has_value()) << lock.error().message;
    return lock ? std::move(*lock) : nullptr;
  }

  // Of the advisory locks of `names` held now: how many, and by how many
  // sessions.
  test::Rows HeldLocks(const std::vector<std::string>& names) {
    std::string array = "{";
    for (const std::string& n : names) {
      if (array.size() > 1) array += ',';
      array += '"';
      for (const char c : n) {
        if (c == '"' || c == '\\') array += '\\';
        array += c;
      }
      array += '"';
    }
    array += '}';
    return Sql(*admin_,
               "SELECT count(*)::text, count(DISTINCT l.pid)::text "
               "FROM pg_locks l WHERE l.locktype = 'advisory' AND "
               "l.classid = 29798 AND l.objsubid = 2 AND l.granted AND "
               "l.objid::bigint IN (SELECT hashtext(n)::bigint & 4294967295 "
               "FROM unnest($1::text[]) n)",
               {array});
  }

  std::shared_ptr<db::Pool> other_pool_;
  std::optional<PgFeedStore> other_;
};

// One name is held by one store at a time, of one process or another; two
// names are not.
TEST_F(FeedStoreLockTest, StoresExcludeEachOtherForOneNameOnly) {
  std::unique_ptr<feed::FeedStore> held =
      Lock(*store_, Name("acme"), milliseconds(5000));
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(HeldLocks({Name("acme")}), (test::Rows{{"1", "1"}}));
  for (PgFeedStore* store : {&*other_, &*store_}) {
    SCOPED_TRACE(store == &*store_ ? "same store" : "other store");
    EXPECT_EQ(Lock(*store, Name("acme"), milliseconds(50)), nullptr);
  }
  std::unique_ptr<feed::FeedStore> second =
      Lock(*other_, Name("other"), milliseconds(5000));
  EXPECT_NE(second, nullptr);
  // A lock already held by the store given is not taken twice.
  Result<std::unique_ptr<feed::FeedStore>> nested =
      held->Exclusive(Name("third"), milliseconds(50));
  EXPECT_FALSE(nested.has_value());

  held.reset();
  std::unique_ptr<feed::FeedStore> after =
      Lock(*other_, Name("acme"), milliseconds(5000));
  EXPECT_NE(after, nullptr);
  // The lock taken over by the other process, the first has none left.
  EXPECT_EQ(HeldLocks({Name("acme"), Name("other")}), (test::Rows{{"2", "1"}}));
}

// A thousand locks at once, names of every kind of character, through one
// store: one session holds them all, and no pooled connection is lent.
TEST_F(FeedStoreLockTest, ThousandLocksHoldOneConnection) {
  std::vector<std::string> names;
  for (const std::string odd :
       {"a\"b", "c\\d", "e,f", "{g}", " h ", "NULL", "\u00e9t\u00e9"}) {
    names.push_back(Name(odd));
  }
  while (names.size() < 1000)
    names.push_back(Name(std::to_string(names.size())));
  std::mutex mu;
  std::condition_variable done_cv;
  std::vector<std::unique_ptr<feed::FeedStore>> held;
  int answered = 0;
  for (const std::string& name : names) {
    store_->ExclusiveAsync(name, milliseconds(60000), {},
                           [&](Result<std::unique_ptr<feed::FeedStore>> lock) {
                             std::lock_guard guard(mu);
                             EXPECT_TRUE(lock.has_value())
                                 << lock.error().message;
                             if (lock && *lock)
                               held.push_back(std::move(*lock));
                             ++answered;
                             done_cv.notify_all();
                           });
  }
  {
    std::unique_lock guard(mu);
    done_cv.wait(guard, [&] { return answered == 1000; });
  }
  EXPECT_EQ(held.size(), 1000U);
  EXPECT_EQ(pool_->Stats().in_use, 0);
  EXPECT_EQ(HeldLocks(names), (test::Rows{{"1000", "1"}}));
  // Each is the named upstream's and no other's.
  EXPECT_EQ(Lock(*other_, names[1], milliseconds(50)), nullptr);
  EXPECT_NE(Lock(*other_, Name("c\\\\d"), milliseconds(5000)), nullptr);
  // The pool serves everything else meanwhile.
  Result<feed::Probe> probe = store_->ReadUpstream("acme", nullptr);
  EXPECT_TRUE(probe.has_value() && probe->server.has_value());

  held.clear();
  std::unique_ptr<feed::FeedStore> again =
      Lock(*other_, names.back(), milliseconds(5000));
  EXPECT_NE(again, nullptr);
}

// A wait ends, giving no lock, when the caller's stop is requested, as when
// its wait runs out or its deadline passes.
TEST_F(FeedStoreLockTest, WaitForALockEndsByStopWaitOrDeadline) {
  std::unique_ptr<feed::FeedStore> held =
      Lock(*store_, Name("acme"), milliseconds(5000));
  ASSERT_NE(held, nullptr);

  std::stop_source stop;
  CallContext stoppable;
  stoppable.stop = stop.get_token();
  std::promise<Result<std::unique_ptr<feed::FeedStore>>> given;
  other_->ExclusiveAsync(Name("acme"), milliseconds(600000), stoppable,
                         [&](Result<std::unique_ptr<feed::FeedStore>> lock) {
                           given.set_value(std::move(lock));
                         });
  stop.request_stop();
  Result<std::unique_ptr<feed::FeedStore>> stopped = given.get_future().get();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message;
  EXPECT_EQ(*stopped, nullptr);

  CallContext past;
  past.deadline = CallContext::Clock::now();
  CallContext db_past;
  db_past.db_deadline = CallContext::Clock::now();
  for (const auto& [what, context] :
       {std::pair{"deadline", past}, std::pair{"db_deadline", db_past}}) {
    SCOPED_TRACE(what);
    Result<std::unique_ptr<feed::FeedStore>> lock =
        other_->Exclusive(Name("acme"), milliseconds(600000), context);
    ASSERT_TRUE(lock.has_value()) << lock.error().message;
    EXPECT_EQ(*lock, nullptr);
  }
  EXPECT_EQ(Lock(*other_, Name("acme"), milliseconds(1)), nullptr);
}

// A lock connection the server ends loses its locks (another process may
// then take them: two fetches at worst), is logged once, and is made anew.
TEST_F(FeedStoreLockTest, LostLockConnectionIsMadeAnew) {
  std::unique_ptr<feed::FeedStore> held =
      Lock(*store_, Name("acme"), milliseconds(5000));
  ASSERT_NE(held, nullptr);
  const test::Rows pid =
      Sql(*admin_,
          "SELECT pid::text FROM pg_locks WHERE locktype = 'advisory' AND "
          "classid = 29798 AND objsubid = 2 AND "
          "objid::bigint = hashtext($1)::bigint & 4294967295",
          {Name("acme")});
  ASSERT_EQ(pid.size(), 1U);
  EXPECT_EQ(
      Sql(*admin_, "SELECT pg_terminate_backend($1::int)::text", {*pid[0][0]}),
      (test::Rows{{"true"}}));
  std::unique_ptr<feed::FeedStore> taken_over =
      Lock(*other_, Name("acme"), milliseconds(5000));
  EXPECT_NE(taken_over, nullptr);
  (void)TakeLog();

  held.reset();
  std::unique_ptr<feed::FeedStore> next =
      Lock(*store_, Name("next"), milliseconds(5000));
  EXPECT_NE(next, nullptr);
  EXPECT_EQ(HeldLocks({Name("next")}), (test::Rows{{"1", "1"}}));
  const std::vector<std::string> log = TakeLog();
  ASSERT_EQ(log.size(), 1U);
  // The error's text is the client library's.
  std::string head = Line(log::Level::kError,
                          "Lost the connection holding the upstreams' locks");
  head.pop_back();
  EXPECT_THAT(log[0], ::testing::StartsWith(head + " error="));
}

// The probes read the zone by the table's own column once the store has
// found whether there is one, or as none on a table made before it.
TEST_F(FeedStoreTest, ProbesReadTheZoneAsTheTableHoldsIt) {
  std::string dbstring;
  test::ReadTestDbString(dbstring);
  const std::string base = test::WithSearchPath(dbstring, schema_);
  const bool url = base.find("://") != std::string::npos;
  Sql("UPDATE upstream SET timezone = 'Europe/Berlin'");
  struct Case {
    std::string name;
    std::string zone;
    std::string statements;  // the probes prepared on the session
  } cases[] = {
      {"column", "Europe/Berlin", "tf_probe_no_tickets_zone,tf_probe_zone"},
      {"no column", "", "tf_probe_no_tickets_no_zone,tf_probe_no_zone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.zone.empty()) Sql("ALTER TABLE upstream DROP COLUMN timezone");
    // One session, so that its prepared statements can be read.
    auto one = db::Pool::Create(base + (url ? "&" : " ") + "pool_max_conns=1");
    ASSERT_TRUE(one.has_value()) << one.error().message;
    PgFeedStore store(**one, nullptr, milliseconds(5000));
    for (const bool tickets : {true, false}) {
      feed::ProbeHint hint;
      if (tickets) hint.tickets_since = "2000-01-01 00:00:00+00";
      Result<feed::Probe> probe = store.ReadUpstream("acme", &hint);
      ASSERT_TRUE(probe.has_value()) << probe.error().message;
      ASSERT_TRUE(probe->server.has_value());
      EXPECT_EQ(probe->server->TimeZone, c.zone);
    }
    EXPECT_EQ(Sql(**one,
                  "SELECT string_agg(name, ',' ORDER BY name) FROM "
                  "pg_prepared_statements WHERE name LIKE 'tf\\_probe%'"),
              (test::Rows{{c.statements}}));
  }
}

// Mended: a lock took the one connection of a pool of one for as long as its
// upstream was asked, and every other request waited for it. Now it takes
// none of the pool's.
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
      store.Exclusive(schema_ + "/acme", milliseconds(5000));
  ASSERT_TRUE(lock.has_value()) << lock.error().message;
  EXPECT_NE(*lock, nullptr);
  EXPECT_EQ((*one)->Stats().in_use, 0);
  Result<feed::Probe> probe = (*lock)->ReadUpstream("acme", nullptr);
  EXPECT_TRUE(probe.has_value() && probe->server.has_value());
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

/*
 * Calls the handlers of Config directly, with no server or routing, and compares whole replies:
 * status, headers in order, and body. Behind them stand in-memory fakes for the feed, the upstream
 * table and the ticket source, which answer what a test sets and record what they were asked. The
 * fixture wires the fakes into a Config, and its Call helper runs a handler either as on a worker
 * or as on the socket thread with a deferral. Most tests loop over a table of cases; since the
 * fakes and the log capture live across a whole loop, a case sets its results and clears the
 * records it checks before the call. The last test covers SendRSSResponse on its own.
 */
#include "service/handlers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "feed/ports.h"
#include "feed/upstream_table.h"
#include "http/message.h"
#include "http/test_support.h"
#include "log/capture.h"
#include "log/log.h"
#include "log/refusal.h"
#include "service/access.h"
#include "service/config.h"
#include "service/ports.h"
#include "util/time.h"

namespace tf::service {
namespace {

using http::Request;
using http::test::Headers;
using http::test::HeadersOf;

// Compared as an ordered list, so these stand in the order ErrorReply sets them. A header the
// handler sets before calling ErrorReply comes in front of them.
const Headers kErrorHeaders = {{"Content-Type", "text/plain; charset=utf-8"},
                               {"X-Content-Type-Options", "nosniff"}};
// The handlers pass this text without the newline at its end; the error reply adds one, so the
// expected error bodies here carry it.
const std::string kNoName =
    "No WHMCS upstream name provided. Please provide one as a urlencoded "
    "form\n";

// Gives the outcome it was set to, and records what it was asked.
class FakeFeeds final : public FeedRequests {
 public:
  // With `variant` defaulting to empty, a case for the default document lists three values, as in
  // {"acme", false, false}. The comparison operator lets whole records be checked with EXPECT_EQ.
  struct Call {
    std::string name;
    bool nocache;
    bool async;
    std::string variant = "";
    friend bool operator==(const Call&, const Call&) = default;
  };

  // The worker's path: the outcome is returned directly and the call is recorded with async false,
  // which is how a test tells it from RunAsync.
  feed::FeedOutcome Run(const feed::FeedRequest& request) override {
    calls.push_back({request.name, request.nocache, false, request.variant});
    return outcome;
  }
  // The outcome comes through `offload`, as the pipeline's does from its
  // workers.
  void RunAsync(feed::FeedRequest request, const feed::Offload& offload,
                std::function<void(feed::FeedOutcome)> done,
                const feed::AwaitReadable&) override {
    // Recorded before the work is offloaded, so the call shows even if the work were never run.
    calls.push_back({request.name, request.nocache, true, request.variant});
    // `outcome` is read when the work runs, not when it is queued. With FakeDeferral the work runs
    // inside this call, so `done` has already sent the reply when RunAsync returns.
    offload([this, done = std::move(done)] { done(outcome); });
  }

  // Set before a call and handed out as a copy, so the same outcome serves both the direct and the
  // deferred run of a case.
  feed::FeedOutcome outcome;
  std::vector<Call> calls;
};

// An upstream table without storage: results are fixed by the test, whatever was inserted or
// removed before. Contains therefore does not reflect earlier Inserts; a test that needs an
// unknown name sets contains_result to false.
class FakeUpstreams final : public feed::UpstreamTable {
 public:
  // Decides whether a secret that begins with the sealed prefix is refused (false) or goes on to
  // the trial (true).
  bool SealsSecrets() const override { return seals; }
  // The handler asks SealedPrefixOf, which is left to the base class; this value is the prefix
  // that the expected refusal text names.
  std::string_view SealedPrefix() const override { return "tfsec:v1:"; }
  Status Insert(const Server& srv) override {
    std::lock_guard lock(mu);
    // Recorded whatever the result, so a row whose insert fails is still expected in `inserted`.
    // The lock is needed because eight registrations reach this from their own threads in one
    // test.
    inserted.push_back(srv);
    return insert_result;
  }
  // Asked by the handler when the form names a zone, and not otherwise.
  Result<bool> StoresTimeZones() override { return stores_zones; }
  Result<bool> Contains(std::string_view name) override {
    std::lock_guard lock(mu);
    looked_up.emplace_back(name);
    return contains_result;
  }
  Result<bool> Replace(const Server& srv) override {
    std::lock_guard lock(mu);
    // As with Insert, the row is recorded even when the answer is an error or false, which is how
    // a test sees that the write was tried.
    replaced.push_back(srv);
    return replace_result;
  }
  Result<bool> Remove(std::string_view name) override {
    std::lock_guard lock(mu);
    removed.emplace_back(name);
    return remove_result;
  }
  Result<std::vector<feed::UpstreamListing>> List() override {
    // There are no arguments to record, so a count is enough. It takes no lock because the
    // listings are called from one thread.
    ++listed;
    return list_result;
  }

  bool seals = false;
  // A default Status is success, so a test that sets nothing gets a table that accepts the row.
  Status insert_result;
  Result<bool> remove_result = true;
  Result<bool> contains_result = true;
  Result<bool> stores_zones = true;
  Result<bool> replace_result = true;
  std::vector<Server> inserted;
  std::vector<std::string> looked_up;
  std::vector<Server> replaced;
  std::vector<std::string> removed;
  Result<std::vector<feed::UpstreamListing>> list_result;
  int listed = 0;
  std::mutex mu;  // guards the calls' records while calls run at once
};

// Answers the trial's ticket list call; no other call is expected.
class FakeTickets final : public feed::TicketSource {
 public:
  Result<whmcs::GetTicketsResponse> GetTickets(
      const Server& srv, const CallContext& context) override {
    {
      // Locked for the records alone; the lock must be released before `during` runs.
      std::lock_guard lock(mu);
      asked.push_back(srv);
      // The handler passes a context with a stop token and no deadline, so false is what the tests
      // expect here.
      bounded.push_back(context.HasDeadline());
    }
    // Outside the lock on purpose: `during` may block until several calls are inside it. If `mu`
    // were still held, a second call could not record itself and the eight trials would never
    // gather.
    if (during) during(context);
    return list;
  }
  Result<whmcs::GetTicketResponse> GetTicket(const Server&, std::int64_t,
                                             const CallContext&) override {
    // ADD_FAILURE marks the test as failed but goes on, so a value must still be returned; an
    // error is the plainest one.
    ADD_FAILURE() << "the handlers never ask for a ticket's details";
    return Fail("unexpected");
  }

  // An empty ticket list counts as a passed trial: the handler looks at whether the call
  // succeeded, not at what it lists.
  Result<whmcs::GetTicketsResponse> list = whmcs::GetTicketsResponse{};
  std::vector<Server> asked;
  // Per call, whether it came with a deadline of its own.
  std::vector<bool> bounded;
  // Runs in each call before it answers (calls from several threads).
  std::function<void(const CallContext&)> during;
  std::mutex mu;  // guards asked and bounded while calls run at once
};

// A deferral as the socket thread's: the same writer, work run at once.
class FakeDeferral final : public http::Deferral {
 public:
  // Keeps a reference, so the writer must outlive the deferral's use. In Call both are locals of
  // the same function, and the work has run before it returns.
  explicit FakeDeferral(http::ResponseWriter& w) : w_(w) {}
  http::ResponseWriter& writer() override { return w_; }
  // Counted rather than flagged, so that a reply finished twice is caught as well as one never
  // finished.
  void Finish() override { ++finished; }
  // Running the work inline makes the deferred path synchronous: when the handler returns, the
  // reply is complete and the writer can be read without waiting.
  void Offload(std::function<void()> work) override { work(); }
  void AwaitReadable(int, std::chrono::steady_clock::time_point,
                     std::function<void(bool)> ready) override {
    ready(false);
  }

  int finished = 0;

 private:
  http::ResponseWriter& w_;
};

// A whole reply as one value, so one EXPECT_EQ catches a wrong status, a missing, extra or
// reordered header, and a wrong body together.
struct Reply {
  int status = 0;
  Headers headers;
  std::string body;
  friend bool operator==(const Reply&, const Reply&) = default;
};

// GoogleTest finds this by argument lookup and prints both replies with it when a comparison
// fails.
std::ostream& operator<<(std::ostream& os, const Reply& r) {
  os << r.status << " {";
  for (const auto& [name, value] : r.headers)
    os << name << ": " << value << "; ";
  return os << "} \"" << r.body << "\"";
}

// A log line as the capture holds it: without its time.
std::string Line(log::Level level, std::string_view message,
                 std::initializer_list<log::Attr> attrs = {}) {
  // Copied into a vector because the formatter is handed a container, while callers write their
  // attributes as a braced list.
  std::vector<log::Attr> v(attrs);
  // The zero time only fills the stamp, which is then cut off with the first 20 characters.
  // TakeLog strips the stamp from the captured lines, so both sides compare without a time.
  return log::FormatLine(Time{}, level, message, v).substr(20);
}

using Handler = void (Config::*)(http::ResponseWriter&, const Request&) const;

// GoogleTest builds a new fixture for each TEST_F, so fakes, log and Config start fresh in every
// test. Within one test they are shared by all its cases, and a loop must clear what it checks.
class HandlersTest : public testing::Test {
 protected:
  // The registration cap and the record of its refusals keep Config's defaults, so tests meet the
  // real limit of kMaxRegistrations and not a fake one.
  void SetUp() override {
    cfg_.feed = feeds_;
    cfg_.upstreams = upstreams_;
    cfg_.tickets = tickets_;
    // No test here calls this; it is set because Config allows no empty port.
    cfg_.readiness = [] { return Status(); };
    cfg_.log = &logger_;
  }

  // The two requests that take an upstream's values: registration and
  // update.
  struct Way {
    // What differs between registration and update for the same form, so that the shared checks
    // can be run through both.
    std::string method, target;
    Handler handler;
    int status;                          // of a value that fits
    const std::vector<Server>* written;  // where a value that fits goes
  };
  // `written` points at the fake's vectors themselves, not at their elements, so it stays good
  // while a loop clears and refills them. It must not outlive upstreams_.
  std::vector<Way> Ways() const {
    return {{"POST", "/v1/upstream", &Config::AddUpstream, 201,
             &upstreams_->inserted},
            {"PUT", "/v1/upstreams", &Config::UpdateUpstream, 200,
             &upstreams_->replaced}};
  }

  // The reply of `handler` to `r`, run as on a worker thread, or as on the
  // socket thread (may defer) when `on_socket_thread`.
  Reply Call(Handler handler, Request r, bool on_socket_thread = false) {
    // A fresh writer per call, so nothing of an earlier reply can show in this one.
    http::ResponseWriter w;
    std::shared_ptr<FakeDeferral> deferral;
    // Without AllowDefer the writer cannot defer, and GetTickets takes the branch that runs the
    // feed in place.
    if (on_socket_thread) {
      deferral = std::make_shared<FakeDeferral>(w);
      w.AllowDefer(deferral);
    }
    (cfg_.*handler)(w, r);
    // Stays false on the socket thread too when the handler answered before deferring, as it does
    // for a request that names no upstream.
    deferred_ = w.deferred();
    if (deferred_) {
      // A deferral exists whenever the reply was deferred, as it can only be deferred after
      // AllowDefer. One Finish is the rule: none would leave the client waiting.
      EXPECT_EQ(deferral->finished, 1);
    }
    // Safe to read at this point because FakeDeferral runs offloaded work inline, so a deferred
    // reply is already written.
    return {w.status(), HeadersOf(w), std::string(w.body())};
  }

  // The handlers' log lines since the last call, without their time stamp.
  std::vector<std::string> TakeLog() {
    // Taking the lines also empties the capture. A loop that calls this once per case therefore
    // starts the next case with an empty log.
    std::vector<std::string> out;
    for (const std::string& line : log_.Take()) {
      out.emplace_back(log::StripStamp(line));
    }
    return out;
  }

  // Kept under their concrete types so that tests can set results and read records, while cfg_
  // holds the same objects as its ports.
  std::shared_ptr<FakeFeeds> feeds_ = std::make_shared<FakeFeeds>();
  std::shared_ptr<FakeUpstreams> upstreams_ = std::make_shared<FakeUpstreams>();
  std::shared_ptr<FakeTickets> tickets_ = std::make_shared<FakeTickets>();
  Config cfg_;
  bool deferred_ = false;  // whether the last Call's reply was deferred

 private:
  // The handlers log here, not to the process's log.
  log::Logger logger_;
  // Declared after logger_ on purpose: members are built in order and destroyed in reverse, so the
  // logger exists for the whole life of the capture that refers to it.
  log::ScopedCapture log_{logger_};
};

// A GET carries its form in the target's query, so the body stays empty.
Request Get(std::string target, std::vector<http::Header> headers = {}) {
  return Request{"GET", std::move(target), "HTTP/1.1", std::move(headers), "",
                 false, "127.0.0.1:1",     {}};
}

// The Content-Type marks the body as a urlencoded form. A DELETE passes an empty body and puts its
// form in `target`.
Request FormRequest(std::string method, std::string target, std::string body) {
  return Request{std::move(method),
                 std::move(target),
                 "HTTP/1.1",
                 {{"Content-Type", "application/x-www-form-urlencoded"}},
                 std::move(body),
                 false,
                 "127.0.0.1:1",
                 {}};
}

// The Server that kAcmeForm plus "&secret=s3cret" must decode to, with TimeZone left empty. A
// change to one needs the same change to the other.
Server Acme(std::string secret = "s3cret") {
  Server s;
  s.Name = "acme";
  s.Endpoint = "https://acme.example/includes/api.php";
  s.Backend = "https://acme.example/admin/";
  s.Identifier = "ident";
  s.Secret = std::move(secret);
  return s;
}

// Leaves out the secret, so that used alone it is the case of a missing value, and the other cases
// can append the secret they need. %3A and %2F decode to ":" and "/", which gives the URLs of
// Acme().
const std::string kAcmeForm =
    "whmcs=acme&endpoint=https%3A%2F%2Facme.example%2Fincludes%2Fapi.php"
    "&backend=https%3A%2F%2Facme.example%2Fadmin%2F&identifier=ident";

// The rows follow a registration through its steps: parsing, needed values, the sealed prefix, the
// trial, the insert. For each, `tried` and `inserted` tell how far it came.
TEST_F(HandlersTest, AddUpstream) {
  // This refusal is answered without a log line, unlike the checks on length, URL and zone, so its
  // row expects an empty log.
  const std::string sealed_error =
      "Unable to add server. Got error: a secret beginning with tfsec:v1: "
      "can only be stored when UPSTREAM_SECRET_KEY is set\n";
  // An absent `tried` means that no trial may be made, and an absent `inserted` that nothing may
  // be written. A trial given as {} is a success with an empty list; in rows refused earlier it is
  // not reached.
  struct Case {
    std::string name;
    std::string body;
    bool seals = false;
    Result<whmcs::GetTicketsResponse> trial = whmcs::GetTicketsResponse{};
    Status insert_result;
    Reply want;
    std::optional<Server> tried = std::nullopt;     // the trial's upstream
    std::optional<Server> inserted = std::nullopt;  // the row stored
    std::vector<std::string> log = {};
  };
  // The order of the checks shows in the "no name" row: its endpoint "e" is no URL either, yet the
  // reply is the one for a missing value, which is checked first. A missing secret gets that same
  // text. When the store fails, the row is still expected in `inserted`, as the fake records
  // before it answers. A failed trial is logged without the error, while the reply does carry it.
  const Case cases[] = {
      {"bad form",
       "whmcs=%zz",
       false,
       {},
       {},
       Reply{400, kErrorHeaders, "invalid URL escape \"%zz\"\n"}},
      {"no name",
       "endpoint=e&backend=b&identifier=i&secret=s",
       false,
       {},
       {},
       Reply{400, kErrorHeaders, kNoName}},
      {"no secret",
       kAcmeForm,
       false,
       {},
       {},
       Reply{400, kErrorHeaders, kNoName}},
      {"empty secret",
       kAcmeForm + "&secret=",
       false,
       {},
       {},
       Reply{400, kErrorHeaders, kNoName}},
      {"sealed-looking secret without a key",
       kAcmeForm + "&secret=tfsec%3Av1%3Aabc",
       false,
       {},
       {},
       Reply{400, kErrorHeaders, sealed_error}},
      {"sealed-looking secret with a key",
       kAcmeForm + "&secret=tfsec%3Av1%3Aabc",
       true,
       {},
       {},
       Reply{201, {}, ""},
       Acme("tfsec:v1:abc"),
       Acme("tfsec:v1:abc")},
      {"trial fails",
       kAcmeForm + "&secret=s3cret",
       false,
       Fail("Got error from upstream: Authentication Failed"),
       {},
       Reply{400, kErrorHeaders,
             "Unable to add server. Got error: Got error from upstream: "
             "Authentication Failed\n"},
       Acme(),
       std::nullopt,
       {Line(log::Level::kError, "Unable to add server, credentials invalid")}},
      {"store fails",
       kAcmeForm + "&secret=s3cret",
       false,
       whmcs::GetTicketsResponse{},
       Fail("Failed to insert. Error: duplicate key"),
       Reply{500, kErrorHeaders,
             "Unable to add server. Got error: Failed to insert. Error: "
             "duplicate key\n"},
       Acme(),
       Acme(),
       {Line(log::Level::kError, "Unable to add server",
             {{"error", "Failed to insert. Error: duplicate key"}})}},
      {"registered",
       kAcmeForm + "&secret=s3cret",
       false,
       {},
       {},
       Reply{201, {}, ""},
       Acme(),
       Acme()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes are shared by all rows, so each result is set again and each record cleared; a
    // leftover from the row before would otherwise be taken for this one's.
    upstreams_->seals = c.seals;
    upstreams_->insert_result = c.insert_result;
    upstreams_->inserted.clear();
    tickets_->list = c.trial;
    tickets_->asked.clear();
    tickets_->bounded.clear();

    EXPECT_EQ(
        Call(&Config::AddUpstream, FormRequest("POST", "/v1/upstream", c.body)),
        c.want);
    // Comparing the whole vector checks both the values given to the trial and their number: a
    // second trial, or one made where none is due, fails here.
    EXPECT_EQ(tickets_->asked,
              c.tried ? std::vector<Server>{*c.tried} : std::vector<Server>{});
    // The client's own bound, not one of the trial's.
    for (bool bounded : tickets_->bounded) EXPECT_FALSE(bounded);
    EXPECT_EQ(upstreams_->inserted, c.inserted
                                        ? std::vector<Server>{*c.inserted}
                                        : std::vector<Server>{});
    // Also empties the capture for the next row, so it must run in every pass.
    EXPECT_EQ(TakeLog(), c.log);
  }
}

// `fields` as an application/x-www-form-urlencoded body.
std::string Urlencoded(
    std::vector<std::pair<std::string, std::string>> fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // The separator goes in front of every field but the first. Field names are written as they
    // are, so they must be plain words.
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    for (const char c : value) {
      // isalnum is undefined for a negative argument, and char may be signed, so bytes above 0x7F
      // must be converted first.
      if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' ||
          c == '.' || c == '_' || c == '~') {
        out += c;
      } else {
        // Two upper-case digits per byte: "America/New_York" becomes "America%2FNew_York". Without
        // the conversion a signed byte such as 0xC3 would be formatted as a negative number.
        out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
      }
    }
  }
  return out;
}

// Values that could never work, or that every item would repeat, are refused
// before any upstream call, in registration's own form, logged as refused
// credentials are.
TEST_F(HandlersTest, AddUpstreamRefusesUnfitValuesBeforeTheTrial) {
  // One byte over kMaxRegistrationValue, and below it a value of exactly that length: together
  // they pin the limit as inclusive.
  const std::string long_value(2049, 'x');
  const std::string longest(2048, 'x');
  // Takes the values in the order in which the handler checks their lengths, and leaves out the
  // time zone, which has a test of its own.
  auto form = [](std::string name, std::string endpoint, std::string backend,
                 std::string identifier, std::string secret) {
    return Urlencoded({{"whmcs", std::move(name)},
                       {"endpoint", std::move(endpoint)},
                       {"backend", std::move(backend)},
                       {"identifier", std::move(identifier)},
                       {"secret", std::move(secret)}});
  };
  const std::string endpoint = "https://acme.example/includes/api.php";
  const std::string backend = "https://acme.example/admin/";
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // "" when the trial is made and the row stored
  };
  const Case cases[] = {
      {"long name", form(long_value, endpoint, backend, "ident", "s"),
       "whmcs is longer than 2048 bytes"},
      {"long endpoint",
       form("acme", endpoint + "?" + long_value, backend, "ident", "s"),
       "endpoint is longer than 2048 bytes"},
      {"long backend",
       form("acme", endpoint, backend + long_value, "ident", "s"),
       "backend is longer than 2048 bytes"},
      {"long identifier", form("acme", endpoint, backend, long_value, "s"),
       "identifier is longer than 2048 bytes"},
      {"long secret", form("acme", endpoint, backend, "ident", long_value),
       "secret is longer than 2048 bytes"},
      {"script as backend",
       form("acme", endpoint, "javascript:alert(document.domain)//", "ident",
            "s"),
       "backend is not an absolute http or https URL"},
      {"text as endpoint", form("acme", "e", backend, "ident", "s"),
       "endpoint is not an absolute http or https URL"},
      {"relative backend", form("acme", endpoint, "/admin", "ident", "s"),
       "backend is not an absolute http or https URL"},
      {"another scheme",
       form("acme", "ftp://acme.example/api.php", backend, "ident", "s"),
       "endpoint is not an absolute http or https URL"},
      {"both unfit: the endpoint is named",
       form("acme", "x", "javascript:x", "ident", "s"),
       "endpoint is not an absolute http or https URL"},
      {"values of the longest length",
       form(longest, endpoint, "http://acme.example/" + longest.substr(20),
            longest, longest),
       ""},
  };
  // An update checks its values as registration does, in its words.
  for (const Way& way : Ways()) {
    // An update also looks its name up before the trial; the fake's contains_result stays at true
    // here, so the fitting values pass in both ways.
    for (const Case& c : cases) {
      SCOPED_TRACE(way.method + " " + c.name);
      tickets_->asked.clear();
      upstreams_->inserted.clear();
      upstreams_->replaced.clear();
      const Reply got =
          Call(way.handler, FormRequest(way.method, way.target, c.body));
      // The fitting row must go all the way through: one trial, one row written where this way
      // writes, and nothing logged.
      if (c.error.empty()) {
        EXPECT_EQ(got, (Reply{way.status, {}, ""}));
        EXPECT_EQ(tickets_->asked.size(), 1u);
        EXPECT_EQ(way.written->size(), 1u);
        EXPECT_EQ(TakeLog(), std::vector<std::string>{});
        continue;
      }
      // An update is refused with "Unable to add server" as well, because both ways share the same
      // check of the form.
      EXPECT_EQ(got,
                (Reply{400, kErrorHeaders,
                       "Unable to add server. Got error: " + c.error + "\n"}));
      EXPECT_EQ(tickets_->asked, std::vector<Server>{});
      EXPECT_EQ(*way.written, std::vector<Server>{});
      // These refusals carry the error as a log attribute, unlike a failed trial, whose line has
      // none.
      EXPECT_EQ(TakeLog(), std::vector<std::string>{
                               Line(log::Level::kError,
                                    "Unable to add server, credentials invalid",
                                    {{"error", c.error}})});
    }
  }
}

// The trial call ends when its client goes: it carries the request's stop.
TEST_F(HandlersTest, AddUpstreamTrialStopsWithTheClient) {
  std::stop_source client;
  Request r = FormRequest("POST", "/v1/upstream", kAcmeForm + "&secret=s");
  // The handler copies this token into the trial's CallContext; that link is what is being tested.
  r.gone = client.get_token();
  // Starts false, so the test also fails if the trial is never made.
  bool stopped_in_call = false;
  tickets_->during = [&](const CallContext& context) {
    client.request_stop();  // the client hangs up while the call runs
    // Read after the stop was requested, within the same call: true means the context follows the
    // request's token live and is not a state taken at the start.
    stopped_in_call = context.Stopped();
  };
  tickets_->list = Fail("the call was stopped: nobody waits for it");
  const Reply got = Call(&Config::AddUpstream, std::move(r));
  EXPECT_TRUE(stopped_in_call);
  EXPECT_EQ(got.status, 400);
  // A stopped trial counts as a failed one, so the upstream must not be stored.
  EXPECT_EQ(upstreams_->inserted, std::vector<Server>{});
}

// At most eight trials run at once; more are refused at once with 503 and
// Retry-After, and a place is given back when its registration ends.
TEST_F(HandlersTest, AddUpstreamAtMostEightTrialsAtOnce) {
  // Guards `waiting` and `release`, which the trial threads and the test thread share; `changed`
  // is signalled for both.
  std::mutex mu;
  std::condition_variable changed;
  std::size_t waiting = 0;
  bool release = false;
  // Holds each trial open inside its call, and so holds its registration's place, until `release`
  // is set.
  tickets_->during = [&](const CallContext&) {
    std::unique_lock lock(mu);
    // A call past the cap answers at once, so that a missing cap fails the
    // test instead of hanging it.
    if (waiting == kMaxRegistrations) return;
    // Never counted down again. After the release it still stands at the cap, so the last
    // registration of this test returns at once.
    ++waiting;
    changed.notify_all();
    // The wait gives up the mutex, which lets the next trial come in and count itself.
    changed.wait(lock, [&] { return release; });
  };
  const std::string body = kAcmeForm + "&secret=s";
  // Sized before the threads start, so that no element moves while a thread holds a reference to
  // it. Each thread writes its own element.
  std::vector<Reply> held(kMaxRegistrations);
  {
    // Declared in an inner block because a jthread joins when it is destroyed: at the closing
    // brace all eight have ended and `held` can be read. `release` must be set before that brace,
    // or the join would wait forever.
    std::vector<std::jthread> trials;
    for (Reply& reply : held) {
      trials.emplace_back([&] {
        // Does not go through Call, which writes the fixture's deferred_ and would be a data race
        // between threads.
        http::ResponseWriter w;
        cfg_.AddUpstream(w, FormRequest("POST", "/v1/upstream", body));
        reply = {w.status(), HeadersOf(w), std::string(w.body())};
      });
    }
    {
      std::unique_lock lock(mu);
      // Not until all eight are inside their trials is the next registration certain to be the
      // ninth.
      changed.wait(lock, [&] { return waiting == kMaxRegistrations; });
    }
    // The handler sets Retry-After before it calls ErrorReply, so it stands in front of the error
    // headers.
    Headers busy = {{"Retry-After", "10"}};
    busy.insert(busy.end(), kErrorHeaders.begin(), kErrorHeaders.end());
    // Runs on the test's own thread while the eight are still held: were it to wait for a place
    // instead of being refused, the test would hang here.
    EXPECT_EQ(
        Call(&Config::AddUpstream, FormRequest("POST", "/v1/upstream", body)),
        (Reply{503, busy,
               "Too many registrations in progress: try again later\n"}));
    // The refusal is logged (the trials held are not done yet, so log
    // nothing themselves).
    EXPECT_EQ(TakeLog(),
              (std::vector<std::string>{
                  Line(log::Level::kWarn,
                       "Refusing registrations: too many trial calls are in "
                       "progress",
                       {{"refused", 1}})}));
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(waiting, kMaxRegistrations);
      // Changed under the mutex, so that no waiter can check the flag, find it false and then miss
      // the notification.
      release = true;
    }
    changed.notify_all();
  }
  for (const Reply& reply : held) EXPECT_EQ(reply, (Reply{201, {}, ""}));
  // The place is a local of PassesTrial and is given back when that returns, so none may be left
  // after the join.
  EXPECT_EQ(cfg_.registrations->in_progress(), 0u);
  // Shows that the places can be used again and are not merely counted down.
  EXPECT_EQ(
      Call(&Config::AddUpstream, FormRequest("POST", "/v1/upstream", body)),
      (Reply{201, {}, ""}));
}

// An update names a registered upstream, passes the trial with its new
// values, and then replaces the row by exactly what was given.
TEST_F(HandlersTest, UpdateUpstream) {
  // `looked_up` holds the names given to Contains, so an empty list means that the request ended
  // at its form.
  struct Case {
    std::string name;
    std::string body;
    Result<bool> contains = true;
    Result<whmcs::GetTicketsResponse> trial = whmcs::GetTicketsResponse{};
    Result<bool> replace = true;
    Reply want;
    std::vector<std::string> looked_up = {};
    std::optional<Server> tried = std::nullopt;     // the trial's upstream
    std::optional<Server> replaced = std::nullopt;  // the row written
    std::vector<std::string> log = {};
  };
  const std::string form = kAcmeForm + "&secret=s3cret";
  // The order is form, lookup, trial, replace, and each row stops at one of them. The unknown name
  // must end before a trial; a name removed in between is known to the lookup but not to Replace,
  // and gets the same reply. The wording differs by step: a failed lookup answers with the bare
  // error, a failed trial says "Unable to add server" as it shares registration's code, and a
  // failed write says "Unable to update server".
  const Case cases[] = {
      {"bad form",
       "whmcs=%zz",
       true,
       {},
       true,
       Reply{400, kErrorHeaders, "invalid URL escape \"%zz\"\n"}},
      {"no secret",
       kAcmeForm,
       true,
       {},
       true,
       Reply{400, kErrorHeaders, kNoName}},
      {"unknown name: no trial",
       form,
       false,
       {},
       true,
       Reply{400, kErrorHeaders, "Server acme not in my database\n"},
       {"acme"}},
      {"lookup fails",
       form,
       Fail("connection refused"),
       {},
       true,
       Reply{500, kErrorHeaders, "connection refused\n"},
       {"acme"},
       std::nullopt,
       std::nullopt,
       {Line(log::Level::kError, "Unable to update server",
             {{"error", "connection refused"}})}},
      {"trial fails",
       form,
       true,
       Fail("Got error from upstream: Authentication Failed"),
       true,
       Reply{400, kErrorHeaders,
             "Unable to add server. Got error: Got error from upstream: "
             "Authentication Failed\n"},
       {"acme"},
       Acme(),
       std::nullopt,
       {Line(log::Level::kError, "Unable to add server, credentials invalid")}},
      {"store fails",
       form,
       true,
       whmcs::GetTicketsResponse{},
       Fail("connection refused"),
       Reply{500, kErrorHeaders,
             "Unable to update server. Got error: connection refused\n"},
       {"acme"},
       Acme(),
       Acme(),
       {Line(log::Level::kError, "Unable to update server",
             {{"error", "connection refused"}})}},
      {"removed while the trial ran",
       form,
       true,
       whmcs::GetTicketsResponse{},
       false,
       Reply{400, kErrorHeaders, "Server acme not in my database\n"},
       {"acme"},
       Acme(),
       Acme()},
      {"updated",
       form,
       true,
       whmcs::GetTicketsResponse{},
       true,
       Reply{200, {}, ""},
       {"acme"},
       Acme(),
       Acme()},
  };
  // `inserted` is not cleared here, as no row may ever add to it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstreams_->contains_result = c.contains;
    upstreams_->replace_result = c.replace;
    upstreams_->looked_up.clear();
    upstreams_->replaced.clear();
    tickets_->list = c.trial;
    tickets_->asked.clear();
    tickets_->bounded.clear();

    EXPECT_EQ(Call(&Config::UpdateUpstream,
                   FormRequest("PUT", "/v1/upstreams", c.body)),
              c.want);
    EXPECT_EQ(upstreams_->looked_up, c.looked_up);
    EXPECT_EQ(tickets_->asked,
              c.tried ? std::vector<Server>{*c.tried} : std::vector<Server>{});
    for (bool bounded : tickets_->bounded) EXPECT_FALSE(bounded);
    // Filled also when Replace fails or finds no row, because the fake records before it answers.
    EXPECT_EQ(upstreams_->replaced, c.replaced
                                        ? std::vector<Server>{*c.replaced}
                                        : std::vector<Server>{});
    // An update must go through Replace alone; an Insert could create a name that was removed
    // meanwhile.
    EXPECT_EQ(upstreams_->inserted, std::vector<Server>{});
    EXPECT_EQ(TakeLog(), c.log);
  }
}

// A registration or an update may name the zone of the installation's
// dates: one the system knows, and only while the table can hold it.
TEST_F(HandlersTest, RegistrationTimeZones) {
  const std::string form = kAcmeForm + "&secret=s3cret";
  // `status` matters for refusals alone; an accepted row expects the status of its way, 201 or
  // 200.
  struct Case {
    std::string name;
    std::string zone;  // the form's `timezone`, absent when empty
    Result<bool> stores = true;
    std::string error = "";  // the refusal, "" when stored
    int status = 400;
  };
  // The zones are looked up in the real TimeZones::Default(), so the machine running this must
  // know America/New_York and Europe/Berlin. Without a zone the table's column is not asked about,
  // so that request passes on a table that lacks it. The zone itself is checked before the column.
  // A table that cannot be asked is the server's failure: 500 with the bare error, not a 400.
  const Case cases[] = {
      {"no zone", "", true},
      {"no zone on a table without the column", "", false},
      {"a zone", "America/New_York", true},
      {"unknown zone", "America/Nowhere", true,
       "Unable to add server. Got error: timezone: unknown time zone "
       "America/Nowhere"},
      {"a path", "../../etc/passwd", true,
       "Unable to add server. Got error: timezone: unknown time zone "
       "../../etc/passwd"},
      {"a zone on a table without the column", "Europe/Berlin", false,
       "Unable to add server. Got error: timezone cannot be stored: the "
       "upstream table has no timezone column (apply "
       "db/migrations/0001_timezone.sql)"},
      {"the table cannot be asked", "Europe/Berlin", Fail("connection refused"),
       "connection refused", 500},
  };
  for (const Way& way : Ways()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(way.method + " " + c.name);
      upstreams_->stores_zones = c.stores;
      upstreams_->inserted.clear();
      upstreams_->replaced.clear();
      tickets_->asked.clear();
      // Left out entirely when empty, which is how a client that knows nothing of zones would send
      // the form.
      const std::string body =
          c.zone.empty() ? form
                         : form + "&" + Urlencoded({{"timezone", c.zone}});
      const Reply got =
          Call(way.handler, FormRequest(way.method, way.target, body));
      (void)TakeLog();
      // A refused zone must end the request before the trial as well as before the write.
      if (!c.error.empty()) {
        EXPECT_EQ(got, (Reply{c.status, kErrorHeaders, c.error + "\n"}));
        EXPECT_EQ(tickets_->asked, std::vector<Server>{});
        EXPECT_EQ(*way.written, std::vector<Server>{});
        continue;
      }
      Server want = Acme();
      // The zone is expected in both places: in the upstream the trial is made with and in the row
      // written.
      want.TimeZone = c.zone;
      EXPECT_EQ(got, (Reply{way.status, {}, ""}));
      EXPECT_EQ(tickets_->asked, std::vector<Server>{want});
      EXPECT_EQ(*way.written, std::vector<Server>{want});
    }
  }
}

// Removal needs nothing but the name: a missing or empty one is refused before the table is asked,
// and a name the table does not hold gives 400.
TEST_F(HandlersTest, DelUpstream) {
  struct Case {
    std::string name;
    std::string query;  // a DELETE's form is its query alone
    // What Remove answers: true when a row went, false when there was none, or an error. In the
    // rows without a name it is set but not reached.
    Result<bool> removed;
    Reply want;
    std::vector<std::string> asked;  // names given to the table
  };
  const Case cases[] = {
      {"no name", "", true, Reply{400, kErrorHeaders, kNoName}, {}},
      {"empty name", "?whmcs=", true, Reply{400, kErrorHeaders, kNoName}, {}},
      {"unknown",
       "?whmcs=nobody",
       false,
       Reply{400, kErrorHeaders, "Server nobody not in my database\n"},
       {"nobody"}},
      {"store fails",
       "?whmcs=acme",
       Fail("connection refused"),
       Reply{500, kErrorHeaders, "connection refused\n"},
       {"acme"}},
      {"removed", "?whmcs=acme", true, Reply{200, {}, ""}, {"acme"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstreams_->remove_result = c.removed;
    upstreams_->removed.clear();
    EXPECT_EQ(Call(&Config::DelUpstream,
                   FormRequest("DELETE", "/v1/upstream" + c.query, "")),
              c.want);
    EXPECT_EQ(upstreams_->removed, c.asked);
    // Removal writes no log line in any of these rows, the failing store included.
    EXPECT_EQ(TakeLog(), std::vector<std::string>{});
  }
}

// A kept document: its bytes, tag and time.
std::shared_ptr<const feed::FeedDocument> Document(std::string etag) {
  // The bytes count 15 (5 + 4 + 6), which is the Content-Length the cases expect. The time is
  // given in nanoseconds with an offset of 3600 seconds; the replies still show 07:08:09 GMT, so
  // the offset must not shift the date that is sent.
  auto doc = std::make_shared<feed::FeedDocument>();
  doc->bytes = "<rss>feed</rss>";
  doc->etag = std::move(etag);
  // 2024-03-05T07:08:09Z.
  doc->modified =
      Time{(DaysFromCivil(2024, 3, 5) * 86400 + 7 * 3600 + 8 * 60 + 9) *
               1'000'000'000,
           3600};
  return doc;
}

// Leaves `document` null, which is allowed for these kinds: the handler reads it for kDocument
// alone.
feed::FeedOutcome Outcome(feed::FeedOutcome::Kind kind, std::string error) {
  feed::FeedOutcome out;
  out.kind = kind;
  out.error = Error{std::move(error)};
  return out;
}

feed::FeedOutcome DocumentOutcome(std::string etag) {
  feed::FeedOutcome out;
  out.kind = feed::FeedOutcome::Kind::kDocument;
  out.document = Document(std::move(etag));
  // Appears unchanged in the reply as "max-age=297".
  out.max_age_seconds = 297;
  return out;
}

// The same document with a gzip form (its bytes stand in for compressed
// ones: the handler sends them as kept).
feed::FeedOutcome GzipDocumentOutcome(std::string etag, std::string gzip_etag) {
  feed::FeedOutcome out = DocumentOutcome(std::move(etag));
  // The outcome holds its document as const and shared, so the gzip form is added to a copy, which
  // then takes its place.
  auto doc = std::make_shared<feed::FeedDocument>(*out.document);
  doc->gzip = "GZIP";
  doc->gzip_etag = std::move(gzip_etag);
  out.document = std::move(doc);
  return out;
}

// Each case runs twice, once in place and once deferred, and must give the same reply both times.
TEST_F(HandlersTest, GetTickets) {
  using Kind = feed::FeedOutcome::Kind;
  const std::string tag = "\"0123abcd\"";
  // In the order SendFeedOutcome sets them. The handler writes "ETag"; read back, the name is
  // spelled "Etag". These four are also all that a 304 carries.
  const Headers with_tag = {{"Etag", tag},
                            {"Last-Modified", "Tue, 05 Mar 2024 07:08:09 GMT"},
                            {"Cache-Control", "max-age=297"},
                            {"Vary", "Accept-Encoding"}};
  // The type and length come last because SendRSSResponse adds them after the validators are set.
  Headers document_headers = with_tag;
  document_headers.push_back({"Content-Type", "application/rss+xml"});
  document_headers.push_back({"Content-Length", "15"});
  // The gzip form: its own tag, and its coding named.
  const std::string gzip_tag = "\"4567cdef\"";
  Headers gzip_with_tag = with_tag;
  // Relies on the tag being the first header of with_tag; the cases without a tag drop that same
  // element with begin() + 1.
  gzip_with_tag[0].second = gzip_tag;
  Headers gzip_headers = gzip_with_tag;
  // Set after the check for 304, so it stands behind Vary and is absent from a gzip reply that was
  // not modified.
  gzip_headers.push_back({"Content-Encoding", "gzip"});
  gzip_headers.push_back({"Content-Type", "application/rss+xml"});
  gzip_headers.push_back({"Content-Length", "4"});

  // An empty `asked` means that the feed must not be run at all.
  struct Case {
    std::string name;
    Request request;
    feed::FeedOutcome outcome;
    Reply want;
    std::vector<FakeFeeds::Call> asked = {};  // as on a worker
  };
  // The first rows cover the outcomes, the next ones the form: just "1" selects the newreplies
  // variant, while "0", "yes" and an empty value give the default document. The rest cover the
  // choice of form and its tag. "gzip;q=0, *" refuses gzip in spite of the wildcard. A tag matches
  // its own form alone, so the plain tag sent with gzip accepted gives 200. Without a tag the date
  // decides: the same second gives 304, one second earlier gives 200.
  const Case cases[] = {
      {"no name", Get("/v1/tickets"), DocumentOutcome(tag),
       Reply{400, kErrorHeaders, kNoName}},
      {"empty name", Get("/v1/tickets?whmcs="), DocumentOutcome(tag),
       Reply{400, kErrorHeaders, kNoName}},
      {"unknown",
       Get("/v1/tickets?whmcs=nobody"),
       Outcome(Kind::kNotFound, ""),
       Reply{400, kErrorHeaders, "Server nobody not in my database\n"},
       {{"nobody", false, false}}},
      {"failed",
       Get("/v1/tickets?whmcs=acme"),
       Outcome(Kind::kFailed, "Got error from upstream: down"),
       Reply{500, kErrorHeaders, "Got error from upstream: down\n"},
       {{"acme", false, false}}},
      {"render failed",
       Get("/v1/tickets?whmcs=acme"),
       Outcome(Kind::kRenderFailed, "invalid UTF-8 in subject"),
       Reply{500, kErrorHeaders, "invalid UTF-8 in subject\n"},
       {{"acme", false, false}}},
      {"document",
       Get("/v1/tickets?whmcs=acme"),
       DocumentOutcome(tag),
       Reply{200, document_headers, "<rss>feed</rss>"},
       {{"acme", false, false}}},
      {"document without a tag",
       Get("/v1/tickets?whmcs=acme"),
       DocumentOutcome(""),
       Reply{200, Headers(document_headers.begin() + 1, document_headers.end()),
             "<rss>feed</rss>"},
       {{"acme", false, false}}},
      {"cache refused",
       Get("/v1/tickets?whmcs=acme&disallowcache=1"),
       DocumentOutcome(tag),
       Reply{200, document_headers, "<rss>feed</rss>"},
       {{"acme", true, false}}},
      {"new replies",
       Get("/v1/tickets?whmcs=acme&newreplies=1"),
       DocumentOutcome(tag),
       Reply{200, document_headers, "<rss>feed</rss>"},
       {{"acme", false, false, "newreplies"}}},
      {"new replies, cache refused",
       Get("/v1/tickets?disallowcache=1&newreplies=1&whmcs=acme"),
       DocumentOutcome(tag),
       Reply{200, document_headers, "<rss>feed</rss>"},
       {{"acme", true, false, "newreplies"}}},
      {"new replies 0",
       Get("/v1/tickets?whmcs=acme&newreplies=0"),
       DocumentOutcome(tag),
       Reply{200, document_headers, "<rss>feed</rss>"},
       {{"acme", false, false}}},
      {"new replies empty",
       Get("/v1/tickets?whmcs=acme&newreplies="),
       DocumentOutcome(tag),
       Reply{200, document_headers, "<rss>feed</rss>"},
       {{"acme", false, false}}},
      {"new replies other than 1",
       Get("/v1/tickets?whmcs=acme&newreplies=yes"),
       DocumentOutcome(tag),
       Reply{200, document_headers, "<rss>feed</rss>"},
       {{"acme", false, false}}},
      {"tag matches",
       Get("/v1/tickets?whmcs=acme", {{"If-None-Match", tag}}),
       DocumentOutcome(tag),
       Reply{304, with_tag, ""},
       {{"acme", false, false}}},
      {"tag differs",
       Get("/v1/tickets?whmcs=acme", {{"If-None-Match", "\"other\""}}),
       DocumentOutcome(tag),
       Reply{200, document_headers, "<rss>feed</rss>"},
       {{"acme", false, false}}},
      {"gzip accepted",
       Get("/v1/tickets?whmcs=acme", {{"Accept-Encoding", "gzip, deflate"}}),
       GzipDocumentOutcome(tag, gzip_tag),
       Reply{200, gzip_headers, "GZIP"},
       {{"acme", false, false}}},
      {"any coding accepted",
       Get("/v1/tickets?whmcs=acme", {{"Accept-Encoding", "br, *;q=0.1"}}),
       GzipDocumentOutcome(tag, gzip_tag),
       Reply{200, gzip_headers, "GZIP"},
       {{"acme", false, false}}},
      {"gzip refused",
       Get("/v1/tickets?whmcs=acme", {{"Accept-Encoding", "gzip;q=0, *"}}),
       GzipDocumentOutcome(tag, gzip_tag),
       Reply{200, document_headers, "<rss>feed</rss>"},
       {{"acme", false, false}}},
      {"no Accept-Encoding",
       Get("/v1/tickets?whmcs=acme"),
       GzipDocumentOutcome(tag, gzip_tag),
       Reply{200, document_headers, "<rss>feed</rss>"},
       {{"acme", false, false}}},
      {"gzip accepted, no gzip form",
       Get("/v1/tickets?whmcs=acme", {{"Accept-Encoding", "gzip"}}),
       DocumentOutcome(tag),
       Reply{200, document_headers, "<rss>feed</rss>"},
       {{"acme", false, false}}},
      {"gzip tag matches",
       Get("/v1/tickets?whmcs=acme",
           {{"Accept-Encoding", "gzip"}, {"If-None-Match", gzip_tag}}),
       GzipDocumentOutcome(tag, gzip_tag),
       Reply{304, gzip_with_tag, ""},
       {{"acme", false, false}}},
      {"plain tag sent for the gzip form",
       Get("/v1/tickets?whmcs=acme",
           {{"Accept-Encoding", "gzip"}, {"If-None-Match", tag}}),
       GzipDocumentOutcome(tag, gzip_tag),
       Reply{200, gzip_headers, "GZIP"},
       {{"acme", false, false}}},
      {"gzip tag sent for the plain form",
       Get("/v1/tickets?whmcs=acme", {{"If-None-Match", gzip_tag}}),
       GzipDocumentOutcome(tag, gzip_tag),
       Reply{200, document_headers, "<rss>feed</rss>"},
       {{"acme", false, false}}},
      {"plain tag matches beside a gzip form",
       Get("/v1/tickets?whmcs=acme", {{"If-None-Match", tag}}),
       GzipDocumentOutcome(tag, gzip_tag),
       Reply{304, with_tag, ""},
       {{"acme", false, false}}},
      {"not modified since",
       Get("/v1/tickets?whmcs=acme",
           {{"If-Modified-Since", "Tue, 05 Mar 2024 07:08:09 GMT"}}),
       DocumentOutcome(""),
       Reply{304, Headers(with_tag.begin() + 1, with_tag.end()), ""},
       {{"acme", false, false}}},
      {"modified since",
       Get("/v1/tickets?whmcs=acme",
           {{"If-Modified-Since", "Tue, 05 Mar 2024 07:08:08 GMT"}}),
       DocumentOutcome(""),
       Reply{200, Headers(document_headers.begin() + 1, document_headers.end()),
             "<rss>feed</rss>"},
       {{"acme", false, false}}},
  };
  for (const Case& c : cases) {
    // On a worker the feed is run there; on the socket thread the reply is
    // deferred and the same one made once the outcome comes.
    for (const bool on_socket_thread : {false, true}) {
      SCOPED_TRACE(c.name + (on_socket_thread ? ", deferred" : ""));
      feeds_->outcome = c.outcome;
      feeds_->calls.clear();
      EXPECT_EQ(Call(&Config::GetTickets, c.request, on_socket_thread), c.want);
      std::vector<FakeFeeds::Call> asked = c.asked;
      // The cases are written as for a worker; the flag is switched here so that the recorded
      // calls also prove which of Run and RunAsync was used.
      for (FakeFeeds::Call& call : asked) call.async = on_socket_thread;
      EXPECT_EQ(feeds_->calls, asked);
      // A request without a name is answered before the handler defers, so its reply is not
      // deferred even on the socket thread.
      EXPECT_EQ(deferred_, on_socket_thread && !asked.empty());
    }
  }
  // Checked once after the loop, as the capture keeps the lines of all cases: none of these
  // outcomes is logged by the handler itself.
  EXPECT_EQ(TakeLog(), std::vector<std::string>{});
}

// With feed keys, a name the pipeline does not know is answered as a wrong
// key is (the check in front let only a right key through); every other
// outcome is answered as without keys.
TEST_F(HandlersTest, GetTicketsWithFeedKeysHidesUnknownNames) {
  using Kind = feed::FeedOutcome::Kind;
  // The handler looks only at whether a key is set. The request carries none, which does not
  // matter here since the handler is called directly, without the check in front of it.
  cfg_.access.feed_key = "feed-key";
  // The unknown name changes from 400 with the name in the text to a 403 that does not repeat it;
  // a failed feed keeps its 500 and its error.
  struct Case {
    std::string name;
    feed::FeedOutcome outcome;
    Reply want;
  } cases[] = {
      {"unknown", Outcome(Kind::kNotFound, ""),
       Reply{403, kErrorHeaders, "Forbidden: this feed needs its key\n"}},
      {"failed", Outcome(Kind::kFailed, "Got error from upstream: down"),
       Reply{500, kErrorHeaders, "Got error from upstream: down\n"}},
  };
  for (const Case& c : cases) {
    for (const bool on_socket_thread : {false, true}) {
      SCOPED_TRACE(c.name + (on_socket_thread ? ", deferred" : ""));
      feeds_->outcome = c.outcome;
      EXPECT_EQ(Call(&Config::GetTickets, Get("/v1/tickets?whmcs=nobody"),
                     on_socket_thread),
                c.want);
    }
  }
  EXPECT_EQ(TakeLog(), std::vector<std::string>{});
}

TEST_F(HandlersTest, ListingsShowEveryUpstreamWithoutCredentials) {
  upstreams_->list_result = std::vector<feed::UpstreamListing>{
      {"acme", "https://acme.example/includes/api.php",
       "https://acme.example/admin/", Time{1709622489123000000, 3600}},
      {"b&<\"x\"", "https://b.example/api.php", "https://b.example/a?x=1&y=2",
       std::nullopt},
  };
  // An empty public_url makes the feed URLs start at the request's Host; when set, it wins
  // although the same Host is still sent. With a feed_key each URL gains a key worked out from
  // that key and the upstream's name, so the two differ.
  struct Case {
    std::string name;
    std::string public_url, feed_key;
    Handler handler;
    std::string type, body;
  } cases[] = {
      {"json, from the Host", "", "", &Config::ListUpstreams,
       "application/json",
       R"([{"name":"acme","endpoint":"https://acme.example/includes/api.php",)"
       R"("backend":"https://acme.example/admin/",)"
       R"("feed_url":"http://feeds.test:8080/v1/tickets?whmcs=acme",)"
       R"("list_fetched_at":"2024-03-05T07:08:09.123Z"},)"
       R"({"name":"b\u0026\u003c\"x\"","endpoint":"https://b.example/api.php",)"
       R"("backend":"https://b.example/a?x=1\u0026y=2",)"
       R"("feed_url":"http://feeds.test:8080/v1/tickets?whmcs=b%26%3C%22x%22",)"
       R"("list_fetched_at":null}])"
       "\n"},
      {"json, keyed, public", "https://feeds.example.com", "k",
       &Config::ListUpstreams, "application/json",
       R"([{"name":"acme","endpoint":"https://acme.example/includes/api.php",)"
       R"("backend":"https://acme.example/admin/",)"
       R"("feed_url":"https://feeds.example.com/v1/tickets?whmcs=acme\u0026key=)" +
           FeedUrlKey("k", "acme") +
           R"(","list_fetched_at":"2024-03-05T07:08:09.123Z"},)"
           R"({"name":"b\u0026\u003c\"x\"","endpoint":"https://b.example/api.php",)"
           R"("backend":"https://b.example/a?x=1\u0026y=2",)"
           R"("feed_url":"https://feeds.example.com/v1/tickets?whmcs=b%26%3C%22x%22\u0026key=)" +
           FeedUrlKey("k", "b&<\"x\"") +
           R"(","list_fetched_at":null}])"
           "\n"},
      {"opml, keyed", "", "k", &Config::UpstreamsOpml, "text/x-opml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<opml version=\"2.0\">\n"
       "  <head>\n"
       "    <title>ticketfeed</title>\n"
       "  </head>\n"
       "  <body>\n"
       "    <outline type=\"rss\" text=\"acme\" title=\"acme\" "
       "xmlUrl=\"http://feeds.test:8080/v1/tickets?whmcs=acme&amp;key=" +
           FeedUrlKey("k", "acme") +
           "\" htmlUrl=\"https://acme.example/admin/\"/>\n"
           "    <outline type=\"rss\" text=\"b&amp;&lt;&#34;x&#34;\" "
           "title=\"b&amp;&lt;&#34;x&#34;\" "
           "xmlUrl=\"http://feeds.test:8080/v1/tickets?whmcs=b%26%3C%22x%22"
           "&amp;key=" +
           FeedUrlKey("k", "b&<\"x\"") +
           "\" htmlUrl=\"https://b.example/a?x=1&amp;y=2\"/>\n"
           "  </body>\n"
           "</opml>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.public_url = c.public_url;
    cfg_.access.feed_key = c.feed_key;
    // The OPML case uses this target too: the handler is called directly, so the path chooses
    // nothing.
    const Reply got =
        Call(c.handler, Get("/v1/upstreams", {{"Host", "feeds.test:8080"}}));
    EXPECT_EQ(got, (Reply{200,
                          {{"Content-Type", c.type},
                           {"Content-Length", std::to_string(c.body.size())}},
                          c.body}));
  }
  // One listing per request, with nothing kept from one case to the next.
  EXPECT_EQ(upstreams_->listed, 3);

  upstreams_->list_result = Fail("connection refused");
  EXPECT_EQ(Call(&Config::UpstreamsOpml, Get("/v1/opml")),
            (Reply{500, kErrorHeaders, "connection refused\n"}));
  // The capture was not emptied since the test began, so this also shows that the three good
  // listings logged nothing.
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{
                           Line(log::Level::kError, "Unable to list upstreams",
                                {{"error", "connection refused"}})}));
}

// Covers the overload that takes a Result; the one for a shared document is exercised by the
// GetTickets cases.
TEST(SendRSSResponseTest, DocumentOrError) {
  {
    http::ResponseWriter w;
    Result<std::size_t> sent =
        SendRSSResponse(w, Result<std::string_view>("<rss/>"));
    // ASSERT and not EXPECT: reading the value of a failed Result below would be undefined, so the
    // test must stop here.
    ASSERT_TRUE(sent.has_value());
    // The count is of body bytes alone, and equals the Content-Length.
    EXPECT_EQ(*sent, 6u);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(HeadersOf(w), (Headers{{"Content-Type", "application/rss+xml"},
                                     {"Content-Length", "6"}}));
    EXPECT_EQ(w.body(), "<rss/>");
  }
  {
    http::ResponseWriter w;
    Result<std::size_t> sent = SendRSSResponse(
        w, Result<std::string_view>(std::unexpected(Error{"cannot render"})));
    // The error reply has been written and the error is returned as well, so that a caller can act
    // on it without answering again.
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message, "cannot render");
    EXPECT_EQ(w.status(), 500);
    // No trace of the RSS type or length may remain: the failure is decided before any header of
    // the document is set.
    EXPECT_EQ(HeadersOf(w), kErrorHeaders);
    EXPECT_EQ(w.body(), "cannot render\n");
  }
}

}  // namespace
}  // namespace tf::service

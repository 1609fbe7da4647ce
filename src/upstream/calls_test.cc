// The two API actions end to end, over real HTTP against the WHMCS simulator
// (tools/whmcs-sim), which runs as a child process of this test.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "upstream/client.h"
#include "upstream/server_calls.h"
#include "upstream/test_support.h"
#include "util/metrics.h"
#include "whmcs/server.h"

namespace tf {
namespace {

using test::LogCapture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Sets (or, with nullopt, removes) environment variables for the lifetime of
// the object.
class ScopedEnv {
 public:
  // Applies the variables in the order given and records each one's former value on the way. A
  // name should appear only once in vars: for a duplicate, the second saved value would be the one
  // this object had just set, and restoring would end on that.
  explicit ScopedEnv(
      const std::vector<std::pair<std::string, std::optional<std::string>>>&
          vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      // Copied into a string before Put runs, because the pointer from getenv may become invalid
      // once setenv or unsetenv changes the same variable.
      saved_.emplace_back(name,
                          old ? std::optional<std::string>(old) : std::nullopt);
      Put(name, value);
    }
  }
  ~ScopedEnv() {
    // A variable that was unset before is removed again, not left as an empty string, since
    // readers of the environment can tell the two apart.
    for (const auto& [name, value] : saved_) Put(name, value);
  }
  // A copy would restore the environment a second time, possibly after a later object had changed
  // it, so copying is ruled out.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void Put(const std::string& name,
                  const std::optional<std::string>& value) {
    if (value) {
      // The last argument makes setenv overwrite an existing value; with 0 a variable that is
      // already set would keep its old one.
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  // Former values by name; nullopt marks a variable that did not exist.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Finds the root of the source tree, from which the simulator script is started. The environment
// variable wins when it is set and not empty; otherwise the root is derived from the path this
// file was compiled under.
std::filesystem::path SourceDir() {
  if (const char* dir = std::getenv("TICKETFEED_SOURCE_DIR");
      dir != nullptr && *dir != '\0') {
    return dir;
  }
  // Three steps up drop the file name and two directories: /w/src/upstream/calls_test.cc gives /w.
  // If the compiler was given a relative path, the result is relative too and holds only when the
  // test runs from the matching directory; the variable above covers other cases.
  return std::filesystem::path(__FILE__)
      .parent_path()
      .parent_path()
      .parent_path();
}

// A loopback port on which nothing listens.
std::uint16_t ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the port is 0 and bind lets the kernel choose a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // getsockname writes the port the kernel chose back into addr; after bind alone it would still
  // read 0.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot bind a loopback port";
  }
  // The socket was bound but never put into listening state, and is released here, so a connection
  // attempt to the port is refused at once instead of waiting for a timeout.
  close(fd);
  return ntohs(addr.sin_port);
}

// Two tickets await a reply: 12 with two replies (HTML, a line feed and
// non-ASCII text among them) and 15, whose details the upstream refuses.
// Ticket 9 is closed and never listed. Numbers come both as strings of digits
// and as JSON numbers, as upstreams send them.
constexpr std::string_view kData = R"({"tickets":[
  {"id":"12","tid":"482913","c":"Hx7Qp2Lm","deptid":"1","deptname":"Support",
   "userid":"3","contactid":"0","name":"Zo\u00eb \u00c5ngstr\u00f6m",
   "email":"zoe@example.org","requestor_name":"Zo\u00eb \u00c5ngstr\u00f6m",
   "requestor_email":"zoe@example.org","requestor_type":"Owner","cc":"",
   "date":"2024-03-05 07:08:09","subject":"Website down",
   "status":"Awaiting Reply","priority":"High","admin":"",
   "attachments":[],"attachments_removed":false,
   "lastreply":"2024-03-05 09:15:00","flag":"0","service":"Hosting-7",
   "replies":[
     {"replyid":"0","userid":3,"name":"Zo\u00eb \u00c5ngstr\u00f6m",
      "email":"zoe@example.org","date":"2024-03-05 07:08:09",
      "message":"Down since <b>07:00</b>\nplease help","admin":"",
      "rating":"0"},
     {"replyid":41,"userid":0,"name":"Bob Admin","email":"",
      "date":"2024-03-05 08:00:00","message":"Looking into it.",
      "admin":"Bob Admin","rating":0}],
   "notes":[]},
  {"id":15,"tid":"731004","date":"2024-03-06 10:20:30","subject":"Invoice",
   "status":"Awaiting Reply","priority":"Low","fail_details":true},
  {"id":9,"tid":"118230","subject":"Old","status":"Closed"}
]})";

// The decoded form of the list kData should produce: tickets 12 and 15 in file order, without the
// closed 9. The id arrives as the string "12" for one and the number 15 for the other, and both
// must end up as integers. Tests compare the whole response, so fields not assigned here are
// expected to hold their defaults.
whmcs::GetTicketsResponse WantList() {
  whmcs::GetTicketsTicket t12;
  t12.Id = 12;
  t12.Tid = "482913";
  t12.Deptid = 1;
  t12.Userid = 3;
  t12.Name = "Zo\u00eb \u00c5ngstr\u00f6m";
  t12.Email = "zoe@example.org";
  t12.Requestor_name = "Zo\u00eb \u00c5ngstr\u00f6m";
  t12.Requestor_email = "zoe@example.org";
  t12.Requestor_type = "Owner";
  t12.C = "Hx7Qp2Lm";
  t12.Date = "2024-03-05 07:08:09";
  t12.Subject = "Website down";
  t12.Status = "Awaiting Reply";
  t12.Priority = "High";
  t12.Lastreply = "2024-03-05 09:15:00";
  t12.Service = "Hosting-7";

  whmcs::GetTicketsTicket t15;
  t15.Id = 15;
  t15.Tid = "731004";
  t15.Date = "2024-03-06 10:20:30";
  t15.Subject = "Invoice";
  t15.Status = "Awaiting Reply";
  t15.Priority = "Low";

  whmcs::GetTicketsResponse want;
  want.Result = "success";
  want.Tickets.Ticket = {t12, t15};
  return want;
}

// The decoded details of ticket 12. Reply ids and ratings are strings here whatever their JSON
// type: the number 41 becomes "41" and the rating 0 becomes "0", while userid becomes an integer.
// A change to ticket 12 in kData has to be repeated here and, for the fields the list shows, in
// WantList.
whmcs::GetTicketResponse WantTicket12() {
  whmcs::GetTicketReply opening;
  opening.Replyid = "0";
  opening.Userid = 3;
  opening.Name = "Zo\u00eb \u00c5ngstr\u00f6m";
  opening.Email = "zoe@example.org";
  opening.Date = "2024-03-05 07:08:09";
  // The markup and the line feed are expected unchanged: decoding must neither strip nor escape
  // them.
  opening.Message = "Down since <b>07:00</b>\nplease help";
  opening.Rating = "0";

  whmcs::GetTicketReply answer;
  answer.Replyid = "41";
  answer.Name = "Bob Admin";
  answer.Date = "2024-03-05 08:00:00";
  answer.Message = "Looking into it.";
  answer.Admin = "Bob Admin";
  answer.Rating = "0";

  whmcs::GetTicketResponse want;
  want.Result = "success";
  want.Ticketid = 12;
  want.Tid = "482913";
  want.C = "Hx7Qp2Lm";
  want.Deptid = 1;
  want.Deptname = "Support";
  want.Userid = 3;
  want.Name = "Zo\u00eb \u00c5ngstr\u00f6m";
  want.Email = "zoe@example.org";
  want.Requestor_name = "Zo\u00eb \u00c5ngstr\u00f6m";
  want.Requestor_type = "Owner";
  want.Requestor_email = "zoe@example.org";
  want.Date = "2024-03-05 07:08:09";
  want.Subject = "Website down";
  want.Status = "Awaiting Reply";
  want.Priority = "High";
  want.Lastreply = "2024-03-05 09:15:00";
  want.Service = "Hosting-7";
  want.Replies.Reply = {opening, answer};
  // Assigned explicitly because kData holds "notes":[], an empty list that is present, which is
  // not the same as leaving the field at its default.
  want.Notes = std::vector<whmcs::JsonValue>{};
  return want;
}

// The exact form body of a list call, with the parameters in alphabetical order and the space in
// the status written as a plus sign. The tests compare it as text, so another order or encoding
// fails them even if the upstream would accept it.
constexpr std::string_view kListBody =
    "action=GetTickets&identifier=sim-id&limitnum=100&responsetype=json&"
    "secret=sim-secret&status=Awaiting+Reply";
constexpr std::string_view kTicket12Body =
    "action=GetTicket&identifier=sim-id&responsetype=json&secret=sim-secret&"
    "ticketid=12";

// One entry of the simulator's request log, as it lists them.
std::string Logged(std::string_view path, std::string_view body,
                   std::string_view method = "POST") {
  // Doubled braces are how fmt writes literal ones. With path "/x" and body "a=1" this gives
  // {"path":"/x","body":"a=1","method":"POST"}. Nothing is escaped, so the arguments must not
  // contain quotes or backslashes.
  return fmt::format(R"({{"path":"{}","body":"{}","method":"{}"}})", path, body,
                     method);
}

// Joins entries into the array text that Requests() returns, without spaces after the commas. No
// entries give "[]", the log of a simulator that was not asked anything.
std::string List(const std::vector<std::string>& entries) {
  return "[" + fmt::format("{}", fmt::join(entries, ",")) + "]";
}

// Turns a result into text that a case table can hold: the message on failure, "" on success. An
// expected error of "" in the tables below therefore means that the call must succeed.
template <class T>
std::string ErrorOf(const Result<T>& result) {
  return result ? "" : result.error().message;
}

// Together with Ticket12Error this gives the two actions one shape, Server in and error text out,
// so that a table can choose the action per case.
std::string ListError(const Server& s) { return ErrorOf(s.GetTickets()); }
std::string Ticket12Error(const Server& s) { return ErrorOf(s.GetTicket(12)); }

// Runs one simulator process for the whole suite, which the tests reach through static members.
// SetUp empties its request log, so each test sees just its own calls, and TearDown resets the
// client's bounds, which are shared by the whole process. At() builds a server whose path prefix
// picks how the simulator behaves, and Control() reads back what it saw.
class CallsTest : public ::testing::Test {
 protected:
  // Starts the simulator and learns its port from the first line it prints. base_ is set last, so
  // a non-null base_ means that the simulator was up; a failed ASSERT on the way leaves it null,
  // and SetUp then fails each test.
  static void SetUpTestSuite() {
    upstream::GlobalInit();
    // The process id in the name keeps test processes that run at the same time from overwriting
    // each other's data.
    data_file_ = new std::filesystem::path(
        std::filesystem::temp_directory_path() /
        ("calls_test_" + std::to_string(getpid()) + ".json"));
    // The stream is a temporary and closes at the end of this statement, so the data is completely
    // written before the child is started.
    std::ofstream(*data_file_) << kData;

    int out[2];
    // With close-on-exec neither pipe end reaches the child under its own number. The copy made
    // onto its standard output below does not inherit the flag, so that one stays open.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string script = (SourceDir() / "tools" / "whmcs-sim").string();
    const std::string data = data_file_->string();
    // Port 0 lets the simulator take any free port, which it then reports. The identifier and
    // secret must agree with the defaults of At() and with the expected request bodies above.
    std::vector<std::string> args = {
        "python3", script,         "--port", "0",        "--data",
        data,      "--identifier", "sim-id", "--secret", "sim-secret"};
    std::vector<char*> argv;
    // The pointers refer into the strings of args, which must therefore stay alive and unchanged
    // until the spawn has returned.
    for (std::string& a : args) argv.push_back(a.data());
    // The spawn call finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    // Looks python3 up on PATH. The call returns an error number instead of setting errno, hence
    // the comparison with 0 below.
    const int spawned =
        posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its write end before reading. Otherwise the pipe would never reach
    // end of file, and a simulator that died without printing a line would leave the loop below
    // waiting forever.
    close(out[1]);
    ASSERT_EQ(spawned, 0);

    // Read byte by byte up to the first line feed: that line is the sign that the simulator is
    // listening, and this blocks until it comes or the child closes its output.
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(listening on (\d+))")))
        << "simulator said: " << line;
    base_ = new std::string("http://127.0.0.1:" + m[1].str());
  }

  static void TearDownTestSuite() {
    // The guard matters: pid_ is -1 until a child is spawned, and kill with -1 would signal every
    // process this user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waits until the child is gone, which also keeps it from lingering as a zombie and lets the
      // data file be removed after its last reader.
      waitpid(pid_, nullptr, 0);
    }
    if (data_file_ != nullptr) std::filesystem::remove(*data_file_);
    // Both pointers may still be null if the set-up ended early; deleting null does nothing.
    delete data_file_;
    delete base_;
  }

  void SetUp() override {
    // Control() and At() dereference base_. A fatal failure in SetUp makes GoogleTest skip the
    // test body, so they are not reached with a null pointer.
    ASSERT_NE(base_, nullptr) << "the simulator did not start";
    Control("POST", "/_requests/clear");
  }

  void TearDown() override {
    // The bounds are global to the client, so one test's 300 ms limit would otherwise hold for the
    // next. The values are 10 s, 60 s for a whole call, and 32 MiB (32 << 20 = 33554432 bytes) for
    // one answer.
    upstream::SetBoundsForTesting(std::chrono::seconds(10),
                                  std::chrono::seconds(60),
                                  std::size_t{32} << 20);
  }

  // Only the endpoint carries the prefix: At("/status500") calls base +
  // "/status500/includes/api.php", while the second member stays the bare base address. Passing
  // another identifier or secret gives a server whose calls the simulator refuses.
  static Server At(std::string_view prefix, std::string identifier = "sim-id",
                   std::string secret = "sim-secret") {
    return Server{"sim",
                  *base_,
                  *base_ + std::string(prefix) + "/includes/api.php",
                  std::move(identifier),
                  std::move(secret),
                  ""};
  }

  // The simulator's control endpoints.
  static std::string Control(std::string method, std::string_view path) {
    // Goes through the same client as the calls under test, so the bounds, destination limits and
    // pooled connections apply here too. Tests that change those settings must leave them so that
    // this request can still get through.
    upstream::HttpRequest request;
    request.method = std::move(method);
    request.url = *base_ + std::string(path);
    Result<upstream::HttpResponse> response = upstream::Send(request);
    EXPECT_TRUE(response.has_value()) << response.error().message;
    // A failed control request has already been recorded as a failure; the empty text then simply
    // makes the caller's comparison fail.
    return response ? response->body : "";
  }
  static std::string Requests() { return Control("GET", "/_requests"); }
  // How many connections the simulator has accepted since it started. The count includes any
  // connection opened to ask for it, so tests compare two readings and do not rely on an absolute
  // number.
  static int Connections() {
    // Kept in a named variable because the match results point into this string.
    const std::string text = Control("GET", "/_connections");
    std::smatch m;
    EXPECT_TRUE(
        std::regex_match(text, m, std::regex(R"(\{"accepted": (\d+)\})")))
        << text;
    // -1 cannot be a real count, so a reading that could not be parsed stands out from 0.
    return m.empty() ? -1 : std::stoi(m[1].str());
  }

  // Static because the simulator outlives the single tests: GoogleTest makes a new fixture object
  // for each of them.
  static inline pid_t pid_ = -1;
  static inline std::string* base_ = nullptr;
  static inline std::filesystem::path* data_file_ = nullptr;
};

TEST_F(CallsTest, GetTicketsGivesTheAwaitingList) {
  // The same list, the same request body and an empty log are expected under each prefix: it may
  // change how the simulator answers, but not what the caller gets.
  const std::string prefixes[] = {"", "/status500", "/slow/20"};
  for (const std::string& prefix : prefixes) {
    SCOPED_TRACE(prefix);
    // SetUp cleared the log only once per test; without this, the second round would also find the
    // first round's request.
    Control("POST", "/_requests/clear");
    LogCapture log;
    Result<whmcs::GetTicketsResponse> got = At(prefix).GetTickets();
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, WantList());
    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_EQ(Requests(),
              List({Logged(prefix + "/includes/api.php", kListBody)}));
  }
}

// The thread-free forms give what the blocking ones do, on another thread
// (the call loop's), failures included.
TEST_F(CallsTest, AsyncCallsGiveTheSameResultsOnTheLoop) {
  // The promise carries the thread id along with the result, so the test can tell where the
  // callback ran. The callback holds a reference to it, which stays valid because the test waits
  // for the result before leaving.
  std::promise<std::pair<Result<whmcs::GetTicketsResponse>, std::thread::id>>
      list;
  upstream::GetTicketsAsync(
      At(""), {}, [&list](Result<whmcs::GetTicketsResponse> got) {
        list.set_value({std::move(got), std::this_thread::get_id()});
      });
  auto [got_list, list_thread] = list.get_future().get();
  ASSERT_TRUE(got_list.has_value()) << got_list.error().message;
  EXPECT_EQ(*got_list, WantList());
  EXPECT_NE(list_thread, std::this_thread::get_id());

  LogCapture log;
  std::promise<std::pair<Result<whmcs::GetTicketResponse>, std::thread::id>>
      ticket;
  Server server = At("");
  // Without a scheme the call fails before anything can be sent, which is the case where a
  // callback might most easily be run straight from the caller.
  server.Endpoint = "whmcs.example.com/includes/api.php";
  upstream::GetTicketAsync(
      server, 12, {}, [&ticket](Result<whmcs::GetTicketResponse> got) {
        ticket.set_value({std::move(got), std::this_thread::get_id()});
      });
  auto [got_ticket, ticket_thread] = ticket.get_future().get();
  EXPECT_EQ(ErrorOf(got_ticket),
            R"(Upstream server failed unsupported protocol scheme "")");
  // Even this early failure must arrive on the same loop thread as the success did, not inside
  // GetTicketAsync on the caller's thread.
  EXPECT_EQ(ticket_thread, list_thread);
  EXPECT_THAT(
      log.lines(),
      ElementsAre("ERROR Upstream server failed. error=" +
                  log::FormatText(R"(unsupported protocol scheme "")") + "\n"));
}

TEST_F(CallsTest, GetTicketGivesTheDetails) {
  // Ticket details must come out the same under both prefixes, and without a log line.
  const std::string prefixes[] = {"", "/status500"};
  for (const std::string& prefix : prefixes) {
    SCOPED_TRACE(prefix);
    Control("POST", "/_requests/clear");
    LogCapture log;
    Result<whmcs::GetTicketResponse> got = At(prefix).GetTicket(12);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, WantTicket12());
    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_EQ(Requests(),
              List({Logged(prefix + "/includes/api.php", kTicket12Body)}));
  }
}

TEST_F(CallsTest, UpstreamErrorResultFails) {
  struct Case {
    std::string name;
    Server server;
    std::function<std::string(const Server&)> call;
    std::string want_error;
    std::string want_log;
  };
  // Four ways to an answer whose result is an error: a bad secret, a bad identifier, an id that
  // kData does not hold (-7), and ticket 15, whose entry has fail_details set. In each, the
  // upstream's own message reaches the caller behind a fixed prefix and is logged once.
  const Case cases[] = {
      {"wrong secret", At("", "sim-id", "wrong"), ListError,
       "Got error from upstream: Authentication Failed",
       "ERROR Upstream server error message=\"Authentication Failed\"\n"},
      {"wrong identifier", At("", "nobody"), Ticket12Error,
       "Got error from upstream: Authentication Failed",
       "ERROR Upstream server error message=\"Authentication Failed\"\n"},
      {"unknown ticket", At(""),
       [](const Server& s) { return ErrorOf(s.GetTicket(-7)); },
       "Got error from upstream: Ticket ID Not Found",
       "ERROR Upstream server error message=\"Ticket ID Not Found\"\n"},
      {"details refused", At(""),
       [](const Server& s) { return ErrorOf(s.GetTicket(15)); },
       "Got error from upstream: Ticket details are not available",
       "ERROR Upstream server error message=\"Ticket details are not "
       "available\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture per case, so ElementsAre also proves that the call wrote exactly one line.
    LogCapture log;
    EXPECT_EQ(c.call(c.server), c.want_error);
    EXPECT_THAT(log.lines(), ElementsAre(c.want_log));
  }
}

// Each call counts once, under its action and whether it gave a usable
// answer, whichever step failed.
TEST_F(CallsTest, EveryCallIsCountedWithItsOutcome) {
  struct Case {
    std::string name;
    Server server;
    std::function<bool(const Server&)> call;  // whether it succeeded
    std::string action;
    bool ok;
  };
  auto list = [](const Server& s) { return s.GetTickets().has_value(); };
  auto ticket = [](std::int64_t id) {
    // The id is captured by value because the returned function is called long after this one has
    // ended.
    return [id](const Server& s) { return s.GetTicket(id).has_value(); };
  };
  Server unusable = At("");
  // A control character in the host makes the address unusable. The escape ends after 01 because
  // the h that follows is not a hexadecimal digit.
  unusable.Endpoint = "http://bad\x01host/includes/api.php";
  const Case cases[] = {
      {"list", At(""), list, "GetTickets", true},
      {"ticket", At(""), ticket(12), "GetTicket", true},
      {"refused credentials", At("", "sim-id", "wrong"), list, "GetTickets",
       false},
      {"unknown ticket", At(""), ticket(-7), "GetTicket", false},
      {"undecodable answer", At("/garbage"), list, "GetTickets", false},
      {"request not built", unusable, ticket(12), "GetTicket", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // A snapshot of all four counters, two actions times two outcomes. They run on through the
    // whole process, so only the difference made by one call can be checked.
    std::map<std::pair<std::string, bool>, std::uint64_t> before;
    for (const char* action : {"GetTickets", "GetTicket"}) {
      for (const bool ok : {true, false}) {
        before[{action, ok}] = metrics::UpstreamCalls(action, ok);
      }
    }
    EXPECT_EQ(c.call(c.server), c.ok);
    for (const auto& [key, count] : before) {
      // True for exactly one of the four keys. A list call that fails must raise (GetTickets,
      // false) by 1 and leave the other three alone, so a call counted twice or under the wrong
      // action shows up.
      const bool this_one = key.first == c.action && key.second == c.ok;
      EXPECT_EQ(metrics::UpstreamCalls(key.first, key.second),
                count + (this_one ? 1 : 0))
          << key.first << " " << key.second;
    }
  }
}

TEST_F(CallsTest, SendingFailureIsReported) {
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/includes/api.php";
  struct Case {
    std::string name;
    std::string endpoint;
    std::function<std::string(const Server&)> call;
    std::string want_reason;  // a pattern for the whole reason text
    // Most cases keep the normal 60 s; only the last overrides it, so that its timeout comes after
    // 300 ms.
    std::chrono::milliseconds total_bound{std::chrono::seconds(60)};
  };
  // Port and time differ from run to run, so they are matched as digits. The two raw literals are
  // joined into one pattern.
  const std::string refused =
      R"(Failed to connect to 127\.0\.0\.1 port \d+ after \d+ ms: )"
      R"(Couldn't connect to server)";
  const Case cases[] = {
      {"list, nothing listens", closed, ListError, refused},
      {"ticket, nothing listens", closed, Ticket12Error, refused},
      {"no scheme", "whmcs.example.com/includes/api.php", ListError,
       R"(unsupported protocol scheme "")"},
      {"opaque address", "localhost:8080/includes/api.php", ListError,
       R"(unsupported protocol scheme "localhost")"},
      {"scheme not allowed", "ftp" + base_->substr(4) + "/includes/api.php",
       ListError, R"(unsupported protocol scheme "ftp")"},
      {"eleven redirects", At("/redirect/11").Endpoint, Ticket12Error,
       R"(Maximum \(10\) redirects followed)"},
      {"call bound strikes", At("/hang").Endpoint, ListError,
       R"(Operation timed out after \d+ milliseconds with 0 bytes received)",
       std::chrono::milliseconds(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every case, so no case inherits the bound of the one before it.
    upstream::SetBoundsForTesting(std::chrono::seconds(10), c.total_bound,
                                  std::size_t{32} << 20);
    LogCapture log;
    Server server = At("");
    server.Endpoint = c.endpoint;
    const std::string error = c.call(server);

    const std::string prefix = "Upstream server failed ";
    // Must hold before the prefix is cut off below: substr throws if the text is shorter than the
    // offset.
    ASSERT_TRUE(error.starts_with(prefix)) << error;
    const std::string reason = error.substr(prefix.size());
    EXPECT_TRUE(std::regex_match(reason, std::regex(c.want_reason))) << reason;
    // The log is compared with the reason taken from this very error, so the varying port and
    // times agree and both places are shown to carry the same text.
    EXPECT_THAT(log.lines(),
                ElementsAre("ERROR Upstream server failed. error=" +
                            log::FormatText(reason) + "\n"));
  }
}

// Mended: a feed's budget above the client's own bound (FEED_TIMEOUT=3m)
// was cut to it. A call's own limit replaces that bound, either way.
TEST_F(CallsTest, ACallsLimitReplacesTheClientsBound) {
  // With a client bound of 300 ms, the first call may take 20 s and must succeed, and the second
  // may take 100 ms and must time out. If the smaller of the two limits applied, the first call
  // would be cut off at 300 ms.
  upstream::SetBoundsForTesting(std::chrono::seconds(10),
                                std::chrono::milliseconds(300),
                                std::size_t{32} << 20);
  Result<whmcs::GetTicketsResponse> longer =
      At("/slow/800")
          .GetTickets(CallContext{}.Within(std::chrono::seconds(20)));
  EXPECT_TRUE(longer.has_value()) << longer.error().message;
  EXPECT_THAT(ErrorOf(At("/slow/800")
                          .GetTickets(CallContext{}.Within(
                              std::chrono::milliseconds(100)))),
              ::testing::StartsWith(
                  "Upstream server failed Operation timed out after "));
}

// A call ends soon after its stop is asked for, and answers being received
// share one budget: a call that would pass it fails, and gives its part back.
TEST_F(CallsTest, CallsEndOnTheirStopAndWithinTheSharedBodyBudget) {
  {
    LogCapture log;
    // Declared before the thread that uses it. Destruction runs in reverse order, and the jthread
    // joins when destroyed, so the stop source outlives the thread's use of it.
    std::stop_source stop;
    std::jthread leave([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    const std::string error =
        ErrorOf(At("/hang").GetTickets(CallContext{.stop = stop.get_token()}));
    // 30 s lies well below the 60 s bound for a whole call: a call that ignored its stop would run
    // on to that bound and fail this check, while a slow machine still has room.
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::seconds(30));
    EXPECT_EQ(error,
              "Upstream server failed the call was stopped: nobody waits "
              "for it");
  }
  // The fourth value is the shared budget, 1 MiB (1 << 20 = 1048576 bytes). One answer may still
  // have 32 MiB, so it is the shared limit that is passed first.
  upstream::SetBoundsForTesting(std::chrono::seconds(10),
                                std::chrono::seconds(60), std::size_t{32} << 20,
                                std::size_t{1} << 20);
  {
    LogCapture log;
    EXPECT_NE(ListError(At("/huge")), "");
    EXPECT_THAT(log.lines(),
                Contains(HasSubstr("answers being received would take more "
                                   "than 1048576 bytes in all")));
  }
  LogCapture log;
  // Runs with the 1 MiB budget still in force. It can succeed only if the failed call above gave
  // back what it had taken.
  EXPECT_EQ(ListError(At("")), "");
}

TEST_F(CallsTest, RedirectsAreFollowed) {
  std::vector<std::string> ten;
  // From 10 down to 0 makes eleven entries: the first request and the ten redirects that follow
  // it, each with the full POST body.
  for (int n = 10; n >= 0; --n) {
    ten.push_back(
        Logged(fmt::format("/redirect/{}/includes/api.php", n), kTicket12Body));
  }
  struct Case {
    std::string name;
    std::string prefix;
    std::function<std::string(const Server&)> call;
    std::string want_error;
    std::vector<std::string> want_log;
    std::string want_requests;
  };
  // The expected request log is what tells the redirect kinds apart: after a 307 each hop repeats
  // method and body, after a 303 the next hop is a GET with an empty body. Since that GET has no
  // credentials, its refusal is the expected end and not a fault of the redirect.
  const Case cases[] = {
      {"307 repeats the POST",
       "/redirect/2",
       Ticket12Error,
       "",
       {},
       List({Logged("/redirect/2/includes/api.php", kTicket12Body),
             Logged("/redirect/1/includes/api.php", kTicket12Body),
             Logged("/redirect/0/includes/api.php", kTicket12Body)})},
      {"ten redirects are allowed",
       "/redirect/10",
       Ticket12Error,
       "",
       {},
       List(ten)},
      // The GET carries no credentials, which the upstream refuses.
      {"303 turns into a GET without body",
       "/redirect303/1",
       ListError,
       "Got error from upstream: Authentication Failed",
       {"ERROR Upstream server error message=\"Authentication Failed\"\n"},
       List({Logged("/redirect303/1/includes/api.php", kListBody),
             Logged("/redirect303/0/includes/api.php", "", "GET")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Control("POST", "/_requests/clear");
    LogCapture log;
    EXPECT_EQ(c.call(At(c.prefix)), c.want_error);
    EXPECT_EQ(log.lines(), c.want_log);
    EXPECT_EQ(Requests(), c.want_requests);
  }
}

// The POST body carries the API credentials: a redirect that would send it
// again goes to the same scheme, host and port only. So does one that turns
// the POST into a bodiless GET: an upstream must not make the service call a
// third host for it.
TEST_F(CallsTest, RedirectsStayOnTheSameServer) {
  const std::string port = base_->substr(base_->rfind(':') + 1);
  const std::string closed = std::to_string(ClosedPort());
  // Builds the caller's error and the log line from one address, the one the redirect pointed to,
  // so the two cannot drift apart in the table.
  const auto refused = [](const std::string& url) {
    const std::string reason =
        "refusing to re-post the request to another host: " + url;
    return std::pair<std::string, std::vector<std::string>>{
        "Upstream server failed " + reason,
        {"ERROR Upstream server failed. error=" + log::FormatText(reason) +
         "\n"}};
  };
  const std::pair<std::string, std::vector<std::string>> unauthenticated = {
      "Got error from upstream: Authentication Failed",
      {"ERROR Upstream server error message=\"Authentication Failed\"\n"}};
  struct Case {
    std::string name;
    std::string prefix;
    std::pair<std::string, std::vector<std::string>> want;  // error, log
    std::vector<std::string> want_requests;
  };
  // A refused case lists only the first request, which shows that the target was never asked. The
  // localhost cases lead to the simulator itself, so they prove that names are compared, not the
  // addresses behind them. In the last case the first hop's target path is itself a redirect: the
  // 301 turns the POST into a GET on the same server, and the 307 that follows is refused although
  // no body is left to send.
  const Case cases[] = {
      {"307 to another port",
       "/redirectto/307/127.0.0.1:" + closed,
       refused("http://127.0.0.1:" + closed + "/includes/api.php"),
       {Logged("/redirectto/307/127.0.0.1:" + closed + "/includes/api.php",
               kListBody)}},
      {"308 to another host name for the same address",
       "/redirectto/308/localhost:" + port,
       refused("http://localhost:" + port + "/includes/api.php"),
       {Logged("/redirectto/308/localhost:" + port + "/includes/api.php",
               kListBody)}},
      {"307 to the same host and port",
       "/redirectto/307/127.0.0.1:" + port,
       {"", {}},
       {Logged("/redirectto/307/127.0.0.1:" + port + "/includes/api.php",
               kListBody),
        Logged("/includes/api.php", kListBody)}},
      {"303 to another host name",
       "/redirectto/303/localhost:" + port,
       refused("http://localhost:" + port + "/includes/api.php"),
       {Logged("/redirectto/303/localhost:" + port + "/includes/api.php",
               kListBody)}},
      {"302 to another port",
       "/redirectto/302/127.0.0.1:" + closed,
       refused("http://127.0.0.1:" + closed + "/includes/api.php"),
       {Logged("/redirectto/302/127.0.0.1:" + closed + "/includes/api.php",
               kListBody)}},
      {"301 to another port",
       "/redirectto/301/127.0.0.1:" + closed,
       refused("http://127.0.0.1:" + closed + "/includes/api.php"),
       {Logged("/redirectto/301/127.0.0.1:" + closed + "/includes/api.php",
               kListBody)}},
      {"302 to the same host and port",
       "/redirectto/302/127.0.0.1:" + port,
       unauthenticated,
       {Logged("/redirectto/302/127.0.0.1:" + port + "/includes/api.php",
               kListBody),
        Logged("/includes/api.php", "", "GET")}},
      {"307 elsewhere after a 301 has dropped the body",
       "/redirectto/301/127.0.0.1:" + port +
           "/redirectto/307/localhost:" + port,
       refused("http://localhost:" + port + "/includes/api.php"),
       {Logged("/redirectto/301/127.0.0.1:" + port +
                   "/redirectto/307/localhost:" + port + "/includes/api.php",
               kListBody),
        Logged("/redirectto/307/localhost:" + port + "/includes/api.php", "",
               "GET")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Control("POST", "/_requests/clear");
    LogCapture log;
    const Result<whmcs::GetTicketsResponse> got = At(c.prefix).GetTickets();
    EXPECT_EQ(ErrorOf(got), c.want.first);
    // The list is compared only where success was wanted and reached; dereferencing a failed
    // result would not be valid.
    if (c.want.first.empty() && got) {
      EXPECT_EQ(*got, WantList());
    }
    EXPECT_EQ(log.lines(), c.want.second);
    EXPECT_EQ(Requests(), List(c.want_requests));
  }
}

// From http to https on the same host and port is the one change of origin
// followed (the simulator speaks no TLS, so the call then fails in the
// handshake, not before it).
TEST_F(CallsTest, RedirectsMayTurnToHttpsOnTheSameServer) {
  const std::string port = base_->substr(base_->rfind(':') + 1);
  for (const std::string status : {"302", "307"}) {
    SCOPED_TRACE(status);
    LogCapture log;
    // Read before the call. Any connection the reading itself needed is already counted, so a rise
    // afterwards comes from the call.
    const int before = Connections();
    const std::string error =
        ListError(At("/redirecttohttps/" + status + "/127.0.0.1:" + port));
    EXPECT_THAT(error, ::testing::StartsWith("Upstream server failed "));
    // Tells a failure in the handshake apart from a redirect that was turned down, since both
    // begin with the same prefix.
    EXPECT_THAT(error, ::testing::Not(HasSubstr("refusing")));
    // The handshake came on a connection of its own.
    EXPECT_GT(Connections(), before) << error;
  }
  LogCapture log;
  const std::string closed = std::to_string(ClosedPort());
  // Only the scheme may change: with https and a different port as well, the redirect is refused
  // like any other move to another server.
  EXPECT_EQ(ListError(At("/redirecttohttps/302/127.0.0.1:" + closed)),
            "Upstream server failed refusing to re-post the request to "
            "another host: https://127.0.0.1:" +
                closed + "/includes/api.php");
}

// The address connected to is judged after name resolution, and a host
// written as an address before anything is sent: neither reaches the
// simulator while UPSTREAM_ALLOW leaves it out.
TEST_F(CallsTest, DestinationsOutsideTheAllowListAreNotConnectedTo) {
  const std::string port = base_->substr(base_->rfind(':') + 1);
  Server by_name = At("");
  by_name.Endpoint = "http://localhost:" + port + "/includes/api.php";
  // A failed ASSERT in a lambda leaves only the lambda, not the test.
  const auto restrict = [](std::string_view ranges) {
    Result<std::vector<IpRange>> parsed = ParseIpRanges(ranges);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    upstream::RestrictDestinations(std::move(*parsed));
  };
  const int before = Connections();
  // Results are gathered here and checked after the limit is lifted, so no failing ASSERT can end
  // the test while the limit still holds for the whole process.
  std::string named_error, literal_error;
  std::vector<std::string> logged;
  {
    LogCapture log;
    // A single address outside loopback, so neither form of the simulator's address is allowed.
    restrict("192.0.2.1");
    named_error = ListError(by_name);
    literal_error = Ticket12Error(At(""));
    logged = log.lines();
    // Must come before Requests() and Connections() below, which use the same client and have to
    // reach the simulator.
    upstream::RestrictDestinations(std::nullopt);
  }
  // Either address is accepted because localhost may resolve to IPv4 or IPv6, depending on the
  // machine.
  EXPECT_TRUE(std::regex_match(
      named_error,
      std::regex(
          R"(Upstream server failed refusing to connect to )"
          R"((127\.0\.0\.1|::1): the address is not in UPSTREAM_ALLOW)")))
      << named_error;
  const std::string literal_reason =
      "refusing to connect to 127.0.0.1: the address is not in UPSTREAM_ALLOW";
  EXPECT_EQ(literal_error, "Upstream server failed " + literal_reason);
  // Fatal, because logged[1] is read next.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1], "ERROR Upstream server failed. error=" +
                           log::FormatText(literal_reason) + "\n");
  EXPECT_EQ(Requests(), "[]");
  EXPECT_EQ(Connections(), before + 1);  // this count's own only

  // The same calls within the ranges.
  restrict("127.0.0.0/8, ::1");
  named_error = ListError(by_name);
  literal_error = Ticket12Error(At(""));
  upstream::RestrictDestinations(std::nullopt);
  EXPECT_EQ(named_error, "");
  EXPECT_EQ(literal_error, "");
}

// Simulator paths that stand for upstreams with large or slow answers.
TEST_F(CallsTest, SimulatorManyTicketsAndHangingDetails) {
  {
    SCOPED_TRACE("/many/150 lists all 150 though asked for 100");
    Result<whmcs::GetTicketsResponse> list = At("/many/150").GetTickets();
    ASSERT_TRUE(list.has_value()) << list.error().message;
    ASSERT_TRUE(list->Tickets.Ticket.has_value());
    // The request still says limitnum=100; the caller must get all that the upstream sent, with
    // nothing cut off at 100.
    ASSERT_EQ(list->Tickets.Ticket->size(), 150u);
    for (std::size_t i = 0; i < 150; ++i) {
      // Ids start at 1, so index 0 holds ticket 1 and index 149 holds ticket 150.
      EXPECT_EQ((*list->Tickets.Ticket)[i].Id,
                static_cast<std::int64_t>(i + 1));
    }
    Result<whmcs::GetTicketResponse> last = At("/many/150").GetTicket(150);
    ASSERT_TRUE(last.has_value()) << last.error().message;
    EXPECT_EQ(last->Subject, "Ticket 150");
    ASSERT_TRUE(last->Replies.Reply.has_value());
    ASSERT_EQ(last->Replies.Reply->size(), 1u);
    EXPECT_EQ(last->Replies.Reply->front().Message, "Message of ticket 150");
    // Under /many/11 the ids end at 11, so 12 is the first one missing, although kData has a
    // ticket 12.
    EXPECT_EQ(Ticket12Error(At("/many/11")),
              "Got error from upstream: Ticket ID Not Found");
  }
  {
    SCOPED_TRACE("/hangdetails hangs on details only");
    // Short enough that the hanging details call fails quickly, while the list under the same
    // prefix must still arrive in time.
    upstream::SetBoundsForTesting(std::chrono::seconds(10),
                                  std::chrono::milliseconds(300),
                                  std::size_t{32} << 20);
    Result<whmcs::GetTicketsResponse> list = At("/hangdetails").GetTickets();
    ASSERT_TRUE(list.has_value()) << list.error().message;
    EXPECT_EQ(*list, WantList());
    EXPECT_THAT(Ticket12Error(At("/hangdetails")),
                ::testing::StartsWith(
                    "Upstream server failed Operation timed out after "));
  }
}

TEST_F(CallsTest, UnreadableOrUndecodableBodyFailsWithEmptyMessage) {
  whmcs::GetTicketsResponse scratch;
  // Runs the decoder on the same text the simulator sends, to learn its error message. The
  // expected log line is built from that, so the decoder's wording may change without breaking
  // this test.
  Status garbage = whmcs::DecodeJson("<html>oops</html>", scratch);
  ASSERT_FALSE(garbage.has_value());

  struct Case {
    std::string name;
    Server server;
    std::size_t max_body;
    std::string want_first_log;
  };
  // The numbers of the cut answer: the full body has 52 bytes, 32 of them arrive, ending in the
  // middle of "Aut", and 20 remain. For the oversized body the bound is 65536 bytes, of which the
  // log shows the first 1024, all spaces, followed by the total that was read.
  const Case cases[] = {
      {"not JSON", At("/garbage"), std::size_t{32} << 20,
       "ERROR Failed to decode response from upstream server. "
       "body=\"<html>oops</html>\" responsecode=200 error=" +
           log::FormatText(garbage.error().message) + "\n"},
      // The answer would be {"result":"error","message":"Authentication
      // Failed"}; the connection closes after its first 32 bytes.
      {"connection cut mid-body", At("/cut", "sim-id", "wrong"),
       std::size_t{32} << 20,
       "ERROR Failed to read response "
       "body=\"{\\\"result\\\":\\\"error\\\",\\\"message\\\":\\\"Aut\" "
       "err=\"transfer closed with 20 bytes remaining to read\"\n"},
      // The log keeps the first KiB of what was read.
      {"body beyond the bound", At("/huge"), 65536,
       "ERROR Failed to read response body=\"" + std::string(1024, ' ') +
           "...(65536 bytes in all)\" err=\"response body larger than 65536 "
           "bytes\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstream::SetBoundsForTesting(std::chrono::seconds(10),
                                  std::chrono::seconds(60), c.max_body);
    LogCapture log;
    // The caller learns only that the message was empty. The cause stands in the first of the two
    // log lines, and the second is the usual line for an upstream error, here with no message.
    EXPECT_EQ(ListError(c.server), "Got error from upstream: ");
    EXPECT_THAT(log.lines(),
                ElementsAre(c.want_first_log,
                            "ERROR Upstream server error message=\"\"\n"));
  }
}

TEST_F(CallsTest, ProxiesComeFromTheEnvironment) {
  // A proxy that refuses connections: a case that lists it and still succeeds proves that it was
  // not used.
  const std::string closed_proxy =
      "http://127.0.0.1:" + std::to_string(ClosedPort());
  // Only the proxy (the simulator itself) can reach this host.
  const std::string far = "http://whmcs.example.invalid/includes/api.php";
  // Two texts are possible for the same failure: a name server says that the host does not exist,
  // or none answers before the time is up.
  const std::string unresolved =
      R"(Upstream server failed (Could not resolve host: )"
      R"(whmcs\.example\.invalid|Resolving timed out after \d+ milliseconds))";
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // Removes every spelling of the proxy variables, so the settings of the machine running the test
  // cannot decide a case.
  const Env none = {
      {"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt},
      {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
      {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt},
      {"ALL_PROXY", std::nullopt},   {"all_proxy", std::nullopt}};
  struct Case {
    std::string name;
    Env env;
    std::string endpoint;
    std::string want_error;  // a pattern; empty: success
    std::string want_requests;
  };
  // A request that went through the proxy is logged with the full address as its path, one sent
  // directly with the path alone. That is how the table tells the routes apart. In the excepted
  // host case "example.invalid" also covers whmcs.example.invalid, so the proxy is skipped and the
  // name cannot be resolved.
  const Case cases[] = {
      {"upper case first",
       {{"HTTP_PROXY", *base_}, {"http_proxy", closed_proxy}},
       far,
       "",
       List({Logged(far, kListBody)})},
      {"lower case alone",
       {{"http_proxy", *base_}},
       far,
       "",
       List({Logged(far, kListBody)})},
      {"other hosts excepted",
       {{"HTTP_PROXY", *base_}, {"NO_PROXY", "x.test"}},
       far,
       "",
       List({Logged(far, kListBody)})},
      {"excepted host",
       {{"HTTP_PROXY", *base_}, {"no_proxy", "example.invalid"}},
       far,
       unresolved,
       "[]"},
      {"https proxy is for https",
       {{"HTTPS_PROXY", *base_}},
       far,
       unresolved,
       "[]"},
      {"loopback never proxied",
       {{"HTTP_PROXY", closed_proxy}},
       At("").Endpoint,
       "",
       List({Logged("/includes/api.php", kListBody)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resolving may wait for an unreachable name server.
    upstream::SetBoundsForTesting(std::chrono::seconds(3),
                                  std::chrono::seconds(10),
                                  std::size_t{32} << 20);
    // The order matters: first everything is cleared, then the case's own variables are set. They
    // are destroyed in reverse, so env goes back to the cleared state and cleared then restores
    // the original values.
    ScopedEnv cleared(none);
    ScopedEnv env(c.env);
    // Runs with the case's proxy settings already in place. It still reaches the simulator because
    // loopback addresses are not sent through a proxy.
    Control("POST", "/_requests/clear");
    LogCapture log;
    Server server = At("");
    server.Endpoint = c.endpoint;
    Result<whmcs::GetTicketsResponse> got = server.GetTickets();
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, WantList());
      EXPECT_THAT(log.lines(), IsEmpty());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(
          std::regex_match(got.error().message, std::regex(c.want_error)))
          << got.error().message;
      // Only the number of lines is checked, since the text depends on how resolving failed.
      EXPECT_EQ(log.lines().size(), 1u);
    }
    EXPECT_EQ(Requests(), c.want_requests);
  }
}

TEST_F(CallsTest, ConnectionsAreReused) {
  // This reading leaves an open connection behind that the three calls can take over.
  const int before = Connections();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Result<whmcs::GetTicketsResponse> got = At("").GetTickets();
    ASSERT_TRUE(got.has_value()) << got.error().message;
  }
  // Equal, not merely close: a single new connection for the calls, or for this second reading,
  // would fail the test.
  EXPECT_EQ(Connections(), before);
}

TEST_F(CallsTest, ConcurrentCallsShareThePool) {
  constexpr int kThreads = 4;
  constexpr int kCallsEach = 5;
  const int before = Connections();
  // Sized before the threads start and never resized, so each thread appends to an inner vector of
  // its own and no lock is needed.
  std::vector<std::vector<Result<whmcs::GetTicketResponse>>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&results, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        results[static_cast<std::size_t>(t)].push_back(At("").GetTicket(12));
      }
    });
  }
  // All threads must have ended before the results are read; the join also makes their writes
  // visible here.
  for (std::thread& t : threads) t.join();
  for (const auto& per_thread : results) {
    // Five results per thread, twenty in all. The size is checked so that a thread with fewer
    // answers cannot pass unnoticed.
    ASSERT_EQ(per_thread.size(), static_cast<std::size_t>(kCallsEach));
    for (const auto& got : per_thread) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, WantTicket12());
    }
  }
  // At most one new connection per thread; the rest are reused.
  EXPECT_LE(Connections() - before, kThreads);
}

}  // namespace
}  // namespace tf

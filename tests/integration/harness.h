#pragma once

// Fixtures for tests that drive the real service binary over real HTTP, with
// a real PostgreSQL database and the WHMCS simulator.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The client library's connection, held by DbSession without its header.
struct pg_conn;

namespace tf::testing {

// The directory of the source tree (db/schema.sql, tools/whmcs-sim).
std::filesystem::path SourceDir();

// A database of its own on the test server (TICKETFEED_TEST_DBSTRING), with
// the schema applied; dropped on destruction.
class TestDatabase {
 public:
  explicit TestDatabase(bool apply_schema = true);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& dbstring() const { return dbstring_; }
  // Runs SQL (several statements allowed); fails the test on error.
  void Exec(const std::string& sql);
  // The rows of a query as text, NULL as "<null>".
  std::vector<std::vector<std::string>> Query(const std::string& sql);
  std::string Scalar(const std::string& sql);

 private:
  std::string name_;
  std::string dbstring_;
};

// One connection of the test's own to a database, held until destroyed (to
// keep a transaction open, say).
class DbSession {
 public:
  explicit DbSession(const std::string& dbstring);
  ~DbSession();
  DbSession(const DbSession&) = delete;
  DbSession& operator=(const DbSession&) = delete;

  // Runs SQL (several statements allowed); fails the test on error.
  void Exec(const std::string& sql);

 private:
  pg_conn* conn_;
};

// A PostgreSQL cluster of the test's own (socket only, in a scratch
// directory), run through the project's cluster helpers (scripts/lib/pg.sh)
// so that a test can stop and start it. Started when made, stopped and
// removed when destroyed.
class PrivateCluster {
 public:
  explicit PrivateCluster(int port = 54399);
  ~PrivateCluster();
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  void Start();  // also makes the cluster the first time
  void Stop();   // pg_ctl -m fast: sessions are ended, the server exits
  // SIGSTOP to the server and every process of it: connections are still
  // taken by the system, but nothing is answered. Thaw sends SIGCONT.
  void Freeze();
  void Thaw();
  std::string Socket() const;  // the directory of its socket
  // "host=SOCKET port=PORT user=postgres dbname=postgres"
  std::string DbString() const;

 private:
  int Helper(const std::string& call);

  std::filesystem::path dir_;
  int port_;
};

// One child process with its stdout and stderr captured in files.
class Process {
 public:
  // With `stdout_reader_gone`, standard output is a pipe whose reading end
  // is already closed, as when a log reader went away. With
  // `stderr_is_journal`, JOURNAL_STREAM names standard error, as systemd
  // sets it for a service logging to the journal.
  Process(const std::vector<std::string>& argv,
          const std::filesystem::path& cwd,
          const std::map<std::string, std::string>& env_overrides = {},
          const std::vector<std::string>& env_removals = {},
          bool stdout_reader_gone = false, bool stderr_is_journal = false);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  // Waits for the exit (killing after `timeout`); gives the exit status, or
  // 128+signal.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // After Wait: whether a signal ended the process (rather than an exit
  // with status 128+signal).
  bool KilledBySignal() const { return killed_by_signal_; }
  void Terminate();  // SIGTERM, then wait
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  bool killed_by_signal_ = false;
  std::filesystem::path out_, err_;
};

// The WHMCS API simulator on a free port of the loopback address `host`.
class Simulator {
 public:
  explicit Simulator(std::string identifier = "sim-id",
                     std::string secret = "sim-secret",
                     std::string data_file = "",
                     std::string host = "127.0.0.1");
  std::uint16_t port() const { return port_; }
  // "http://HOST:PORT" + path_prefix + "/includes/api.php"
  std::string Endpoint(const std::string& path_prefix = "") const;
  // Bodies of the API requests received since the last Clear().
  std::vector<std::string> RequestBodies();
  void Clear();
  // Serves the tickets of `data` (a data file's JSON) from now on.
  void SetTickets(const std::string& data);

 private:
  std::unique_ptr<Process> process_;
  std::string host_;
  std::uint16_t port_ = 0;
};

struct HttpReply {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const;  // "" when absent
};

// One request to 127.0.0.1:port. `target` is sent byte for byte.
HttpReply Send(const std::string& method, const std::string& target,
               const std::string& body = "",
               const std::vector<std::string>& headers = {},
               std::uint16_t port = 8080);
// As Send, but from the IPv4 address `from` (an address of this host, such
// as one added to lo) to that same address; `from` "" is Send.
HttpReply SendFrom(const std::string& from, const std::string& method,
                   const std::string& target, const std::string& body = "",
                   const std::vector<std::string>& headers = {},
                   std::uint16_t port = 8080);
// Writes `bytes` to 127.0.0.1:port exactly as given and gives everything
// read back until the peer closes the connection (at most 120 s).
std::string SendRaw(const std::string& bytes, std::uint16_t port = 8080);
// A form POST/DELETE with urlencoded fields.
std::string Urlencode(
    const std::vector<std::pair<std::string, std::string>>& fields);

// Registers `name` with the service on port 8080: the simulator's default
// credentials, `endpoint` and `backend`.
HttpReply RegisterUpstream(
    const std::string& name, const std::string& endpoint,
    const std::string& backend = "https://b.example/admin");

// The service binary running in a scratch working directory with `dotenv`
// written to its .env (no .env when nullopt).
class Service {
 public:
  struct Options {
    std::optional<std::string> dotenv;
    std::map<std::string, std::string> env;
    bool wait_ready = true;
    bool stdout_reader_gone = false;
    std::uint16_t port = 8080;  // where wait_ready looks (IPv4 loopback)
    bool stderr_is_journal = false;
  };
  explicit Service(Options options);
  ~Service();

  Process& process() { return *process_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string Stdout() const { return process_->Stdout(); }
  std::string Stderr() const { return process_->Stderr(); }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Process> process_;
};

// Lines of `text` that contain `needle`.
// Writes a simulator data file of `count` tickets awaiting a reply (ids 1 to
// count), one short reply each, named `file_name` in the temporary folder;
// gives its path.
std::filesystem::path WriteTickets(int count, const std::string& file_name);

std::vector<std::string> LinesWith(const std::string& text,
                                   const std::string& needle);

// Waits until `predicate` holds (polling), up to `timeout`.
bool Eventually(const std::function<bool()>& predicate,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tf::testing

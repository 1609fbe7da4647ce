/*
 * Gives integration tests a database, a simulator, a service and an HTTP client, built from real
 * child processes, sockets and libpq connections. Process is the base: PrivateCluster runs its
 * shell helpers through it, and Simulator and Service each own one and poll it with Eventually
 * until it accepts work. Child output goes to files in a scratch directory, which can be read
 * while the child runs and vanish with the Process object. Requests are built in SendFrom and
 * carried by Exchange over one connection each. Problems are mostly recorded as non-fatal test
 * failures, so callers carry on with a substitute such as an empty string or status 0.
 */
#include "tests/integration/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace tf::testing {
namespace fs = std::filesystem;

namespace {

std::string BaseDbstring() {
  const char* s = std::getenv("TICKETFEED_TEST_DBSTRING");
  if (s == nullptr) {
    ADD_FAILURE() << "TICKETFEED_TEST_DBSTRING is not set: run the tests "
                     "through scripts/test";
    return "";
  }
  return s;
}

// The generator is static and seeded once per process, so the mutex is needed when threads ask at
// the same time. The remainder keeps the result to 1 to 12 digits without padding, which fits both
// a database name and a directory name.
std::string RandomSuffix() {
  static std::mt19937_64 rng{std::random_device{}()};
  static std::mutex mu;
  std::lock_guard lock(mu);
  return std::to_string(rng() % 1000000000000ULL);
}

// A file that cannot be opened gives "" and no test failure. Simulator's start-up poll relies on
// this, since it may read the child's stdout before the child has created the file.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct PgConn {
  explicit PgConn(const std::string& conninfo)
      : c(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(c) != CONNECTION_OK) {
      ADD_FAILURE() << "connect " << conninfo << ": " << PQerrorMessage(c);
    }
  }
  ~PgConn() { PQfinish(c); }
  // The caller owns the result and must PQclear it, also after a failed statement, which is
  // recorded here but still returned.
  PGresult* Run(const std::string& sql) {
    PGresult* r = PQexec(c, sql.c_str());
    const auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      ADD_FAILURE() << "SQL failed: " << sql << "\n" << PQerrorMessage(c);
    }
    return r;
  }
  PGconn* c;
};

}  // namespace

fs::path SourceDir() {
  if (const char* s = std::getenv("TICKETFEED_SOURCE_DIR")) return s;
  return fs::path(__FILE__).parent_path().parent_path().parent_path();
}

// The new name is appended to the base string, so that string must be in libpq's keyword=value
// form. CREATE DATABASE cannot run inside a transaction block, so it is sent as a statement of its
// own.
TestDatabase::TestDatabase(bool apply_schema) {
  const std::string base = BaseDbstring();
  name_ = "tf_it_" + RandomSuffix();
  {
    PgConn admin(base);
    PQclear(admin.Run("CREATE DATABASE " + name_));
  }
  dbstring_ = base + " dbname=" + name_;
  if (apply_schema) Exec(ReadFile(SourceDir() / "db" / "schema.sql"));
}

// PostgreSQL refuses to drop a database that has other sessions; FORCE ends them first, so a
// DbSession or service still connected does not block the cleanup. IF EXISTS keeps this quiet when
// the creation had failed.
TestDatabase::~TestDatabase() {
  PgConn admin(BaseDbstring());
  PQclear(admin.Run("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"));
}

// Each call opens and closes its own connection, so temporary tables, SET values and an open
// transaction do not carry over to the next call. Use DbSession where they must.
void TestDatabase::Exec(const std::string& sql) {
  PgConn conn(dbstring_);
  PQclear(conn.Run(sql));
}

std::vector<std::vector<std::string>> TestDatabase::Query(
    const std::string& sql) {
  PgConn conn(dbstring_);
  PGresult* r = conn.Run(sql);
  std::vector<std::vector<std::string>> rows;
  // A failed statement has no tuples, so the loop is skipped and the caller gets an empty list
  // besides the recorded failure.
  for (int i = 0; i < PQntuples(r); ++i) {
    std::vector<std::string> row;
    for (int j = 0; j < PQnfields(r); ++j) {
      row.push_back(PQgetisnull(r, i, j) ? "<null>" : PQgetvalue(r, i, j));
    }
    rows.push_back(std::move(row));
  }
  PQclear(r);
  return rows;
}

// Takes the first column of the first row and ignores the rest. A NULL there comes back as
// "<null>", while no row at all is a failure and gives "".
std::string TestDatabase::Scalar(const std::string& sql) {
  auto rows = Query(sql);
  if (rows.empty() || rows[0].empty()) {
    ADD_FAILURE() << "no value from " << sql;
    return "";
  }
  return rows[0][0];
}

DbSession::DbSession(const std::string& dbstring)
    : conn_(PQconnectdb(dbstring.c_str())) {
  if (PQstatus(conn_) != CONNECTION_OK) {
    ADD_FAILURE() << "connect " << dbstring << ": " << PQerrorMessage(conn_);
  }
}

DbSession::~DbSession() { PQfinish(conn_); }

// Runs on the one held connection, so a BEGIN in one call stays open for later calls, until
// COMMIT, ROLLBACK or destruction.
void DbSession::Exec(const std::string& sql) {
  PGresult* r = PQexec(conn_, sql.c_str());
  const auto st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    ADD_FAILURE() << "SQL failed: " << sql << "\n" << PQerrorMessage(conn_);
  }
  PQclear(r);
}

PrivateCluster::PrivateCluster(int port) : port_(port) {
  // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char dir[] = "/tmp/tf_it_pg_XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  dir_ = dir;
  Start();
}

PrivateCluster::~PrivateCluster() {
  Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void PrivateCluster::Start() {
  EXPECT_EQ(Helper("pg_ensure \"$1\" " + std::to_string(port_)), 0);
}

void PrivateCluster::Stop() { EXPECT_EQ(Helper("pg_stop \"$1\""), 0); }

// The first line of postmaster.pid is the server's process id. The parent is stopped before its
// children so that it cannot fork a new one that pkill would miss.
void PrivateCluster::Freeze() {
  EXPECT_EQ(Helper("pid=$(head -1 \"$1/data/postmaster.pid\") && "
                   "kill -STOP \"$pid\" && pkill -STOP -P \"$pid\""),
            0);
}

// Reverses the order of Freeze: children first, then the parent. The ';' rather than '&&' lets the
// parent be resumed even when pkill matches no child.
void PrivateCluster::Thaw() {
  EXPECT_EQ(Helper("pid=$(head -1 \"$1/data/postmaster.pid\") && "
                   "pkill -CONT -P \"$pid\"; kill -CONT \"$pid\""),
            0);
}

std::string PrivateCluster::Socket() const { return (dir_ / "sock").string(); }

std::string PrivateCluster::DbString() const {
  return "host=" + Socket() + " port=" + std::to_string(port_) +
         " user=postgres dbname=postgres";
}

// After `bash -c SCRIPT`, the next arguments become $0 and $1, here the source tree and the
// cluster directory; quoted in the script, paths with spaces survive. The closing >&2 applies to
// the last command of `call` and puts its output into the stderr shown on failure.
int PrivateCluster::Helper(const std::string& call) {
  Process p(
      {"bash", "-c", "source \"$0/scripts/lib/pg.sh\" && " + call + " >&2",
       SourceDir().string(), dir_.string()},
      "/");
  const int status = p.Wait(std::chrono::seconds(120));
  if (status != 0) ADD_FAILURE() << p.Stderr();
  return status;
}

Process::Process(const std::vector<std::string>& argv, const fs::path& cwd,
                 const std::map<std::string, std::string>& env_overrides,
                 const std::vector<std::string>& env_removals,
                 bool stdout_reader_gone, bool stderr_is_journal) {
  const fs::path logs =
      fs::temp_directory_path() / ("tf_proc_" + RandomSuffix());
  fs::create_directories(logs);
  out_ = logs / "stdout";
  err_ = logs / "stderr";
  int gone[2] = {-1, -1};
  // A write fails with EPIPE or SIGPIPE only once no process holds the reading end, so child and
  // parent each close their copy. No stdout file is created in this mode, and Stdout() gives "".
  if (stdout_reader_gone && pipe(gone) != 0) ADD_FAILURE() << "pipe failed";
  pid_ = fork();
  if (pid_ == 0) {
    if (stdout_reader_gone) close(gone[0]);
    int out = stdout_reader_gone
                  ? gone[1]
                  : open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // From here the child leaves through _exit, which skips the exit handlers and stdio buffers
    // copied from the test process. 126 means the directory could not be entered, 127 that the
    // program could not be run.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    // Removals come before overrides, so a name in both lists ends up with the override's value.
    for (const auto& name : env_removals) unsetenv(name.c_str());
    for (const auto& [k, v] : env_overrides) setenv(k.c_str(), v.c_str(), 1);
    struct stat st {};
    // The value is "device:inode" of descriptor 2, so this must follow the dup2 onto it; device
    // 2049 and inode 77 give "2049:77". It also follows the removals, because Service lists
    // JOURNAL_STREAM among them.
    if (stderr_is_journal && fstat(2, &st) == 0) {
      const std::string stream =
          std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
          std::to_string(static_cast<unsigned long long>(st.st_ino));
      setenv("JOURNAL_STREAM", stream.c_str(), 1);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (stdout_reader_gone) {
    close(gone[0]);
    close(gone[1]);
  }
}

// A child not yet reaped is killed outright, without a chance to shut down; call Terminate first
// where that matters. The captured output is deleted here, so read it before.
Process::~Process() {
  if (!status_) {
    kill(pid_, SIGKILL);
    Wait();
  }
  std::error_code ec;
  fs::remove_all(out_.parent_path(), ec);
}

// Also reaps the child: the first call that sees it ended stores the status, and later calls
// answer from that without touching the pid, which the system may have reused. Exit code 3 is
// stored as 3, death by SIGKILL (9) as 128 + 9 = 137.
bool Process::Running() {
  if (status_) return false;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    killed_by_signal_ = WIFSIGNALED(st);
    return false;
  }
  return true;
}

// Polls Running every 10 ms. At the deadline it kills the child, reaps it with a blocking waitpid
// and records 137. Calling it again returns the stored status at once.
int Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
      status_ = 128 + SIGKILL;
      killed_by_signal_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return *status_;
}

// A child that ignores SIGTERM is killed when Wait's default timeout runs out. Nothing is
// signalled if it has already ended.
void Process::Terminate() {
  if (Running()) kill(pid_, SIGTERM);
  Wait();
}

std::string Process::Stdout() const { return ReadFile(out_); }
std::string Process::Stderr() const { return ReadFile(err_); }

Simulator::Simulator(std::string identifier, std::string secret,
                     std::string data_file, std::string host)
    : host_(std::move(host)) {
  // Port 0 lets the system choose a free port, so several simulators can run side by side; the
  // number is then read from the child's output.
  std::vector<std::string> argv = {
      "python3",      (SourceDir() / "tools" / "whmcs-sim").string(),
      "--port",       "0",
      "--host",       host_,
      "--identifier", identifier,
      "--secret",     secret};
  if (!data_file.empty()) {
    argv.push_back("--data");
    argv.push_back(data_file);
  }
  process_ = std::make_unique<Process>(argv, fs::temp_directory_path());
  const bool up = Eventually([&] {
    const std::string out = process_->Stdout();
    const auto at = out.find("listening on ");
    // Waits for the end of the line as well, since the file may hold only part of it: "listening
    // on 401" would otherwise parse as 401 when the port is 40123. The 13 skipped below is the
    // length of "listening on ".
    if (at == std::string::npos || out.find('\n', at) == std::string::npos) {
      return false;
    }
    port_ = static_cast<std::uint16_t>(std::stoi(out.substr(at + 13)));
    return true;
  });
  if (!up) ADD_FAILURE() << "simulator did not start: " << process_->Stderr();
}

std::string Simulator::Endpoint(const std::string& path_prefix) const {
  return "http://" + host_ + ":" + std::to_string(port_) + path_prefix +
         "/includes/api.php";
}

std::vector<std::string> Simulator::RequestBodies() {
  // For the default host an empty source address selects the plain loopback path; otherwise the
  // request both leaves from and goes to host_.
  HttpReply reply = SendFrom(host_ == "127.0.0.1" ? "" : host_, "GET",
                             "/_requests", "", {}, port_);
  std::vector<std::string> bodies;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(reply.body, ec);
  if (ec || !v.is_array()) {
    ADD_FAILURE() << "bad /_requests answer: " << reply.body;
    return bodies;
  }
  for (const auto& entry : v.as_array()) {
    bodies.emplace_back(entry.as_object().at("body").as_string().c_str());
  }
  return bodies;
}

void Simulator::Clear() {
  SendFrom(host_ == "127.0.0.1" ? "" : host_, "POST", "/_requests/clear", "",
           {}, port_);
}

void Simulator::SetTickets(const std::string& data) {
  const HttpReply reply = SendFrom(host_ == "127.0.0.1" ? "" : host_, "POST",
                                   "/_tickets", data, {}, port_);
  // ASSERT_EQ returns from this function only, so the calling test continues after a failure.
  ASSERT_EQ(reply.status, 200) << reply.body;
}

// Names are compared without regard to case, as HTTP requires. If a header is repeated, the first
// one wins.
std::string HttpReply::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

namespace {

// Writes `bytes` to 127.0.0.1:port (or, with `from`, to that IPv4 address
// from that same address) and reads until the peer closes; nullopt when
// nothing listens there.
std::optional<std::string> Exchange(const std::string& bytes,
                                    std::uint16_t port,
                                    const std::string& from = "") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The source port stays 0, so the system picks one; only the address is fixed, and it becomes
  // the destination too.
  if (!from.empty()) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      close(fd);
      ADD_FAILURE() << "cannot bind to " << from;
      return std::nullopt;
    }
    addr.sin_addr = source.sin_addr;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    ADD_FAILURE() << "cannot connect to port " << port;
    return std::nullopt;
  }
  // The limit applies to each read. When it expires, read fails, the loop ends and the bytes
  // received so far are returned.
  timeval tv{120, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // write may take fewer bytes than offered, so the loop goes on from the first unsent one.
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return raw;
}

}  // namespace

// A failed connection and a peer that closes without answering both give "", but only the first
// records a test failure.
std::string SendRaw(const std::string& bytes, std::uint16_t port) {
  return Exchange(bytes, port).value_or("");
}

HttpReply Send(const std::string& method, const std::string& target,
               const std::string& body, const std::vector<std::string>& headers,
               std::uint16_t port) {
  return SendFrom("", method, target, body, headers, port);
}

// Asks for "Connection: close" because Exchange reads until the peer closes; a connection kept
// alive would hold the call until the read timeout. Without a complete reply the status stays 0.
// The body is returned as received, with no transfer decoding.
HttpReply SendFrom(const std::string& from, const std::string& method,
                   const std::string& target, const std::string& body,
                   const std::vector<std::string>& headers,
                   std::uint16_t port) {
  HttpReply reply;
  std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& h : headers) request += h + "\r\n";
  if (!body.empty() || method == "POST") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "Connection: close\r\n\r\n" + body;
  const std::optional<std::string> exchanged = Exchange(request, port, from);
  if (!exchanged) return reply;
  const std::string& raw = *exchanged;
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    ADD_FAILURE() << "no complete reply: " << raw;
    return reply;
  }
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  // Reads the number after the first space: "HTTP/1.1 200 OK" gives 200.
  reply.status = std::stol(line.substr(line.find(' ') + 1));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // For a value of nothing but spaces the search gives npos, and erase then clears the whole
    // string.
    value.erase(0, value.find_first_not_of(' '));
    reply.headers.emplace_back(line.substr(0, colon), value);
  }
  reply.body = raw.substr(head_end + 4);
  return reply;
}

HttpReply RegisterUpstream(const std::string& name, const std::string& endpoint,
                           const std::string& backend) {
  return Send("POST", "/v1/upstream",
              Urlencode({{"whmcs", name},
                         {"endpoint", endpoint},
                         {"backend", backend},
                         {"identifier", "sim-id"},
                         {"secret", "sim-secret"}}),
              {"Content-Type: application/x-www-form-urlencoded"});
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes, and a space becomes
// %20, not '+'. For '/', 0x2F, the high half 2 and low half 15 give "%2F".
std::string Urlencode(
    const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  const auto escape = [&](const std::string& s) {
    static const char* kHex = "0123456789ABCDEF";
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  };
  for (const auto& [k, v] : fields) {
    // Each field adds at least its '=', so `out` is empty only before the first one, even if a key
    // is empty.
    if (!out.empty()) out.push_back('&');
    escape(k);
    out.push_back('=');
    escape(v);
  }
  return out;
}

// The listed variables are removed from the inherited environment before options.env is applied,
// so a test can still set any of them there or in .env.
Service::Service(Options options) {
  dir_ = fs::temp_directory_path() / ("tf_svc_" + RandomSuffix());
  fs::create_directories(dir_);
  if (options.dotenv) {
    std::ofstream(dir_ / ".env", std::ios::binary) << *options.dotenv;
  }
  process_ = std::make_unique<Process>(
      std::vector<std::string>{TICKETFEED_BINARY_PATH}, dir_, options.env,
      // The service's own settings come only from the test.
      std::vector<std::string>{
          "DBSTRING", "UPSTREAM_SECRET_KEY", "LISTEN_ADDR", "LOG_LEVEL",
          "UPSTREAM_CONCURRENCY", "FEED_CACHE_MAX_BYTES", "FEED_TIMEOUT",
          "NOTIFY_SOCKET", "ADMIN_TOKEN", "ADMIN_TOKEN_FILE", "FEED_KEY",
          "FEED_KEY_FILE", "ALLOW_UNAUTHENTICATED", "PUBLIC_URL",
          "JOURNAL_STREAM"},
      options.stdout_reader_gone, options.stderr_is_journal);
  if (options.wait_ready) {
    const bool ready = Eventually([&] {
      // A dead process ends the wait early instead of using up the timeout; the check after the
      // loop then reports it with its stderr.
      if (!process_->Running()) return true;
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(options.port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool ok =
          connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      close(fd);
      return ok;
    });
    if (!ready || !process_->Running()) {
      ADD_FAILURE() << "service did not start; stderr:\n" << process_->Stderr();
    }
  }
}

// The service is stopped before its working directory is removed, so it does not lose the
// directory while running.
Service::~Service() {
  process_->Terminate();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// In the fmt template doubled braces stand for literal ones and {0} is the id. A count of 0 gives
// an empty ticket list. An existing file of that name is overwritten, so tests running at once
// need different names.
std::filesystem::path WriteTickets(int count, const std::string& file_name) {
  std::string doc = R"({"tickets": [)";
  for (int id = 1; id <= count; ++id) {
    if (id > 1) doc += ',';
    doc += fmt::format(
        R"({{"id": {0}, "tid": "T-{0}", "date": "2024-03-05 07:08:09",
            "subject": "Subject {0}", "status": "Awaiting Reply",
            "priority": "Low", "replies": [{{"name": "N{0}",
            "email": "n{0}@example.com", "message": "Message {0}"}}]}})",
        id);
  }
  doc += "]}";
  const fs::path path = fs::temp_directory_path() / file_name;
  std::ofstream(path) << doc;
  return path;
}

std::vector<std::string> LinesWith(const std::string& text,
                                   const std::string& needle) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(needle) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// The predicate runs repeatedly, about every 20 ms, and is not interrupted if it blocks. The last
// call after the deadline catches a condition that came true during the final sleep, and gives a
// zero timeout one check.
bool Eventually(const std::function<bool()>& predicate,
                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return predicate();
}

}  // namespace tf::testing

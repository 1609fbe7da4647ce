// A fast WHMCS API stand-in for bench/scale: many installations on one port,
// each answer sent after a fixed latency by a timer (no thread waits), every
// connection kept alive, and the calls counted per action.
//
// Usage: fake_whmcs [--port P] [--installations N] [--tickets T]
//                   [--replies R] [--latency-ms MS] [--threads K]
// Prints "listening on PORT" first. The API of installation n (0 <= n < N)
// is POST /i/<n>/includes/api.php with the form fields the service sends
// (identifier sim-id, secret sim-secret, action GetTickets or GetTicket,
// ticketid). Each installation has T tickets awaiting a reply (ids 1..T), R
// replies each, shaped as bench/make_tickets writes them.
//
// Control:
//   GET  /counts                {"GetTickets":n,"GetTicket":m,"other":k}
//   POST /counts/clear          sets them to 0
//   POST /latency?ms=MS         the latency of answers from now on
//   POST /change?i=N&k=K        changes tickets 1..K of installation N: their
//                               last reply reads differently from then on

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Defaults for a run without arguments; ParseArgs overwrites those named on the command line.
struct Options {
  // With 0 the system picks a free port, and main prints the one it got.
  unsigned short port = 0;
  int installations = 1000;
  int tickets = 25;
  int replies = 3;
  int latency_ms = 50;
  int threads = 4;
};

// What every connection shares. Revisions are per ticket of an
// installation; a change bumps them.
struct State {
  // Allocates one revision counter per ticket of each installation, all starting at 0: the
  // defaults give 1000 * 25 = 25000. The vector keeps this size for good, since atomics can be
  // neither copied nor moved.
  explicit State(const Options& o)
      : options(o),
        latency_ms(o.latency_ms),
        revisions(static_cast<std::size_t>(o.installations) *
                  static_cast<std::size_t>(o.tickets)) {}
  Options options;
  // Starts as a copy of options.latency_ms and is atomic because POST /latency may set it while
  // other threads read it. The value in options stays as given at the start.
  std::atomic<int> latency_ms;
  std::atomic<std::uint64_t> get_tickets{0}, get_ticket{0}, other{0};
  std::vector<std::atomic<std::uint32_t>> revisions;
};

// Reads a decimal number only if it makes up the whole text. Empty text, "12x", " 5" and a value
// too large for long all give nothing. "-3" does read, so callers check the range themselves.
std::optional<long> ToNumber(std::string_view text) {
  long value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return {};
  return value;
}

// The value of a hex digit in either case, or -1 for any other character, which Unescape uses to
// tell a real escape from a lone percent sign.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form encoding: "+" becomes a space and "%2F" becomes 2 * 16 + 15 = 47, a slash. A percent
// sign without two hex digits after it, as in "50%" or "%zz", is kept as it stands.
std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() &&
               HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out +=
          static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      // Skips the two digits; the loop's own increment skips the percent sign.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits at "&" first and unescapes afterwards, so an escaped "&" or "=" stays part of its name or
// value. A name without "=" gets an empty value, and the last of several equal names wins:
// "a=1&b&a=2" gives a = "2" and b = "".
std::map<std::string, std::string> ParseForm(std::string_view text) {
  std::map<std::string, std::string> form;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    const std::size_t eq = pair.find('=');
    form[Unescape(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : Unescape(pair.substr(eq + 1));
    // With no "&" left, this pair was the last. Going on would add 1 to npos, wrap to 0 and read
    // the same pair forever.
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return form;
}

// The list row of ticket `id` (the fields bench/make_tickets writes, the
// replies aside), without its braces.
void AppendRowFields(std::string& out, int site, int id) {
  const std::string n = std::to_string(id);
  // The id has to stay the first field: TicketDetail drops everything up to the first comma to get
  // rid of it.
  out += "\"id\":" + n + ",\"tid\":\"T-" + n +
         "\",\"date\":\"2024-03-05 07:08:09\",\"subject\":\"Printer " + n +
         " of site " + std::to_string(site) +
         " on fire\",\"status\":\"Awaiting Reply\",\"priority\":\"High\","
         "\"name\":\"Customer " +
         n + "\"";
}

// Lists every ticket of the installation in one answer, whatever paging the request asks for.
// Revisions play no part here, so the list reads the same before and after a POST /change.
std::string TicketList(const State& state, int site) {
  const int count = state.options.tickets;
  std::string out =
      "{\"result\":\"success\",\"totalresults\":" + std::to_string(count) +
      ",\"startnumber\":0,\"numreturned\":" + std::to_string(count) +
      ",\"tickets\":{\"ticket\":[";
  for (int id = 1; id <= count; ++id) {
    if (id > 1) out += ',';
    out += '{';
    AppendRowFields(out, site, id);
    out += '}';
  }
  out += "]}}";
  return out;
}

std::string TicketDetail(const State& state, int site, long id) {
  // Ids start at 1, so this check also keeps the index below inside the installation's part of the
  // vector.
  if (id < 1 || id > state.options.tickets) {
    return R"({"result":"error","message":"Ticket ID Not Found"})";
  }
  // The counters lie installation by installation: with 25 tickets each, ticket 3 of installation
  // 2 is at 2 * 25 + (3 - 1) = 52. Control computes the same index when it changes a ticket.
  // Relaxed order is enough, as no other data depends on the counter.
  const std::uint32_t revision =
      state
          .revisions[static_cast<std::size_t>(site) *
                         static_cast<std::size_t>(state.options.tickets) +
                     static_cast<std::size_t>(id - 1)]
          .load(std::memory_order_relaxed);
  const std::string n = std::to_string(id);
  std::string out = "{\"result\":\"success\",\"ticketid\":" + n + ",";
  std::string row;
  AppendRowFields(row, site, static_cast<int>(id));
  // The row's own id is "ticketid" here.
  out += row.substr(row.find(',') + 1);
  out += ",\"replies\":{\"reply\":[";
  // Filler of 40 * 12 = 480 characters that gives each reply a realistic length. It is built once,
  // on first use; the language makes that initialization safe between threads.
  static const std::string lorem = [] {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "lorem ipsum ";
    return text;
  }();
  for (int k = 1; k <= state.options.replies; ++k) {
    const std::string r = std::to_string(k);
    if (k > 1) out += ',';
    out += "{\"replyid\":\"" + r + "\",\"name\":\"Person " + r +
           "\",\"email\":\"person" + r + "@example.com\",\"message\":\"Reply " +
           r + " to ticket " + n + ": " + lorem;
    // Only the last reply shows the revision, and only after a change: two changes make it end in
    // "(edited 2)".
    if (k == state.options.replies && revision > 0) {
      out += "(edited " + std::to_string(revision) + ")";
    }
    out += "\"}";
  }
  out += "]},\"notes\":[]}";
  return out;
}

// The installation of "/i/<n>/includes/api.php", if it is one.
std::optional<int> SiteOf(const State& state, std::string_view path) {
  constexpr std::string_view kPrefix = "/i/", kSuffix = "/includes/api.php";
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix)) return {};
  path.remove_prefix(kPrefix.size());
  path.remove_suffix(kSuffix.size());
  const std::optional<long> site = ToNumber(path);
  // Anything but a number from 0 to installations - 1 is no installation. Callers rely on this
  // range, since the result goes unchecked into the index of the revisions.
  if (!site || *site < 0 || *site >= state.options.installations) return {};
  return static_cast<int>(*site);
}

// The status and body for `request`, and whether it waits the latency.
struct Answer {
  http::status status = http::status::ok;
  std::string body;
  // Left false by Control, so control requests are answered at once whatever the latency is.
  bool delayed = false;
};

Answer Control(State& state, std::string_view path, std::string_view query,
               http::verb method) {
  const std::map<std::string, std::string> args = ParseForm(query);
  // Gives nothing both for an argument that is absent and for one that is not a number, so the
  // handlers below answer either with a bad request.
  auto arg = [&](const char* name) -> std::optional<long> {
    const auto it = args.find(name);
    if (it == args.end()) return {};
    return ToNumber(it->second);
  };
  if (path == "/counts" && method == http::verb::get) {
    return {http::status::ok,
            "{\"GetTickets\":" + std::to_string(state.get_tickets.load()) +
                ",\"GetTicket\":" + std::to_string(state.get_ticket.load()) +
                ",\"other\":" + std::to_string(state.other.load()) + "}\n"};
  }
  if (path == "/counts/clear" && method == http::verb::post) {
    state.get_tickets = 0;
    state.get_ticket = 0;
    state.other = 0;
    return {http::status::ok, "{}\n"};
  }
  if (path == "/latency" && method == http::verb::post) {
    const std::optional<long> ms = arg("ms");
    // At most a minute; the limit also makes the cast to int below lossless.
    if (!ms || *ms < 0 || *ms > 60000) return {http::status::bad_request, ""};
    state.latency_ms = static_cast<int>(*ms);
    return {http::status::ok, "{}\n"};
  }
  if (path == "/change" && method == http::verb::post) {
    const std::optional<long> site = arg("i"), k = arg("k");
    if (!site || !k || *site < 0 || *site >= state.options.installations ||
        *k < 0 || *k > state.options.tickets) {
      return {http::status::bad_request, ""};
    }
    // Each call adds 1 to every ticket in the range, so repeating it changes the texts again. With
    // k = 0 it changes nothing and still succeeds.
    for (long id = 1; id <= *k; ++id) {
      state
          .revisions[static_cast<std::size_t>(*site) *
                         static_cast<std::size_t>(state.options.tickets) +
                     static_cast<std::size_t>(id - 1)]
          .fetch_add(1);
    }
    return {http::status::ok, "{}\n"};
  }
  return {http::status::not_found, ""};
}

Answer Respond(State& state, const http::request<http::string_body>& request) {
  const std::string_view target = request.target();
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos
                                     ? std::string_view()
                                     : target.substr(question + 1);
  const std::optional<int> site = SiteOf(state, path);
  // Whatever is not the API path of a known installation is taken as a control request; an
  // installation number out of range therefore ends as "not found", uncounted and without delay.
  if (!site) return Control(state, path, query, request.method());

  Answer answer;
  // Set before the credentials are looked at, so refusals take as long as real answers.
  answer.delayed = true;
  // A POST carries its fields in the body, and its query is ignored; other methods are read from
  // the query.
  const std::map<std::string, std::string> form = ParseForm(
      request.method() == http::verb::post ? std::string_view(request.body())
                                           : query);
  // The view points into the form, which outlives its uses here. A missing field reads as empty.
  auto field = [&](const char* name) -> std::string_view {
    const auto it = form.find(name);
    return it == form.end() ? std::string_view() : it->second;
  };
  const std::string_view action = field("action");
  // Counting comes before the credentials check, so the counts include refused calls. A missing or
  // unknown action counts as "other".
  if (action == "GetTickets") {
    state.get_tickets.fetch_add(1, std::memory_order_relaxed);
  } else if (action == "GetTicket") {
    state.get_ticket.fetch_add(1, std::memory_order_relaxed);
  } else {
    state.other.fetch_add(1, std::memory_order_relaxed);
  }
  if (field("identifier") != "sim-id" || field("secret") != "sim-secret") {
    answer.body = R"({"result":"error","message":"Authentication Failed"})";
  } else if (action == "GetTickets") {
    answer.body = TicketList(state, *site);
  } else if (action == "GetTicket") {
    // A ticketid that is missing or not a number becomes 0, which no ticket has, and so gets the
    // "not found" answer.
    answer.body =
        TicketDetail(state, *site, ToNumber(field("ticketid")).value_or(0));
  } else {
    answer.body = R"({"result":"error","message":"Command Not Found"})";
  }
  return answer;
}

// One keep-alive connection: read a request, answer it (after the latency,
// by a timer), read the next.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The timer takes the stream's executor, the strand made in Accept, so the handlers of one
  // connection never run at the same time and its members need no lock. The stream must be
  // declared before the timer for this.
  Connection(tcp::socket socket, State& state)
      : stream_(std::move(socket)),
        timer_(stream_.get_executor()),
        state_(state) {}

  // Needs the object to be owned by a shared_ptr already, because Read calls shared_from_this.
  void Start() { Read(); }

 private:
  void Read() {
    // A fresh message, so that no field or body of the previous request carries over. The buffer
    // is kept on purpose: it may already hold the start of the next request.
    request_ = {};
    http::async_read(
        stream_, buffer_, request_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) {
          if (!ec) self->Answered();
        });
  }

  void Answered() {
    Answer answer = Respond(state_, request_);
    response_ = {};
    response_.result(answer.status);
    response_.version(request_.version());
    response_.set(http::field::content_type, "application/json");
    // Comes after the version is set, because whether a Connection field is needed depends on it:
    // HTTP/1.1 keeps connections open by default, HTTP/1.0 does not.
    response_.keep_alive(request_.keep_alive());
    response_.body() = std::move(answer.body);
    // Sets Content-Length from the body, so it has to follow the body. Without it a client could
    // not tell where the answer ends on a kept connection.
    response_.prepare_payload();
    // Read once per answer: a new latency does not move timers already running.
    const int latency = answer.delayed ? state_.latency_ms.load() : 0;
    if (latency <= 0) {
      Write();
      return;
    }
    timer_.expires_after(std::chrono::milliseconds(latency));
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Write();
    });
  }

  // The response is a member because it must stay in place until the write completes. The next
  // read starts only then, so answers leave in the order of their requests.
  void Write() {
    http::async_write(
        stream_, response_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) {
          if (ec) return;
          if (!self->response_.keep_alive()) {
            // Tells the client that no more follows. Returning without a new read lets the
            // connection go.
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send,
                                            ignored);
            return;
          }
          self->Read();
        });
  }

  beast::tcp_stream stream_;
  asio::steady_timer timer_;
  State& state_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
};

void Accept(tcp::acceptor& acceptor, asio::io_context& io, State& state) {
  // Gives each accepted socket its own strand, so connections run in parallel over the threads
  // while each stays serial. The references are captured, so all three objects must outlive the
  // run of the io_context; main owns them.
  acceptor.async_accept(
      asio::make_strand(io),
      [&acceptor, &io, &state](beast::error_code ec, tcp::socket socket) {
        if (!ec) {
          // The error is ignored: the option only avoids delays for small writes, and the
          // connection works without it.
          socket.set_option(tcp::no_delay(true), ec);
          std::make_shared<Connection>(std::move(socket), state)->Start();
        }
        // Waits for the next connection, also after a failed accept; otherwise one error would end
        // accepting for good.
        Accept(acceptor, io, state);
      });
}

std::optional<Options> ParseArgs(int argc, char** argv) {
  Options o;
  // Arguments come in pairs of name and value; a name left over at the end is not read here but
  // caught by the parity check below.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::optional<long> value = ToNumber(argv[i + 1]);
    if (!value || *value < 0) return {};
    if (name == "--port") {
      o.port = static_cast<unsigned short>(*value);
    } else if (name == "--installations") {
      o.installations = static_cast<int>(*value);
    } else if (name == "--tickets") {
      o.tickets = static_cast<int>(*value);
    } else if (name == "--replies") {
      o.replies = static_cast<int>(*value);
    } else if (name == "--latency-ms") {
      o.latency_ms = static_cast<int>(*value);
    } else if (name == "--threads") {
      o.threads = static_cast<int>(*value);
    } else {
      return {};
    }
  }
  // The program name plus whole pairs make argc odd, so an even count means a name without its
  // value. Zero tickets or replies are allowed and give empty lists.
  if (argc % 2 == 0 || o.threads < 1 || o.installations < 1) return {};
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = ParseArgs(argc, argv);
  if (!options) {
    std::fputs(
        "usage: fake_whmcs [--port P] [--installations N] [--tickets T]\n"
        "                  [--replies R] [--latency-ms MS] [--threads K]\n",
        stderr);
    return 2;
  }
  // Declared before the io_context, so it is destroyed after it: handlers still pending at the end
  // hold connections that refer to the state.
  State state(*options);
  asio::io_context io(options->threads);
  tcp::acceptor acceptor(io);
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), options->port);
  acceptor.open(at.protocol());
  // Has to come before bind. It lets a new run take the port while connections of an earlier one
  // still linger.
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(at);
  acceptor.listen(asio::socket_base::max_listen_connections);
  // Printed after listen, so whoever waits for this line can connect at once. The port is asked of
  // the socket, as the option may have been 0.
  std::printf("listening on %u\n", acceptor.local_endpoint().port());
  // Output to a pipe is buffered in blocks; without the flush a waiting script would not see the
  // line.
  std::fflush(stdout);
  Accept(acceptor, io, state);
  asio::signal_set stop(io, SIGINT, SIGTERM);
  // Stopping makes run return in every thread without waiting for pending answers, so the joins
  // below finish.
  stop.async_wait([&io](beast::error_code, int) { io.stop(); });
  std::vector<std::thread> threads;
  // Starts at 1 because the main thread runs the loop too: 4 threads means 3 started here.
  for (int i = 1; i < options->threads; ++i) {
    threads.emplace_back([&io] { io.run(); });
  }
  io.run();
  for (std::thread& t : threads) t.join();
  return 0;
}

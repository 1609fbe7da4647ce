#include "upstream/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "upstream/call_loop.h"
#include "upstream/destination.h"
#include "util/ascii.h"
#include "util/budget.h"
#include "util/quote.h"
#include "util/url.h"

namespace tf::upstream {
namespace {

struct Bounds {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  std::chrono::milliseconds total{std::chrono::seconds(60)};
  std::size_t max_body = std::size_t{32} << 20;
  std::size_t all_bodies = std::size_t{64} << 20;
};

// Bytes held for answer bodies being received, by all calls together: many
// calls at once to an upstream that answers with huge bodies would otherwise
// hold max_body each.
std::atomic<std::size_t> bodies_held{0};

using Allowed = std::optional<std::vector<IpRange>>;

std::mutex bounds_mu;
Bounds bounds;
std::shared_ptr<const Allowed> allowed = std::make_shared<const Allowed>();

Bounds CurrentBounds() {
  std::lock_guard lock(bounds_mu);
  return bounds;
}

std::once_flag init_once;
CURLcode init_result = CURLE_OK;

struct EasyCleanup {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct SlistFree {
  void operator()(curl_slist* list) const noexcept {
    curl_slist_free_all(list);
  }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

struct UrlCleanup {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;

struct CurlFree {
  void operator()(char* text) const noexcept { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

// The process's call loop: made on first use and never destroyed, so that a
// call still in flight at exit (or a thread still waiting for one) finds it.
CallLoop& Loop() {
  static CallLoop* const loop = [] {
    // The multi handle needs libcurl's global set-up (main makes it first).
    GlobalInit();
    return new CallLoop(kDefaultCallsMax);
  }();
  return *loop;
}

// State of one transfer, filled by libcurl's callbacks.
constexpr std::string_view kStopped =
    "the call was stopped: nobody waits for it";

struct Transfer {
  CURL* curl = nullptr;
  std::size_t max_body = 0;
  std::string body;
  bool too_large = false;
  // Whether the request being sent carries the POST body (a redirect may
  // have turned it into a GET).
  bool posts = false;
  // The response whose headers are being read (several with redirects).
  long status = 0;
  bool has_location = false;
  std::string location;  // the first Location value, as sent
  // True once the headers of the answer that is handed to the caller are
  // complete: failures after that are failures to read its body.
  bool final_headers = false;
  // Set when a redirect that would repeat the POST elsewhere stopped the
  // transfer: where it pointed.
  std::optional<std::string> refused;
  std::stop_token stop;
  bool stopped = false;  // the stop ended the transfer
  std::shared_ptr<const Allowed> allowed;
  // Why the last address refused before connecting was refused.
  std::optional<std::string> refused_address;
  std::size_t all_bodies = 0;
  std::size_t held = 0;      // of bodies_held, for `body`
  bool over_budget = false;  // bodies_held would have passed all_bodies

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { bodies_held.fetch_sub(held); }

  // Makes room for `size` bytes of body, within the shared budget.
  bool Reserve(std::size_t size) {
    if (!TakeWithin(bodies_held, size - held, all_bodies)) return false;
    held = size;
    body.reserve(size);
    return true;
  }
};

// libcurl's progress callback: a non-zero answer aborts the transfer.
int OnProgress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(data);
  transfer->stopped = transfer->stop.stop_requested();
  return transfer->stopped ? 1 : 0;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count,
                   void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  const std::size_t room = t->max_body - t->body.size();
  const std::size_t want = t->body.size() + std::min(len, room);
  // Grown by doubling, but never past the bound: no buffer of twice it.
  if (want > t->held &&
      !t->Reserve(std::min(std::max(want, 2 * t->held), t->max_body))) {
    t->over_budget = true;
    return 0;  // anything short of len makes libcurl stop the transfer
  }
  if (len > room) {
    t->body.append(data, room);
    t->too_large = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && IsAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The parts of a URL that decide where a request goes.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;  // the scheme's default port when none is written

  bool SameAs(const Origin& other) const {
    return scheme == other.scheme && port == other.port &&
           EqualsIgnoringAsciiCase(host, other.host);
  }

  // Whether a redirect may lead from here to `to`: the same origin, or the
  // same host over https instead of http, on the same port or from the
  // default port of http to that of https.
  bool MayLeadTo(const Origin& to) const {
    if (SameAs(to)) return true;
    return scheme == "http" && to.scheme == "https" &&
           EqualsIgnoringAsciiCase(host, to.host) &&
           (port == to.port || (port == "80" && to.port == "443"));
  }
};

std::optional<std::string> UrlPart(CURLU* url, CURLUPart part,
                                   unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
  CurlText owned(text);
  return std::string(text);
}

std::optional<Origin> OriginOf(CURLU* url) {
  std::optional<std::string> scheme = UrlPart(url, CURLUPART_SCHEME);
  std::optional<std::string> host = UrlPart(url, CURLUPART_HOST);
  std::optional<std::string> port =
      UrlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{std::move(*scheme), std::move(*host), std::move(*port)};
}

// Where `location` leads from the URL being fetched, resolved as libcurl
// resolves it to follow; nullopt when the origin may lead there
// (Origin::MayLeadTo). A location that cannot be resolved counts as
// elsewhere.
std::optional<std::string> Elsewhere(CURL* curl, const std::string& location) {
  char* current = nullptr;
  UrlHandle url(curl_url());
  if (!url ||
      curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK ||
      current == nullptr ||
      curl_url_set(url.get(), CURLUPART_URL, current, 0) != CURLUE_OK) {
    return location;
  }
  const std::optional<Origin> from = OriginOf(url.get());
  if (curl_url_set(url.get(), CURLUPART_URL, location.c_str(),
                   CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return location;
  }
  const std::optional<Origin> to = OriginOf(url.get());
  std::optional<std::string> target = UrlPart(url.get(), CURLUPART_URL);
  if (from && to && from->MayLeadTo(*to)) return std::nullopt;
  return target ? *target : location;
}

bool TurnsIntoGet(long status) {
  return status == 301 || status == 302 || status == 303;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count,
                     void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  const std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->status = 0;
    t->has_location = false;
    t->location.clear();
    t->final_headers = false;
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      for (std::size_t i = space + 1;
           i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        t->status = t->status * 10 + (line[i] - '0');
      }
    }
  } else if (line == "\r\n" || line == "\n") {
    // Interim answers (100 Continue) and redirects that libcurl follows are
    // not the answer; every other one is.
    const bool interim = t->status >= 100 && t->status < 200;
    const bool followed =
        t->status >= 300 && t->status < 400 && t->has_location;
    t->final_headers = !interim && !followed;
    if (followed) {
      // The body holds the API credentials: it goes nowhere but the server
      // it was addressed to. Nor does a bodiless GET, so that an upstream
      // cannot make the service call a third host for it. Stopping here
      // keeps libcurl from following.
      if (std::optional<std::string> elsewhere =
              Elsewhere(t->curl, t->location)) {
        t->refused = std::move(elsewhere);
        return 0;
      }
      if (TurnsIntoGet(t->status)) t->posts = false;
    }
  } else if (StartsWithIgnoringAsciiCase(line, "location:")) {
    if (!t->has_location) t->location = std::string(TrimSpace(line.substr(9)));
    t->has_location = true;
  }
  return len;
}

// The address of a socket address of either family; nullopt for others.
std::optional<IpAddress> AddressOf(const sockaddr* address, socklen_t size) {
  IpAddress out;
  if (address->sa_family == AF_INET && size >= sizeof(sockaddr_in)) {
    sockaddr_in v4{};
    std::memcpy(&v4, address, sizeof v4);
    out.bytes[10] = 0xff;
    out.bytes[11] = 0xff;
    std::memcpy(out.bytes.data() + 12, &v4.sin_addr, 4);
    return out;
  }
  if (address->sa_family == AF_INET6 && size >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, sizeof v6);
    std::memcpy(out.bytes.data(), &v6.sin6_addr, 16);
    return out;
  }
  return std::nullopt;
}

// libcurl's socket opener, called with each address (after name resolution,
// for every redirect and for a proxy) before it connects: the one place
// that sees the address really connected to.
curl_socket_t OnOpenSocket(void* data, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(data);
  const std::optional<IpAddress> ip =
      AddressOf(&address->addr, address->addrlen);
  if (!ip) {
    t->refused_address = "refusing to connect to an address of another family";
    return CURL_SOCKET_BAD;
  }
  if (Status ok = CheckDestination(*ip, *t->allowed); !ok) {
    t->refused_address = std::move(ok.error().message);
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype | SOCK_CLOEXEC,
                address->protocol);
}

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The first non-empty of the upper-case and lower-case forms.
std::string ProxyEnv(const char* upper, const char* lower) {
  std::string value = Getenv(upper);
  if (value.empty()) value = Getenv(lower);
  return value;
}

// A URL's host without the brackets of an IPv6 address.
std::string UnbracketedHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

bool IsLoopback(std::string host) {
  host = UnbracketedHost(std::move(host));
  if (EqualsIgnoringAsciiCase(host, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static constexpr std::array<unsigned char, 16> kLoopback = {
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(&v6, kLoopback.data(), kLoopback.size()) == 0;
  }
  return false;
}

// The scheme as a general URL parser reads it, in lower case: a letter,
// then letters, digits, "+", "-" or "."; followed by ":". Empty when there
// is none.
std::string SchemeOf(std::string_view url) {
  const std::size_t end = SchemeEnd(url);
  if (end == 0 || end == std::string_view::npos) return "";
  return AsciiLowered(url.substr(0, end));
}

struct Target {
  std::string scheme;
  std::string host;
};

// libcurl would guess "http" for an address without a scheme and accepts
// schemes it cannot use until it tries them; both are refused here with
// one clear text.
Result<Target> ParseTarget(const std::string& url) {
  const std::string scheme = SchemeOf(url);
  if (scheme != "http" && scheme != "https") {
    return Fail(fmt::format("unsupported protocol scheme {}", Quote(scheme)));
  }
  UrlHandle parsed(curl_url());
  if (!parsed) return Fail("out of memory");
  if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL,
                                        url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return Fail(fmt::format("parse {}: {}", Quote(url), curl_url_strerror(rc)));
  }
  char* host = nullptr;
  if (const CURLUcode rc = curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
      rc != CURLUE_OK) {
    return Fail(fmt::format("parse {}: {}", Quote(url), curl_url_strerror(rc)));
  }
  CurlText owned_host(host);
  return Target{scheme, host};
}

std::string TrimLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

// One call from its set-up to its end: what libcurl's options point into
// lives here until the loop has ended the transfer.
struct Call {
  EasyHandle easy;
  Transfer transfer;
  Slist headers;
  std::string body;  // CURLOPT_POSTFIELDS points into it
  std::string url;
  bool post = false;
  std::string proxy;
  std::string no_proxy;
  std::optional<Error> open_failed;  // Open's failure
  std::array<char, CURL_ERROR_SIZE> error_text{};
  Bounds limits;
  CallContext::Clock::time_point started;
  SendDone done;
};

// The call's answer, or why there is none, once libcurl has ended with `rc`.
Result<HttpResponse> Conclude(Call& call, CURLcode rc) {
  Transfer& transfer = call.transfer;
  long status = 0;
  curl_easy_getinfo(call.easy.get(), CURLINFO_RESPONSE_CODE, &status);

  std::string reason;
  if (transfer.stopped) {
    reason = kStopped;
  } else if (transfer.refused) {
    reason = fmt::format("refusing to re-post the request to another host: {}",
                         *transfer.refused);
  } else if (transfer.refused_address && rc == CURLE_COULDNT_CONNECT) {
    reason = *transfer.refused_address;
  } else if (transfer.over_budget) {
    reason = fmt::format(
        "answers being received would take more than {} bytes in all",
        call.limits.all_bodies);
  } else if (transfer.too_large) {
    reason =
        fmt::format("response body larger than {} bytes", call.limits.max_body);
  } else if (rc != CURLE_OK) {
    reason = call.error_text[0] != '\0' ? TrimLineEnd(call.error_text.data())
                                        : curl_easy_strerror(rc);
  }
  if (rc != CURLE_OK && !transfer.final_headers) return Fail(reason);

  HttpResponse response;
  response.status = status;
  response.body = std::move(transfer.body);
  if (rc != CURLE_OK) response.body_error = Error{reason};
  return response;
}

// How a call the loop ended without libcurl ending it fails. A call whose
// deadline passed in the queue fails as one that libcurl timed out before
// any byte came.
Result<HttpResponse> Unsent(const Call& call, CallLoop::End end) {
  switch (end) {
    case CallLoop::End::kExpiredQueued:
      return Fail(fmt::format(
          "Operation timed out after {} milliseconds with 0 bytes received",
          std::chrono::duration_cast<std::chrono::milliseconds>(
              CallContext::Clock::now() - call.started)
              .count()));
    case CallLoop::End::kNoLoop:
      return Fail("cannot start the thread of the upstream calls");
    case CallLoop::End::kStopped:
    case CallLoop::End::kPerformed:
      break;
  }
  return Fail(std::string(kStopped));
}

// What `request` needs to be sent, checked; fails as Send does before
// sending.
Result<std::unique_ptr<Call>> Prepare(const HttpRequest& request) {
  // main calls this before any thread starts; here it only guards callers
  // (tests) that did not.
  GlobalInit();
  if (init_result != CURLE_OK) {
    return Fail(fmt::format("libcurl initialisation failed: {}",
                            curl_easy_strerror(init_result)));
  }
  if (request.method != "POST" && request.method != "GET") {
    return Fail(fmt::format("unsupported method {}", Quote(request.method)));
  }
  Result<Target> target = ParseTarget(request.url);
  if (!target) return std::unexpected(target.error());

  auto call = std::make_unique<Call>();
  call->started = CallContext::Clock::now();
  call->limits = CurrentBounds();
  const Bounds& limits = call->limits;
  std::shared_ptr<const Allowed> allow;
  {
    std::lock_guard lock(bounds_mu);
    allow = allowed;
  }
  // Through a proxy the socket opener sees only the proxy's address: a host
  // written as an address is judged here as well.
  if (Result<IpAddress> literal = ParseIpAddress(UnbracketedHost(target->host));
      literal) {
    if (Status ok = CheckDestination(*literal, *allow); !ok) {
      return std::unexpected(ok.error());
    }
  }
  Transfer& transfer = call->transfer;
  transfer.max_body = limits.max_body;
  transfer.all_bodies = limits.all_bodies;
  transfer.posts = request.method == "POST";
  transfer.stop = request.context.stop;
  transfer.allowed = std::move(allow);
  if (transfer.stop.stop_requested()) return Fail(std::string(kStopped));

  std::string proxy = target->scheme == "https"
                          ? ProxyEnv("HTTPS_PROXY", "https_proxy")
                          : ProxyEnv("HTTP_PROXY", "http_proxy");
  // Requests to this host itself never go through a proxy.
  if (IsLoopback(target->host)) proxy.clear();
  const std::string no_proxy = ProxyEnv("NO_PROXY", "no_proxy");

  Slist& headers = call->headers;
  for (const HttpHeader& h : request.headers) {
    const std::string line = h.name + ": " + h.value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return Fail("out of memory");
    (void)headers.release();
    headers.reset(grown);
  }
  // A body is sent at once rather than after a "100 Continue" that some
  // servers never send.
  if (curl_slist* grown = curl_slist_append(headers.get(), "Expect:")) {
    (void)headers.release();
    headers.reset(grown);
  } else {
    return Fail("out of memory");
  }
  call->body = request.body;
  call->url = request.url;
  call->post = request.method == "POST";
  call->proxy = std::move(proxy);
  call->no_proxy = no_proxy;
  return call;
}

// Makes the easy handle of `call`, with every option but CURLOPT_TIMEOUT_MS
// (the loop's). On the loop's thread when the call is sent: a call waiting
// for its turn holds no handle.
Status Open(Call& call) {
  call.easy.reset(curl_easy_init());
  CURL* curl = call.easy.get();
  if (curl == nullptr) return Fail("curl_easy_init failed");
  Transfer& transfer = call.transfer;
  transfer.curl = curl;
  const Bounds& limits = call.limits;

  CURLcode set = CURLE_OK;
  auto Set = [&set](CURLcode rc) {
    if (set == CURLE_OK) set = rc;
  };
  Set(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, call.error_text.data()));
  Set(curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str()));
  Set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
  Set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"));
  Set(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  Set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L));
  Set(curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L));
  // No CURL_REDIR_POST_* flag: a 301, 302 or 303 turns the POST into a GET
  // without body; 307 and 308 repeat the POST with its body, which OnHeader
  // allows only towards the same scheme, host and port.
  Set(curl_easy_setopt(curl, CURLOPT_POSTREDIR, 0L));
  // An empty proxy text also stops libcurl reading the variables itself
  // (it would read only some of them).
  Set(curl_easy_setopt(curl, CURLOPT_PROXY, call.proxy.c_str()));
  Set(curl_easy_setopt(curl, CURLOPT_NOPROXY, call.no_proxy.c_str()));
  Set(curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  Set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
  Set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
  Set(curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, ""));
  Set(curl_easy_setopt(curl, CURLOPT_USERAGENT, "ticketfeed"));
  Set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(limits.connect.count())));
  Set(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, call.headers.get()));
  Set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody));
  Set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer));
  Set(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader));
  Set(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer));
  Set(curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket));
  Set(curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &transfer));
  if (transfer.stop.stop_possible()) {
    Set(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L));
    Set(curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress));
    Set(curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer));
  }
  if (call.post) {
    Set(curl_easy_setopt(curl, CURLOPT_POST, 1L));
    Set(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(call.body.size())));
    Set(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data()));
  } else {
    Set(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L));
  }
  if (set != CURLE_OK) {
    return Fail(
        fmt::format("cannot set up the request: {}", curl_easy_strerror(set)));
  }
  return {};
}

}  // namespace

void GlobalInit() {
  std::call_once(init_once,
                 [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void RestrictDestinations(std::optional<std::vector<IpRange>> allow) {
  auto shared = std::make_shared<const Allowed>(std::move(allow));
  {
    std::lock_guard lock(bounds_mu);
    allowed = std::move(shared);
  }
  // A live connection is reused without being opened again: none opened
  // under the old ranges may serve a later call.
  Loop().ResetConnections();
}

void SetBoundsForTesting(std::chrono::milliseconds connect,
                         std::chrono::milliseconds total, std::size_t max_body,
                         std::size_t all_bodies) {
  std::lock_guard lock(bounds_mu);
  bounds = Bounds{connect, total, max_body, all_bodies};
}

void SendAsync(const HttpRequest& request, SendDone done) {
  Result<std::unique_ptr<Call>> prepared = Prepare(request);
  if (!prepared) {
    Loop().Post([done = std::move(done), error = prepared.error()] {
      done(std::unexpected(error));
    });
    return;
  }
  std::shared_ptr<Call> call = std::move(*prepared);
  call->done = std::move(done);
  CallLoop::Job job;
  job.open = [call]() -> CURL* {
    if (Status opened = Open(*call); !opened) {
      call->open_failed = opened.error();
      return nullptr;
    }
    return call->easy.get();
  };
  // The context's deadline in place of the client's own bound, counted from
  // now: the time a call waits for room counts against it.
  job.deadline = request.context.HasDeadline()
                     ? request.context.deadline
                     : call->started + call->limits.total;
  job.stop = request.context.stop;
  job.ended = [call](CallLoop::End end, CURLcode rc) {
    if (end == CallLoop::End::kStopped) call->transfer.stopped = true;
    Result<HttpResponse> result =
        call->open_failed ? std::unexpected(*call->open_failed)
        : end == CallLoop::End::kPerformed || end == CallLoop::End::kStopped
            ? Conclude(*call, rc)
            : Unsent(*call, end);
    SendDone finish = std::move(call->done);
    finish(std::move(result));
  };
  Loop().Add(std::move(job));
}

Result<HttpResponse> Send(const HttpRequest& request) {
  std::promise<Result<HttpResponse>> answer;
  std::future<Result<HttpResponse>> got = answer.get_future();
  SendAsync(request, [&answer](Result<HttpResponse> result) {
    answer.set_value(std::move(result));
  });
  return got.get();
}

void PostToCallLoop(std::function<void()> task) {
  Loop().Post(std::move(task));
}

void SetCallsMax(std::size_t max) { Loop().SetMaxInFlight(max); }

}  // namespace tf::upstream

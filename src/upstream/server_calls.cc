#include "upstream/server_calls.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "log/log.h"
#include "upstream/client.h"
#include "upstream/whmcs_api.h"
#include "util/ascii.h"
#include "util/metrics.h"
#include "util/quote.h"
#include "util/url.h"
#include "whmcs/server.h"

namespace tf {
namespace {

// std::map orders std::string keys byte by byte (as unsigned char), which
// is the order the fields are written in.
std::string EncodeForm(const std::map<std::string, std::string>& form) {
  std::string body;
  for (const auto& [name, value] : form) {
    if (!body.empty()) body += '&';
    AppendPercentEscaped(body, name, /*space_as_plus=*/true);
    body += '=';
    AppendPercentEscaped(body, value, /*space_as_plus=*/true);
  }
  return body;
}

struct UrlCleanup {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

// Whether `url` parses as a URL, read as leniently as a general URL parser
// does: an address without a scheme is a relative reference and parses (it
// can only fail when sent), and so does an opaque one ("mailto:x"). Gives
// the reason when it does not parse.
Status CheckUrl(const std::string& url) {
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      return Fail("invalid control character in URL");
    }
  }
  const std::size_t colon = SchemeEnd(url);
  if (colon == 0) return Fail("missing protocol scheme");

  std::string absolute;
  if (colon != std::string::npos) {
    if (colon + 1 >= url.size() || url[colon + 1] != '/') return {};  // opaque
    absolute = url;
  } else {
    const std::string_view first_segment =
        std::string_view(url).substr(0, url.find('/'));
    if (first_segment.find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
    if (!url.starts_with("//")) return {};  // a relative path
    // A network-path reference: its authority must still be sound.
    absolute = "http:" + url;
  }
  std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
  if (!parsed) return Fail("out of memory");
  const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL,
                                    absolute.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Fail(curl_url_strerror(rc));
  return {};
}

constexpr std::string_view kBuildFailed =
    "Failed to generate request to upstream server for data";

// What an answer gives: the record, or the failure (logged here).
template <class R>
Result<R> Read(Result<upstream::HttpResponse> response) {
  if (!response) {
    log::Error("Upstream server failed.",
               {{"error", response.error().message}});
    return Fail("Upstream server failed " + response.error().message);
  }
  // A decoding failure is logged there and left at that: whether the call
  // worked is for the envelope to say.
  whmcs::Decoded<R> decoded = whmcs::DecodeWHMCSResponse<R>(*response);
  if (Status checked = decoded.record.CheckDecodedResponse(); !checked) {
    return std::unexpected(checked.error());
  }
  return std::move(decoded.record);
}

// The call sequence both actions share: build, send, decode, check; every
// call counted with its outcome and duration.
template <class R>
void Call(const Server& server, std::string_view action,
          std::span<const std::string> args, const CallContext& context,
          upstream::CallDone<R> done) {
  const auto started = std::chrono::steady_clock::now();
  auto finish = [action, started, done = std::move(done)](Result<R> result) {
    metrics::CountUpstreamCall(action, result.has_value(),
                               std::chrono::duration<double>(
                                   std::chrono::steady_clock::now() - started)
                                   .count());
    done(std::move(result));
  };
  Result<upstream::HttpRequest> request = server.PrepareRequest(action, args);
  if (!request) {
    log::Error(kBuildFailed);
    upstream::PostToCallLoop(
        [finish = std::move(finish), error = request.error()]() mutable {
          finish(std::unexpected(error));
        });
    return;
  }
  request->context = context;
  upstream::SendAsync(*request, [finish = std::move(finish)](
                                    Result<upstream::HttpResponse> response) {
    finish(Read<R>(std::move(response)));
  });
}

// Starts the call and waits for it.
template <class R>
Result<R> Wait(const std::function<void(upstream::CallDone<R>)>& start) {
  std::promise<Result<R>> answer;
  std::future<Result<R>> got = answer.get_future();
  start([&answer](Result<R> result) { answer.set_value(std::move(result)); });
  return got.get();
}

}  // namespace

Result<upstream::HttpRequest> Server::PrepareRequest(
    std::string_view action, std::span<const std::string> args) const {
  std::map<std::string, std::string> form;
  form["identifier"] = Identifier;
  form["secret"] = Secret;
  form["responsetype"] = "json";
  if (args.size() % 2 != 0) {
    log::Error("Not enough args provided. Number of args must be even.",
               {{"len(args)", static_cast<std::int64_t>(args.size())}});
    return Fail(fmt::format("Not enough args provided. Number of args = {}",
                            args.size()));
  }
  form["action"] = std::string(action);
  for (std::size_t i = 0; i < args.size(); i += 2) {
    form[args[i]] = args[i + 1];
  }

  if (Status url = CheckUrl(Endpoint); !url) {
    log::Error(kBuildFailed);
    return Fail(fmt::format("{}.\nResponse: parse {}: {}", kBuildFailed,
                            Quote(Endpoint), url.error().message));
  }
  upstream::HttpRequest request;
  request.method = "POST";
  request.url = Endpoint;
  request.body = EncodeForm(form);
  request.headers.push_back(
      {"Content-Type", "application/x-www-form-urlencoded"});
  return request;
}

Result<whmcs::GetTicketsResponse> Server::GetTickets(
    const CallContext& context) const {
  return Wait<whmcs::GetTicketsResponse>(
      [&](upstream::CallDone<whmcs::GetTicketsResponse> done) {
        upstream::GetTicketsAsync(*this, context, std::move(done));
      });
}

Result<whmcs::GetTicketResponse> Server::GetTicket(
    std::int64_t id, const CallContext& context) const {
  return Wait<whmcs::GetTicketResponse>(
      [&](upstream::CallDone<whmcs::GetTicketResponse> done) {
        upstream::GetTicketAsync(*this, id, context, std::move(done));
      });
}

namespace upstream {

void GetTicketsAsync(const Server& server, const CallContext& context,
                     CallDone<whmcs::GetTicketsResponse> done) {
  const std::array<std::string, 4> args = {"limitnum", "100", "status",
                                           "Awaiting Reply"};
  Call<whmcs::GetTicketsResponse>(server, "GetTickets", args, context,
                                  std::move(done));
}

void GetTicketAsync(const Server& server, std::int64_t id,
                    const CallContext& context,
                    CallDone<whmcs::GetTicketResponse> done) {
  const std::array<std::string, 2> args = {"ticketid", std::to_string(id)};
  Call<whmcs::GetTicketResponse>(server, "GetTicket", args, context,
                                 std::move(done));
}

}  // namespace upstream
}  // namespace tf

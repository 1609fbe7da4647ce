#include "upstream/whmcs_api.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "log/log.h"

namespace tf::whmcs {
namespace {

// Enough of a body to recognise an error page in the log without copying a
// whole document into it.
constexpr std::size_t kLoggedBodyBytes = 20;

// The most of a body that a log record holds: an answer can be 32 MiB, and
// the log is read line by line.
constexpr std::size_t kMaxLoggedBody = 1024;

// `body` whole when it is short, else its start and a mark that tells the
// cut from the upstream's own bytes.
std::string LoggedBody(std::string_view body) {
  if (body.size() <= kMaxLoggedBody) return std::string(body);
  return fmt::format("{}...({} bytes in all)", body.substr(0, kMaxLoggedBody),
                     body.size());
}

}  // namespace

template <class R>
Decoded<R> DecodeWHMCSResponse(const upstream::HttpResponse& response) {
  Decoded<R> out;
  if (response.body_error) {
    log::Error("Failed to read response",
               {{"body", log::Bytes{LoggedBody(response.body)}},
                {"err", response.body_error->message}});
    out.error = *response.body_error;
    return out;
  }
  if (Status decoded = DecodeJson(response.body, out.record); !decoded) {
    log::Error("Failed to decode response from upstream server.",
               {{"body", log::Bytes{response.body.substr(0, kLoggedBodyBytes)}},
                {"responsecode", static_cast<std::int64_t>(response.status)},
                {"error", decoded.error().message}});
    out.error = decoded.error();
  }
  return out;
}

template Decoded<GetTicketsResponse> DecodeWHMCSResponse(
    const upstream::HttpResponse&);
template Decoded<GetTicketResponse> DecodeWHMCSResponse(
    const upstream::HttpResponse&);

Status APIResponse::CheckDecodedResponse() const {
  // Byte for byte: "Success" or "success " is an upstream failure too.
  if (Result == "success") return {};
  log::Error("Upstream server error", {{"message", Message}});
  return Fail("Got error from upstream: " + Message);
}

}  // namespace tf::whmcs

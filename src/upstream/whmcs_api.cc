#include "upstream/whmcs_api.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "log/log.h"

namespace tf::whmcs {
namespace {

// Enough of a body to recognise an error page in the log without copying a
// whole document into it.
constexpr std::size_t kLoggedBodyBytes = 20;

}  // namespace

template <class R>
Decoded<R> DecodeWHMCSResponse(const upstream::HttpResponse& response) {
  Decoded<R> out;
  if (response.body_error) {
    log::Error("Failed to read response",
               {{"body", log::Bytes{response.body}},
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

#pragma once

#include <optional>

#include "upstream/client.h"
#include "util/error.h"
#include "whmcs/records.h"

namespace tf::whmcs {

// An answer record with the failure met while reading or decoding it.
template <class R>
struct Decoded {
  R record;
  std::optional<Error> error;
};

// Reads the answer record R (GetTicketsResponse or GetTicketResponse) from
// `response`. When the body could not be read whole: logs Error "Failed to
// read response" (`body`: all of it up to 1024 bytes, else its first 1024
// followed by "...(N bytes in all)"; `err`) and gives an empty record with
// the read error. When the body does not decode: logs Error "Failed to decode
// response from upstream server." (`body`: its first 20 bytes, `responsecode`,
// `error`) and gives the record as far as it was filled, with the decoder's
// error. The status code is not looked at otherwise.
template <class R>
[[nodiscard]] Decoded<R> DecodeWHMCSResponse(
    const upstream::HttpResponse& response);

extern template Decoded<GetTicketsResponse> DecodeWHMCSResponse(
    const upstream::HttpResponse&);
extern template Decoded<GetTicketResponse> DecodeWHMCSResponse(
    const upstream::HttpResponse&);

}  // namespace tf::whmcs

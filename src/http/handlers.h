#pragma once

#include <cstddef>
#include <vector>

#include "store/config.h"
#include "upstream/records.h"
#include "upstream/server.h"
#include "util/error.h"
#include "util/time.h"

namespace tf::http {

class ResponseWriter;

// Composes the feed of `tickets` and answers the request with it: 200,
// "application/rss+xml" and the document. When composing fails it answers the
// request itself with a 500 error reply and gives the error; the caller adds
// nothing either way. Gives the number of body bytes written.
[[nodiscard]] Result<std::size_t> SendRSSResponse(
    ResponseWriter& w, const Server& srv, const Config& cfg,
    const std::vector<whmcs::GetTicketsTicket>& tickets,
    const Time& lastupdated);

}  // namespace tf::http

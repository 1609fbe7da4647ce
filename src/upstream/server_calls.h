#pragma once

// The two API actions without a thread: Server::GetTickets and GetTicket,
// whose `done` gets the result once, on the call loop's thread (client.h's
// SendAsync), where it must not block. Same requests, logs, counts and
// failures as the blocking forms, which wait for these.

#include <cstdint>
#include <functional>

#include "util/call_context.h"
#include "util/error.h"
#include "whmcs/records.h"
#include "whmcs/server.h"

namespace tf::upstream {

template <class R>
using CallDone = std::function<void(Result<R>)>;

// `server` need not outlive the call.
void GetTicketsAsync(const Server& server, const CallContext& context,
                     CallDone<whmcs::GetTicketsResponse> done);
void GetTicketAsync(const Server& server, std::int64_t id,
                    const CallContext& context,
                    CallDone<whmcs::GetTicketResponse> done);

}  // namespace tf::upstream

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/config.h"
#include "upstream/records.h"
#include "upstream/server.h"
#include "util/error.h"
#include "util/time.h"

namespace tf {

// `text` made safe to place inside HTML: < > " ' become &lt; &gt; &#34;
// &#39;, and & becomes &amp; unless it already begins a character reference
// (&name; &#digits; &#xhex;), so text that is escaped already stays as it is.
std::string EscapeHtmlText(std::string_view text);

// The HTML description of a ticket: per reply, in order and joined directly,
// "Name: N<br >Author: E<br ><hr >Message:<br >M<hr >" with the reply's
// Name, Email and Message passed through EscapeHtmlText. Empty for no
// replies.
std::string ChainReplies(const std::vector<whmcs::GetTicketReply>& replies);

// A ticket date "YYYY-MM-DD HH:MM:SS", optionally with a fraction of a second
// ('.' or ',' and one or more digits) right after the seconds, read as UTC.
// nullopt for any other form or a field out of range (the day checked against
// its month, leap years included).
std::optional<Time> ParseTicketDate(std::string_view date);

// The RSS document of the tickets of `srv`, one item per ticket in list order,
// dated `timestamp`. Each ticket's replies come from the ticket cache, else
// from the upstream (Info log on a cache miss; freshly fetched details are
// stored in the ticket cache, Error log when that fails). A ticket whose
// details cannot be fetched still gets its item, with the failure as its
// description. Fails only when the document cannot be rendered.
[[nodiscard]] Result<std::string> TicketsToRSS(
    const std::vector<whmcs::GetTicketsTicket>& tickets, const Server& srv,
    const Config& cfg, const Time& timestamp);

}  // namespace tf

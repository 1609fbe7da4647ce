#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/time.h"
#include "whmcs/records.h"
#include "whmcs/server.h"

namespace tf::feed {

// The most bytes one feed document may hold, as RenderRSS writes it (titles,
// links, descriptions and markup, escaped). An item whose replies would pass
// it gets a short note in their place; a feed that passes it without its
// replies is refused.
inline constexpr std::size_t kMaxFeedText = 8 * 1024 * 1024;

// `text` made safe to place inside HTML: < > " ' become &lt; &gt; &#34;
// &#39;, and & becomes &amp; unless it already begins a character reference
// (&name; &#digits; &#xhex;), so text that is escaped already stays as it is.
std::string EscapeHtmlText(std::string_view text);

// The HTML description of a ticket: per reply, in order and joined directly,
// "Name: N<br >Author: E<br ><hr >Message:<br >M<hr >" with the reply's
// Name, Email and Message passed through EscapeHtmlText. Empty for no
// replies.
// With `line_breaks`, each LF or CRLF of a Message, once escaped, becomes
// "<br>", so that readers show its lines apart.
std::string ChainReplies(const std::vector<whmcs::GetTicketReply>& replies,
                         bool line_breaks = false);

// The key of the document TicketsToNewRepliesRSS writes, and the value of
// the feed URL's `newreplies` that asks for it.
inline constexpr std::string_view kNewRepliesVariant = "newreplies";

// The guid of a ticket's item in that document: hex SHA-256 of a
// length-prefixed encoding of the upstream's name, the ticket's id and the
// id and date of its newest reply (the latest date; of equal dates the one
// listed last), or the list's Lastreply when `details` holds no reply. It
// stays while no reply is added, changes with each one, and differs across
// upstreams. nullopt only when the hash cannot be run (no memory).
std::optional<std::string> NewReplyGuid(
    std::string_view server_name, const whmcs::GetTicketsTicket& ticket,
    const Result<whmcs::GetTicketResponse>& details);

// A ticket date "YYYY-MM-DD HH:MM:SS", optionally with a fraction of a second
// ('.' or ',' and one or more digits) right after the seconds, read as UTC.
// nullopt for any other form or a field out of range (the day checked against
// its month, leap years included).
std::optional<Time> ParseTicketDate(std::string_view date);

// The RSS document of the tickets of `srv`, one item per ticket in list order,
// dated `timestamp`. Ticket dates are read as local times of srv.TimeZone
// (UTC without one) and shown with its offset. details[i] holds the details
// of tickets[i], or the error met getting them, which then becomes the item's
// description (escaped as replies are). No database, no upstream, no log
// (zones come from TimeZones::Default()). Fails only when the document cannot
// be rendered, or when it would hold more than kMaxFeedText bytes without its
// replies.
// REQUIRES: details.size() == tickets.size().
[[nodiscard]] Result<std::string> TicketsToRSS(
    std::span<const whmcs::GetTicketsTicket> tickets,
    std::span<const Result<whmcs::GetTicketResponse>> details,
    const Server& srv, const Time& timestamp);

// TicketsToRSS's document with each item's guid (NewReplyGuid) and line
// breaks in its reply messages (ChainReplies), so that a ticket a customer
// writes to again is a new item to readers. Fails as TicketsToRSS does, and
// when a guid cannot be made.
[[nodiscard]] Result<std::string> TicketsToNewRepliesRSS(
    std::span<const whmcs::GetTicketsTicket> tickets,
    std::span<const Result<whmcs::GetTicketResponse>> details,
    const Server& srv, const Time& timestamp);

}  // namespace tf::feed

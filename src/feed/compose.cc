#include "feed/compose.h"

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "feed/rss.h"
#include "util/ascii.h"
#include "util/hmac.h"
#include "util/time_zone.h"

namespace tf::feed {
namespace {

constexpr std::string_view kAuthorName = "ticketfeed";
constexpr std::string_view kAuthorEmail = "ticketfeed@localhost";
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Whether s[pos] == '&' opens a complete character reference.
bool StartsCharacterReference(std::string_view s, std::size_t pos) {
  std::size_t i = pos + 1;
  std::size_t first = i;
  if (i < s.size() && s[i] == '#') {
    ++i;
    bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex) ++i;
    first = i;
    while (i < s.size() && (hex ? IsAsciiHexDigit(s[i]) : IsAsciiDigit(s[i])))
      ++i;
  } else {
    if (i >= s.size() || !IsAsciiAlpha(s[i])) return false;
    while (i < s.size() && (IsAsciiAlpha(s[i]) || IsAsciiDigit(s[i]))) ++i;
  }
  return i > first && i < s.size() && s[i] == ';';
}

// Reads exactly `width` digits at s[pos], advancing pos.
std::optional<int> ReadDigits(std::string_view s, std::size_t& pos,
                              std::size_t width) {
  if (s.size() - pos < width) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = s[pos + i];
    if (!IsAsciiDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += width;
  return value;
}

bool Expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// `text` with each CRLF or LF replaced by "<br>".
std::string WithLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "<br>";
      ++i;
    } else if (text[i] == '\n') {
      out += "<br>";
    } else {
      out += text[i];
    }
  }
  return out;
}

// Appends `field` with its length before it, so that no two lists of fields
// encode to the same bytes.
void AppendField(std::string& out, std::string_view field) {
  out += fmt::format("{}:", field.size());
  out += field;
}

struct Options {
  bool guids = false;
  bool line_breaks = false;
};

Result<std::string> Compose(
    std::span<const whmcs::GetTicketsTicket> tickets,
    std::span<const Result<whmcs::GetTicketResponse>> details,
    const Server& srv, const Time& timestamp, Options options);

}  // namespace

std::string EscapeHtmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += StartsCharacterReference(text, i) ? "&" : "&amp;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string ChainReplies(const std::vector<whmcs::GetTicketReply>& replies,
                         bool line_breaks) {
  // Replies are written by customers: their text is escaped so that it
  // shows as text in a feed reader instead of becoming markup of its own.
  std::string out;
  for (const whmcs::GetTicketReply& reply : replies) {
    out +=
        fmt::format("Name: {}<br >Author: {}<br ><hr >Message:<br >{}<hr >",
                    EscapeHtmlText(reply.Name), EscapeHtmlText(reply.Email),
                    line_breaks ? WithLineBreaks(EscapeHtmlText(reply.Message))
                                : EscapeHtmlText(reply.Message));
  }
  return out;
}

std::optional<Time> ParseTicketDate(std::string_view date) {
  std::size_t pos = 0;
  const std::optional<int> year = ReadDigits(date, pos, 4);
  if (!year || !Expect(date, pos, '-')) return std::nullopt;
  const std::optional<int> month = ReadDigits(date, pos, 2);
  if (!month || !Expect(date, pos, '-')) return std::nullopt;
  const std::optional<int> day = ReadDigits(date, pos, 2);
  if (!day || !Expect(date, pos, ' ')) return std::nullopt;
  const std::optional<int> hour = ReadDigits(date, pos, 2);
  if (!hour || !Expect(date, pos, ':')) return std::nullopt;
  const std::optional<int> minute = ReadDigits(date, pos, 2);
  if (!minute || !Expect(date, pos, ':')) return std::nullopt;
  const std::optional<int> second = ReadDigits(date, pos, 2);
  if (!second) return std::nullopt;

  std::int64_t nanos = 0;
  if (pos < date.size() && (date[pos] == '.' || date[pos] == ',')) {
    ++pos;
    const std::size_t first = pos;
    std::int64_t scale = 100'000'000;
    for (; pos < date.size() && IsAsciiDigit(date[pos]); ++pos) {
      // Digits below the nanosecond are read but dropped.
      nanos += (date[pos] - '0') * scale;
      scale /= 10;
    }
    if (pos == first) return std::nullopt;
  }
  if (pos != date.size()) return std::nullopt;

  const std::chrono::year_month_day ymd{
      std::chrono::year(*year),
      std::chrono::month(static_cast<unsigned>(*month)),
      std::chrono::day(static_cast<unsigned>(*day))};
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  std::int64_t seconds = DaysFromCivil(*year, *month, *day) * 86'400 +
                         *hour * 3'600 + *minute * 60 + *second;
  // Time holds nanoseconds in 64 bits (years 1677 to 2262); a date outside
  // that span cannot be represented and counts as unreadable. Borrowing a
  // second first keeps the earliest representable instants in range.
  if (seconds < 0 && nanos > 0) {
    seconds += 1;
    nanos -= kNanosPerSecond;
  }
  std::int64_t unix_nanos = 0;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &unix_nanos) ||
      __builtin_add_overflow(unix_nanos, nanos, &unix_nanos)) {
    return std::nullopt;
  }
  return InUtc(unix_nanos);
}

std::optional<std::string> NewReplyGuid(
    std::string_view server_name, const whmcs::GetTicketsTicket& ticket,
    const Result<whmcs::GetTicketResponse>& details) {
  const whmcs::GetTicketReply* newest = nullptr;
  if (details && details->Replies.Reply) {
    // Ticket dates share one fixed-width form, so they compare as text.
    for (const whmcs::GetTicketReply& reply : *details->Replies.Reply) {
      if (newest == nullptr || reply.Date >= newest->Date) newest = &reply;
    }
  }
  std::string encoded;
  AppendField(encoded, "ticketfeed-newreplies-1");
  AppendField(encoded, server_name);
  AppendField(encoded, std::to_string(ticket.Id));
  if (newest != nullptr) {
    AppendField(encoded, "reply");
    AppendField(encoded, newest->Replyid);
    AppendField(encoded, newest->Date);
  } else {
    AppendField(encoded, "lastreply");
    AppendField(encoded, ticket.Lastreply);
  }
  return Sha256Hex(encoded);
}

Result<std::string> TicketsToRSS(
    std::span<const whmcs::GetTicketsTicket> tickets,
    std::span<const Result<whmcs::GetTicketResponse>> details,
    const Server& srv, const Time& timestamp) {
  return Compose(tickets, details, srv, timestamp, {});
}

Result<std::string> TicketsToNewRepliesRSS(
    std::span<const whmcs::GetTicketsTicket> tickets,
    std::span<const Result<whmcs::GetTicketResponse>> details,
    const Server& srv, const Time& timestamp) {
  return Compose(tickets, details, srv, timestamp,
                 {.guids = true, .line_breaks = true});
}

namespace {

Result<std::string> Compose(
    std::span<const whmcs::GetTicketsTicket> tickets,
    std::span<const Result<whmcs::GetTicketResponse>> details,
    const Server& srv, const Time& timestamp, Options options) {
  FeedChannel channel;
  channel.Title = fmt::format("Active tickets for {}", srv.Name);
  channel.Link = srv.Backend;
  channel.Description =
      fmt::format("All active tickets in {} currently", srv.Name);
  channel.AuthorName = kAuthorName;
  channel.AuthorEmail = kAuthorEmail;
  channel.Created = timestamp;
  channel.Items.reserve(tickets.size());
  // A zone that no longer loads leaves the dates in UTC, as without one.
  Result<std::shared_ptr<const TimeZone>> zone = Fail("");
  if (!srv.TimeZone.empty()) zone = TimeZones::Default().Get(srv.TimeZone);

  // Everything the document will hold counts, as written: links and titles
  // repeat what the upstream's row and list give, and escaping as XML can
  // make a text several times its size.
  std::size_t size = RenderedSize(channel);
  for (std::size_t i = 0; i < tickets.size(); ++i) {
    const whmcs::GetTicketsTicket& ticket = tickets[i];
    FeedItem& item = channel.Items.emplace_back();
    item.Created = ParseTicketDate(ticket.Date);
    if (item.Created && zone) item.Created = (*zone)->FromLocal(*item.Created);
    item.Title = fmt::format("[{}] {} -- {}", ticket.Status, ticket.Priority,
                             ticket.Subject);
    item.Link = fmt::format("{}/supporttickets.php?action=view&id={}",
                            srv.Backend, ticket.Id);
    if (i < details.size()) {
      const Result<whmcs::GetTicketResponse>& got = details[i];
      if (!got) {
        // The upstream's own text: shown as text, as replies are.
        item.Description =
            fmt::format("Failed to fetch ticket details.\nError: {}",
                        EscapeHtmlText(got.error().message));
      } else if (got->Replies.Reply) {
        item.Description =
            ChainReplies(*got->Replies.Reply, options.line_breaks);
      }
    }
    if (options.guids) {
      static const Result<whmcs::GetTicketResponse> kNoDetails =
          std::unexpected(Error{"no details"});
      item.Guid = NewReplyGuid(srv.Name, ticket,
                               i < details.size() ? details[i] : kNoDetails);
      if (!item.Guid) return Fail("Unable to make the items' guids");
    }
    // Replies past the bound are left out of their item, so that one big
    // ticket does not cost the others theirs; a feed whose items pass it
    // without their replies is refused instead of being written.
    std::size_t item_size = RenderedSize(item);
    if (size + item_size > kMaxFeedText) {
      item.Description = fmt::format(
          "Replies left out: the items of this feed would hold more than {} "
          "bytes of text.",
          kMaxFeedText);
      item_size = RenderedSize(item);
    }
    size += item_size;
    if (size > kMaxFeedText) {
      return Fail(fmt::format(
          "The feed is too large: its items hold more than {} bytes of text",
          kMaxFeedText));
    }
  }

  return RenderRSS(channel);
}

}  // namespace

}  // namespace tf::feed

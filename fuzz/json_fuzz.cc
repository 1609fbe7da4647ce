// The upstream answer reader, and the cache's round trip through the
// stored form.
//
// The input is read as a ticket list answer and as a ticket answer. The
// service uses a record read from an answer even when reading stopped at a
// member that did not fit, and stores it written by EncodeJson; a later feed
// is built from the stored text read back. Properties: a malformed document
// leaves the record empty; a record that can be stored reads back from its
// stored form without error; the feed built from the stored answers is
// byte for byte the one built from the fresh answers; and one trip makes
// the stored form stable (read and written again, it stays the same).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "feed/compose.h"
#include "util/time.h"
#include "whmcs/records.h"
#include "whmcs/server.h"

namespace tf {
namespace {

using fuzz::Failed;

// Tickets of the list that get an item; each carries the ticket answer's
// replies, so more would only repeat them.
constexpr std::size_t kMaxItems = 8;

template <class Record>
Record Decode(std::string_view doc, std::string_view what) {
  Record record;
  const Status status = whmcs::DecodeJson(doc, record);
  if (!status) {
    const std::string& message = status.error().message;
    const bool malformed = message.starts_with("json: malformed document") ||
                           message.starts_with("json: document holds more");
    if (malformed && !(record == Record{})) {
      Failed("a malformed document filled the record",
             {{"what", what}, {"error", message}});
    }
  }
  return record;
}

// The record after it was stored and read back; nullopt when it cannot be
// stored (the service then stores nothing).
template <class Record>
std::optional<Record> Stored(const Record& record, std::string_view what) {
  Result<std::string> doc = whmcs::EncodeJson(record);
  if (!doc) {
    if (!doc.error().message.starts_with("json: unsupported value: ")) {
      Failed("a record failed to encode for a reason not listed",
             {{"what", what}, {"error", doc.error().message}});
    }
    return std::nullopt;
  }
  Record back;
  if (Status status = whmcs::DecodeJson(*doc, back); !status) {
    Failed(
        "a stored form does not read back",
        {{"what", what}, {"stored", *doc}, {"error", status.error().message}});
  }
  // A stored record holds only what its stored form can say: written and
  // read again it is the same record, written the same way.
  Result<std::string> again = whmcs::EncodeJson(back);
  Record back_again;
  const bool stable =
      again && whmcs::DecodeJson(*again, back_again) && back_again == back;
  Result<std::string> third =
      stable ? whmcs::EncodeJson(back_again) : Result<std::string>();
  if (!stable || !third || *third != *again) {
    Failed("the stored form is not stable after one trip",
           {{"what", what}, {"stored", *doc}});
  }
  return back;
}

Result<std::string> Feed(const whmcs::GetTicketsResponse& list,
                         const whmcs::GetTicketResponse& detail) {
  std::vector<whmcs::GetTicketsTicket> tickets;
  if (list.Tickets.Ticket) {
    const auto& all = *list.Tickets.Ticket;
    tickets.assign(all.begin(),
                   all.begin() + static_cast<std::ptrdiff_t>(
                                     std::min(all.size(), kMaxItems)));
  }
  // One more item, so that the replies are rendered for an empty list too.
  tickets.emplace_back();
  const std::vector<Result<whmcs::GetTicketResponse>> details(tickets.size(),
                                                              detail);
  const Server server{
      .Name = "fuzz",
      .Backend = "https://billing.example.com/admin",
      .Endpoint = "https://billing.example.com/includes/api.php",
      .Identifier = "",
      .Secret = ""};
  return feed::TicketsToRSS(tickets, details, server,
                            InUtc(1'700'000'000'000'000'000));
}

}  // namespace
}  // namespace tf

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  namespace whmcs = tf::whmcs;
  const std::string_view doc = tf::fuzz::AsText(data, size);
  const auto list = tf::Decode<whmcs::GetTicketsResponse>(doc, "ticket list");
  const auto detail = tf::Decode<whmcs::GetTicketResponse>(doc, "ticket");
  const std::optional<whmcs::GetTicketsResponse> stored_list =
      tf::Stored(list, "ticket list");
  const std::optional<whmcs::GetTicketResponse> stored_detail =
      tf::Stored(detail, "ticket");
  if (!stored_list || !stored_detail) return 0;

  // The records may differ (bytes that are not UTF-8 are stored as U+FFFD,
  // an empty list of notes as none); the feeds must not.
  const tf::Result<std::string> fresh = tf::Feed(list, detail);
  const tf::Result<std::string> cached = tf::Feed(*stored_list, *stored_detail);
  if (fresh.has_value() != cached.has_value() || (fresh && *fresh != *cached) ||
      (!fresh && fresh.error().message != cached.error().message)) {
    tf::fuzz::Failed("the feed from the stored answers differs",
                     {{"fresh", fresh ? *fresh : fresh.error().message},
                      {"stored", cached ? *cached : cached.error().message}});
  }
  return 0;
}

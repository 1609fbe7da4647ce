#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"

// The records of the WHMCS API's answers. Member names follow the API's JSON
// keys (`Requestor_name` for "requestor_name"); the same records, written as
// JSON, are what the response cache stores.
namespace tf::whmcs {

// Any JSON value, as the elements of `Notes` hold them.
struct JsonValue {
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue>;  // keys in byte order
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> v =
      nullptr;
  friend bool operator==(const JsonValue&, const JsonValue&) = default;
};

// The envelope every answer begins with.
struct APIResponse {
  std::string Result;
  std::string Message;

  // Succeeds when Result is exactly "success"; otherwise logs Error
  // "Upstream server error" with `message` and fails with
  // "Got error from upstream: <Message>".
  [[nodiscard]] tf::Status CheckDecodedResponse() const;

  friend bool operator==(const APIResponse&, const APIResponse&) = default;
};

struct GetTicketsTicket {
  std::int64_t Id = 0;
  std::string Tid;
  std::int64_t Deptid = 0;
  std::int64_t Userid = 0;
  std::string Name;
  std::string Owner_name;
  std::string Email;
  std::string Requestor_name;
  std::string Requestor_email;
  std::string Requestor_type;
  std::string Cc;
  std::string C;
  std::string Date;
  std::string Subject;
  std::string Status;
  std::string Priority;
  std::string Admin;
  std::string Lastreply;
  std::int64_t Flag = 0;
  std::string Service;
  friend bool operator==(const GetTicketsTicket&,
                         const GetTicketsTicket&) = default;
};

struct GetTicketsResponse : APIResponse {
  struct TicketsWrapper {
    std::optional<std::vector<GetTicketsTicket>> Ticket;  // absent vs empty
    friend bool operator==(const TicketsWrapper&,
                           const TicketsWrapper&) = default;
  } Tickets;
  friend bool operator==(const GetTicketsResponse&,
                         const GetTicketsResponse&) = default;
};

struct GetTicketReply {
  std::string Replyid;  // a number held as its literal text
  std::int64_t Userid = 0;
  std::int64_t Contactid = 0;
  std::string Name;
  std::string Email;
  std::string Requestor_name;
  std::string Requestor_email;
  std::string Requestor_type;
  std::string Date;
  std::string Message;
  std::string Admin;
  std::string Rating;  // a number held as its literal text
  friend bool operator==(const GetTicketReply&,
                         const GetTicketReply&) = default;
};

struct GetTicketResponse : APIResponse {
  std::int64_t Ticketid = 0;
  std::string Tid;
  std::string C;
  std::int64_t Deptid = 0;
  std::string Deptname;
  std::int64_t Userid = 0;
  std::int64_t Contactid = 0;
  std::string Name;
  std::string Email;
  std::string Requestor_name;
  std::string Requestor_type;
  std::string Requestor_email;
  std::string Cc;
  std::string Date;
  std::string Subject;
  std::string Status;
  std::string Priority;
  std::string Admin;
  std::string Lastreply;
  std::int64_t Flag = 0;
  std::string Service;
  struct RepliesWrapper {
    std::optional<std::vector<GetTicketReply>> Reply;
    friend bool operator==(const RepliesWrapper&,
                           const RepliesWrapper&) = default;
  } Replies;
  std::optional<std::vector<JsonValue>> Notes;
  friend bool operator==(const GetTicketResponse&,
                         const GetTicketResponse&) = default;
};

// Fills `record` (which should start empty) from the JSON document `doc` by
// the decoding rules of the answer records. A document that is not one
// well-formed JSON value leaves the record untouched. Gives the first failure
// marked while filling, if any; members filled around it keep their values.
template <class Record>
[[nodiscard]] tf::Status DecodeJson(std::string_view doc, Record& record);

// The record's stored JSON form: members in declaration order, empty ones
// omitted where the record says so, no white space. Fails only for a value
// JSON cannot hold (a non-finite number inside Notes).
template <class Record>
[[nodiscard]] tf::Result<std::string> EncodeJson(const Record& record);

}  // namespace tf::whmcs

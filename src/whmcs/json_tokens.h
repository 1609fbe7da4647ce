#pragma once

// Private to the JSON reader and writer of the answer records: the member
// tables both of them walk, and the string escaping they share. Not for use
// outside src/upstream/json_*.cc.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "whmcs/records.h"

namespace tf::whmcs::json_detail {

// The kinds of member a record holds. `NumberField` is a number kept as its
// literal text; a wrapper is an object that holds a record of its own.
template <class R>
struct TextField {
  std::string R::*member;
};
template <class R>
struct IntField {
  std::int64_t R::*member;
};
template <class R>
struct NumberField {
  std::string R::*member;
};
template <class R, class W>
struct WrapperField {
  W R::*member;
};
template <class R, class E>
struct ListField {
  std::optional<std::vector<E>> R::*member;
};

template <class R>
using FieldRef =
    std::variant<TextField<R>, IntField<R>, NumberField<R>,
                 WrapperField<R, GetTicketsResponse::TicketsWrapper>,
                 WrapperField<R, GetTicketResponse::RepliesWrapper>,
                 ListField<R, GetTicketsTicket>, ListField<R, GetTicketReply>,
                 ListField<R, JsonValue>>;

enum class Omit { kNever, kWhenEmpty };

template <class R>
struct Field {
  std::string_view key;  // the JSON key, as written
  Omit omit;
  FieldRef<R> ref;
};

// Shorthands for the tables below; the member pointer parameters convert
// members of the embedded APIResponse to members of R.
template <class R>
struct Make {
  static constexpr Field<R> Text(std::string_view key, std::string R::*m,
                                 Omit omit = Omit::kWhenEmpty) {
    return {key, omit, TextField<R>{m}};
  }
  static constexpr Field<R> Int(std::string_view key, std::int64_t R::*m,
                                Omit omit = Omit::kWhenEmpty) {
    return {key, omit, IntField<R>{m}};
  }
  static constexpr Field<R> Number(std::string_view key, std::string R::*m,
                                   Omit omit = Omit::kWhenEmpty) {
    return {key, omit, NumberField<R>{m}};
  }
  template <class W>
  static constexpr Field<R> Wrapper(std::string_view key, W R::*m) {
    return {key, Omit::kNever, WrapperField<R, W>{m}};
  }
  template <class E>
  static constexpr Field<R> List(std::string_view key,
                                 std::optional<std::vector<E>> R::*m,
                                 Omit omit) {
    return {key, omit, ListField<R, E>{m}};
  }
};

inline constexpr Omit kKeep = Omit::kNever;

// One specialisation per record: its name for messages and its members in
// the order they are written.
template <class R>
struct Schema;

template <>
struct Schema<GetTicketsTicket> {
  using R = GetTicketsTicket;
  using M = Make<R>;
  static constexpr std::string_view kName = "GetTicketsTicket";
  static constexpr std::array kFields = {
      M::Int("id", &R::Id, kKeep),
      M::Text("tid", &R::Tid, kKeep),
      M::Int("deptid", &R::Deptid),
      M::Int("userid", &R::Userid),
      M::Text("name", &R::Name),
      M::Text("owner_name", &R::Owner_name),
      M::Text("email", &R::Email),
      M::Text("requestor_name", &R::Requestor_name),
      M::Text("requestor_email", &R::Requestor_email),
      M::Text("requestor_type", &R::Requestor_type),
      M::Text("cc", &R::Cc),
      M::Text("c", &R::C),
      M::Text("date", &R::Date),
      M::Text("subject", &R::Subject),
      M::Text("status", &R::Status),
      M::Text("priority", &R::Priority),
      M::Text("admin", &R::Admin),
      M::Text("lastreply", &R::Lastreply),
      M::Int("flag", &R::Flag),
      M::Text("service", &R::Service),
  };
};

template <>
struct Schema<GetTicketsResponse::TicketsWrapper> {
  using R = GetTicketsResponse::TicketsWrapper;
  using M = Make<R>;
  static constexpr std::string_view kName = "TicketsWrapper";
  static constexpr std::array kFields = {
      M::List("ticket", &R::Ticket, kKeep),
  };
};

template <>
struct Schema<GetTicketsResponse> {
  using R = GetTicketsResponse;
  using M = Make<R>;
  static constexpr std::string_view kName = "GetTicketsResponse";
  static constexpr std::array kFields = {
      M::Text("result", &R::Result, kKeep),
      M::Text("message", &R::Message),
      M::Wrapper("tickets", &R::Tickets),
  };
};

template <>
struct Schema<GetTicketReply> {
  using R = GetTicketReply;
  using M = Make<R>;
  static constexpr std::string_view kName = "GetTicketReply";
  static constexpr std::array kFields = {
      M::Number("replyid", &R::Replyid, kKeep),
      M::Int("userid", &R::Userid, kKeep),
      M::Int("contactid", &R::Contactid),
      M::Text("name", &R::Name),
      M::Text("email", &R::Email),
      M::Text("requestor_name", &R::Requestor_name),
      M::Text("requestor_email", &R::Requestor_email),
      M::Text("requestor_type", &R::Requestor_type),
      M::Text("date", &R::Date),
      M::Text("message", &R::Message),
      M::Text("admin", &R::Admin),
      M::Number("rating", &R::Rating),
  };
};

template <>
struct Schema<GetTicketResponse::RepliesWrapper> {
  using R = GetTicketResponse::RepliesWrapper;
  using M = Make<R>;
  static constexpr std::string_view kName = "RepliesWrapper";
  static constexpr std::array kFields = {
      M::List("reply", &R::Reply, kKeep),
  };
};

template <>
struct Schema<GetTicketResponse> {
  using R = GetTicketResponse;
  using M = Make<R>;
  static constexpr std::string_view kName = "GetTicketResponse";
  static constexpr std::array kFields = {
      M::Text("result", &R::Result, kKeep),
      M::Text("message", &R::Message),
      M::Int("ticketid", &R::Ticketid, kKeep),
      M::Text("tid", &R::Tid),
      M::Text("c", &R::C),
      M::Int("deptid", &R::Deptid),
      M::Text("deptname", &R::Deptname),
      M::Int("userid", &R::Userid),
      M::Int("contactid", &R::Contactid),
      M::Text("name", &R::Name),
      M::Text("email", &R::Email),
      M::Text("requestor_name", &R::Requestor_name),
      M::Text("requestor_type", &R::Requestor_type),
      M::Text("requestor_email", &R::Requestor_email),
      M::Text("cc", &R::Cc),
      M::Text("date", &R::Date),
      M::Text("subject", &R::Subject),
      M::Text("status", &R::Status),
      M::Text("priority", &R::Priority),
      M::Text("admin", &R::Admin),
      M::Text("lastreply", &R::Lastreply),
      M::Int("flag", &R::Flag),
      M::Text("service", &R::Service),
      M::Wrapper("replies", &R::Replies),
      M::List("notes", &R::Notes, Omit::kWhenEmpty),
  };
};

// Name of a list's element type in messages.
template <class E>
constexpr std::string_view ElementName() {
  if constexpr (std::is_same_v<E, JsonValue>) {
    return "any";
  } else {
    return Schema<E>::kName;
  }
}

// True when `s` is a JSON number literal:
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view s);

// DecodeJson with a document holding more than `max_tokens` tokens (values,
// keys and closing brackets) failing as malformed, in place of the cap
// DecodeJson applies; and, unless `budget` is 0, decoding within a budget of
// `budget` bytes of its own instead of the one all decodes share. For tests
// of those bounds on small documents.
template <class Record>
[[nodiscard]] Status DecodeJsonWithTokenCap(std::string_view doc,
                                            Record& record,
                                            std::size_t max_tokens,
                                            std::size_t budget = 0);

}  // namespace tf::whmcs::json_detail

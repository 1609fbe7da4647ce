// Writing the answer records as their stored JSON form.
//
// A writer of our own rather than Boost's serializer: the stored form escapes
// "<", ">", "&", U+2028 and U+2029, and turns bytes that are not UTF-8 into
// U+FFFD, none of which Boost's serializer does.

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "util/error.h"
#include "util/json_string.h"
#include "util/quote.h"
#include "util/utf8.h"
#include "whmcs/json_tokens.h"
#include "whmcs/records.h"

namespace tf::whmcs {
namespace {

using json_detail::Field;
using json_detail::IntField;
using json_detail::ListField;
using json_detail::NumberField;
using json_detail::Omit;
using json_detail::Schema;
using json_detail::TextField;
using json_detail::WrapperField;

// Shortest text that reads back as the same double: the fewest significant
// digits that round-trip (as std::to_chars finds them), laid out in plain
// decimal notation for magnitudes in [1e-6, 1e21) and in exponent notation
// outside it. So 100 is "100", 0.1 is "0.1", -0 is "-0", 1e20 is
// "100000000000000000000", 1e21 is "1e+21", 1e-7 is "1e-7". A large integral
// value is padded with zeros after its significant digits rather than spelt
// out exactly (12345678901234567890 gives "12345678901234567000"): both read
// back the same, and the former is what JSON writers commonly produce.
void AppendDouble(std::string& out, double value) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value,
                                       std::chars_format::scientific);
  if (ec != std::errc()) return;  // cannot happen with 64 bytes
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e_pos = sci.find('e');
  const std::string_view mantissa = sci.substr(0, e_pos);
  int exponent = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'),
                  sci.data() + sci.size(), exponent);

  const double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    out += mantissa;
    out += exponent < 0 ? "e-" : "e+";
    fmt::format_to(std::back_inserter(out), "{}",
                   exponent < 0 ? -exponent : exponent);
    return;
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c == '-') {
      out += '-';
    } else if (c != '.') {
      digits += c;
    }
  }
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  const auto int_digits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= int_digits) {
    out += digits;
    out.append(int_digits - digits.size(), '0');
  } else {
    out.append(digits, 0, int_digits);
    out += '.';
    out.append(digits, int_digits);
  }
}

Status AppendScalar(std::string& out, const JsonValue& value) {
  if (std::holds_alternative<std::nullptr_t>(value.v)) {
    out += "null";
  } else if (const bool* b = std::get_if<bool>(&value.v)) {
    out += *b ? "true" : "false";
  } else if (const double* d = std::get_if<double>(&value.v)) {
    if (std::isnan(*d)) return Fail("json: unsupported value: NaN");
    if (std::isinf(*d)) {
      return Fail(*d > 0 ? "json: unsupported value: +Inf"
                         : "json: unsupported value: -Inf");
    }
    AppendDouble(out, *d);
  } else {
    AppendJsonString(out, std::get<std::string>(value.v));
  }
  return {};
}

// Iterative, with the open containers on a heap stack: decoded values may
// nest thousands of levels deep.
Status AppendAny(std::string& out, const JsonValue& root) {
  struct Open {
    const JsonValue::Array* array;  // or else object
    const JsonValue::Object* object;
    std::size_t index;
    JsonValue::Object::const_iterator next;
  };
  std::vector<Open> open;
  const JsonValue* value = &root;
  for (;;) {
    if (value != nullptr) {
      if (const auto* array = std::get_if<JsonValue::Array>(&value->v)) {
        out += '[';
        open.push_back({array, nullptr, 0, {}});
      } else if (const auto* object =
                     std::get_if<JsonValue::Object>(&value->v)) {
        // std::map already holds its keys in byte order.
        out += '{';
        open.push_back({nullptr, object, 0, object->begin()});
      } else if (Status s = AppendScalar(out, *value); !s) {
        return s;
      }
      value = nullptr;
    }
    if (open.empty()) return {};
    Open& top = open.back();
    if (top.array != nullptr) {
      if (top.index == top.array->size()) {
        out += ']';
        open.pop_back();
        continue;
      }
      if (top.index > 0) out += ',';
      value = &(*top.array)[top.index++];
    } else {
      if (top.next == top.object->end()) {
        out += '}';
        open.pop_back();
        continue;
      }
      if (top.next != top.object->begin()) out += ',';
      AppendJsonString(out, top.next->first);
      out += ':';
      value = &top.next->second;
      ++top.next;
    }
  }
}

template <class R>
Status AppendRecord(std::string& out, const R& record);

template <class R>
bool IsEmpty(const R& record, TextField<R> field) {
  return (record.*field.member).empty();
}
template <class R>
bool IsEmpty(const R& record, IntField<R> field) {
  return record.*field.member == 0;
}
template <class R>
bool IsEmpty(const R& record, NumberField<R> field) {
  return (record.*field.member).empty();
}
template <class R, class W>
bool IsEmpty(const R&, WrapperField<R, W>) {
  return false;  // a wrapper is never left out
}
template <class R, class E>
bool IsEmpty(const R& record, ListField<R, E> field) {
  const auto& list = record.*field.member;
  return !list || list->empty();
}

template <class R>
Status AppendMember(std::string& out, const R& record, TextField<R> field) {
  AppendJsonString(out, record.*field.member);
  return {};
}
template <class R>
Status AppendMember(std::string& out, const R& record, IntField<R> field) {
  fmt::format_to(std::back_inserter(out), "{}", record.*field.member);
  return {};
}
// A number text goes out unquoted, so it must be a JSON number; decoding
// only ever stores such texts.
template <class R>
Status AppendMember(std::string& out, const R& record, NumberField<R> field) {
  const std::string& text = record.*field.member;
  if (text.empty()) {
    out += '0';
    return {};
  }
  if (!json_detail::IsJsonNumber(text)) {
    return Fail(fmt::format("json: invalid number literal {}", Quote(text)));
  }
  out += text;
  return {};
}
template <class R, class W>
Status AppendMember(std::string& out, const R& record,
                    WrapperField<R, W> field) {
  return AppendRecord(out, record.*field.member);
}

template <class E>
Status AppendElement(std::string& out, const E& element) {
  return AppendRecord(out, element);
}
Status AppendElement(std::string& out, const JsonValue& element) {
  return AppendAny(out, element);
}

template <class R, class E>
Status AppendMember(std::string& out, const R& record, ListField<R, E> field) {
  const auto& list = record.*field.member;
  if (!list) {
    out += "null";
    return {};
  }
  out += '[';
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out += ',';
    if (Status s = AppendElement(out, (*list)[i]); !s) return s;
  }
  out += ']';
  return {};
}

template <class R>
Status AppendRecord(std::string& out, const R& record) {
  out += '{';
  bool first = true;
  for (const Field<R>& field : Schema<R>::kFields) {
    if (field.omit == Omit::kWhenEmpty &&
        std::visit([&](const auto& ref) { return IsEmpty(record, ref); },
                   field.ref)) {
      continue;
    }
    if (!first) out += ',';
    first = false;
    // Keys are plain ASCII words: nothing to escape.
    out += '"';
    out += field.key;
    out += "\":";
    const Status s = std::visit(
        [&](const auto& ref) { return AppendMember(out, record, ref); },
        field.ref);
    if (!s) return s;
  }
  out += '}';
  return {};
}

}  // namespace

template <class Record>
Result<std::string> EncodeJson(const Record& record) {
  try {
    std::string out;
    if (Status s = AppendRecord(out, record); !s) {
      return std::unexpected(s.error());
    }
    return out;
  } catch (const std::exception& e) {
    return Fail(fmt::format("json: {}", e.what()));
  }
}

template Result<std::string> EncodeJson(const GetTicketsResponse&);
template Result<std::string> EncodeJson(const GetTicketResponse&);
template Result<std::string> EncodeJson(const GetTicketsTicket&);
template Result<std::string> EncodeJson(const GetTicketReply&);

}  // namespace tf::whmcs

// Reading the answer records from JSON.
//
// Two phases. The whole document is first run through Boost's SAX parser into
// a flat token list, so that a malformed body fails before any member is
// touched. Boost's DOM parser would do that too, but it merges duplicate keys
// and forgets the literal text of numbers, and the records need both (a later
// duplicate wins over an earlier one; `Replyid` keeps "1.0" as "1.0"). The
// second phase walks the tokens with the member tables of json_tokens.h.

#include <fmt/format.h>
#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/budget.h"
#include "util/error.h"
#include "util/json_string.h"
#include "util/quote.h"
#include "util/utf8.h"
#include "whmcs/json_tokens.h"
#include "whmcs/records.h"

namespace tf::whmcs {
namespace json_detail {

bool IsJsonNumber(std::string_view s) {
  std::size_t i = 0;
  const auto digit = [&](std::size_t at) {
    return at < s.size() && s[at] >= '0' && s[at] <= '9';
  };
  const auto digits = [&] {
    const std::size_t start = i;
    while (digit(i)) ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    digits();
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

}  // namespace json_detail

namespace {

namespace bj = boost::json;
using json_detail::Field;
using json_detail::IntField;
using json_detail::ListField;
using json_detail::NumberField;
using json_detail::Schema;
using json_detail::TextField;
using json_detail::WrapperField;

// Nesting levels a document may have, the answer object included. Far more
// than any real `notes` value needs (the parser's default of 32 is not), and
// few enough that copying, comparing and destroying a JsonValue, which all
// recurse once per level, stay well inside a thread's stack even in
// sanitizer builds. Deeper documents fail as malformed.
constexpr std::size_t kMaxDepth = 1000;

// Tokens a document may hold (every value, key and closing bracket is one).
// The token list and the `notes` trees cost tens of bytes per token, so an
// answer of tiny values ("[0,0,0,...]") would otherwise cost some fifty times
// its own size. Real answers hold tens of thousands (a hundred tickets of
// twenty-five members, thousands of replies).
constexpr std::size_t kMaxTokens = 2'000'000;

enum class TokenKind : std::uint8_t {
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kKey,
  kString,
  kNumber,
  kTrue,
  kFalse,
  kNull,
};

struct Token {
  TokenKind kind;
  std::size_t begin = 0;  // key, string or number text: offset in the arena
  std::size_t size = 0;
  std::size_t end = 0;  // containers: index of the matching end token
};

// The document in order. Text lives in one arena so that a large ticket
// answer does not cost an allocation per string.
struct TokenList {
  std::vector<Token> tokens;
  std::string arena;

  std::string_view Text(const Token& t) const {
    return std::string_view(arena).substr(t.begin, t.size);
  }
};

// Handler for bj::basic_parser: records every event as a token.
class Collector {
 public:
  // `counting`: only counts the tokens and their text, storing nothing.
  Collector(std::size_t max_tokens, bool counting)
      : max_tokens_(max_tokens), counting_(counting) {}

  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code& ec) {
    return Open(TokenKind::kBeginArray, ec);
  }
  bool on_array_end(std::size_t, bj::error_code& ec) {
    return Close(TokenKind::kEndArray, ec);
  }
  bool on_object_begin(bj::error_code& ec) {
    return Open(TokenKind::kBeginObject, ec);
  }
  bool on_object_end(std::size_t, bj::error_code& ec) {
    return Close(TokenKind::kEndObject, ec);
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code& ec) {
    return Part(TokenKind::kString, s, ec);
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    return Last(TokenKind::kString, s, ec);
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code& ec) {
    return Part(TokenKind::kKey, s, ec);
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    return Last(TokenKind::kKey, s, ec);
  }
  bool on_number_part(bj::string_view s, bj::error_code& ec) {
    return Part(TokenKind::kNumber, s, ec);
  }
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code& ec) {
    return Last(TokenKind::kNumber, s, ec);
  }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code& ec) {
    return Last(TokenKind::kNumber, s, ec);
  }
  bool on_double(double, bj::string_view s, bj::error_code& ec) {
    return Last(TokenKind::kNumber, s, ec);
  }
  bool on_bool(bool b, bj::error_code& ec) {
    return Push({b ? TokenKind::kTrue : TokenKind::kFalse}, ec);
  }
  bool on_null(bj::error_code& ec) { return Push({TokenKind::kNull}, ec); }
  // Comments are off in the options; these are never called.
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  TokenList Take() { return std::move(list_); }

  // Tokens and bytes of text met so far.
  std::size_t count() const { return count_; }
  std::size_t text_bytes() const { return text_bytes_; }
  // Sizes the list for `tokens` tokens and `text_bytes` bytes of text.
  void Reserve(std::size_t tokens, std::size_t text_bytes) {
    list_.tokens.reserve(tokens);
    list_.arena.reserve(text_bytes);
  }

  // Whether parsing stopped because the document holds more than
  // `max_tokens` tokens.
  bool too_many() const { return too_many_; }

 private:
  // Counts `t` and, unless counting, appends it; past `max_tokens` it stops
  // the parser instead.
  bool Push(Token t, bj::error_code& ec) {
    if (count_ >= max_tokens_) {
      too_many_ = true;
      ec = bj::error::exception;  // any code stops it; too_many_ tells why
      return false;
    }
    ++count_;
    if (!counting_) list_.tokens.push_back(t);
    return true;
  }
  bool Open(TokenKind kind, bj::error_code& ec) {
    const std::size_t at = list_.tokens.size();
    if (!Push({kind}, ec)) return false;
    if (!counting_) open_.push_back(at);
    return true;
  }
  bool Close(TokenKind kind, bj::error_code& ec) {
    const std::size_t at = list_.tokens.size();
    if (!Push({kind}, ec)) return false;
    if (counting_) return true;
    list_.tokens[open_.back()].end = at;
    open_.pop_back();
    return true;
  }
  // Text can arrive in several pieces (around escapes, say).
  bool Part(TokenKind kind, bj::string_view s, bj::error_code& ec) {
    if (!in_text_) {
      if (!Push({kind, list_.arena.size()}, ec)) return false;
      in_text_ = true;
    }
    text_bytes_ += s.size();
    if (counting_) return true;
    list_.arena.append(s.data(), s.size());
    list_.tokens.back().size += s.size();
    return true;
  }
  bool Last(TokenKind kind, bj::string_view s, bj::error_code& ec) {
    if (!Part(kind, s, ec)) return false;
    in_text_ = false;
    return true;
  }

  const std::size_t max_tokens_;
  const bool counting_;
  std::size_t count_ = 0;
  std::size_t text_bytes_ = 0;
  TokenList list_;
  std::vector<std::size_t> open_;
  bool in_text_ = false;
  bool too_many_ = false;
};

// The value of the four hexadecimal digits at `at`, if there are four.
std::optional<unsigned> HexUnit(std::string_view doc, std::size_t at) {
  if (at + 4 > doc.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = doc[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

bool IsHighSurrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// An escaped UTF-16 surrogate that is not half of a pair ("\ud83d" alone, or
// a low half alone) names no character, and Boost rejects the document for
// it; upstreams write them when they cut text at a count of UTF-16 units.
// Each such escape reads as U+FFFD instead: `doc` with every one of them
// replaced by "\ufffd", in `patched`, or `doc` itself when it holds none.
// The replacement is as long as the escape, so offsets in error texts stay
// those of the document as received.
//
// Outside strings a backslash is a syntax error whatever follows it, so
// every backslash met here starts an escape; stepping over each escape
// whole keeps "\\ud83d" (an escaped backslash, then text) as it is.
std::string_view WithoutLoneSurrogates(std::string_view doc,
                                       std::string& patched) {
  constexpr std::string_view kReplacement = "\\ufffd";
  bool copied = false;
  std::size_t at = doc.find('\\');
  while (at != std::string_view::npos && at + 1 < doc.size()) {
    std::size_t next = at + 2;
    const std::optional<unsigned> unit =
        doc[at + 1] == 'u' ? HexUnit(doc, at + 2) : std::nullopt;
    if (unit) {
      next = at + 6;
      bool lone = IsLowSurrogate(*unit);
      if (IsHighSurrogate(*unit)) {
        const std::optional<unsigned> low =
            next + 1 < doc.size() && doc[next] == '\\' && doc[next + 1] == 'u'
                ? HexUnit(doc, next + 2)
                : std::nullopt;
        if (low && IsLowSurrogate(*low)) {
          next += 6;  // a pair: one character
        } else {
          lone = true;
        }
      }
      if (lone) {
        if (!copied) {
          patched.assign(doc);
          copied = true;
        }
        patched.replace(at, kReplacement.size(), kReplacement);
      }
    }
    at = doc.find('\\', next);
  }
  return copied ? std::string_view(patched) : doc;
}

// Memory that the documents being decoded at once may hold (each its
// BudgetShare), shared by every thread.
struct DecodeBudget {
  std::atomic<std::size_t> held{0};
  const std::size_t bound;
  // A document that costs no more than this is decoded even past the bound,
  // so that answers of the usual size never fail for a large one of
  // another upstream being decoded at the same time.
  const std::size_t always = 0;
};

// A share of a DecodeBudget, held while a document is decoded.
class BudgetShare {
 public:
  BudgetShare(DecodeBudget& budget, std::size_t bytes) : budget_(budget) {
    if (bytes <= budget.always) {
      budget.held.fetch_add(bytes, std::memory_order_relaxed);
    } else if (!TakeWithin(budget.held, bytes, budget.bound)) {
      return;
    }
    bytes_ = bytes;
    held_ = true;
  }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  ~BudgetShare() {
    if (held_) budget_.held.fetch_sub(bytes_);
  }
  bool held() const { return held_; }

 private:
  DecodeBudget& budget_;
  std::size_t bytes_ = 0;
  bool held_ = false;
};

// What a token costs at most while a document is decoded: its entry in the
// list, and inside `notes` a tree node in a vector that grows by doubling.
// Tiny values ("[0,0,0,...]") thus cost tens of times their own size.
constexpr std::size_t kBytesPerToken = 160;

// The budget of every decode: one document of the most tokens (and of as
// much text as two of the largest answers) at a time, however many answers
// arrive together.
DecodeBudget process_budget{
    .bound = kMaxTokens * kBytesPerToken + std::size_t{64} * 1024 * 1024,
    .always = std::size_t{4} * 1024 * 1024};

// The document's tokens, counted first, so that a document of too many is
// refused before anything is stored and the rest are decoded within
// `budget`: `share` then holds their part of it.
Result<TokenList> Tokenize(std::string_view doc, std::size_t max_tokens,
                           DecodeBudget& budget,
                           std::optional<BudgetShare>& share) {
  bj::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = kMaxDepth;
  std::string patched;
  const std::string_view input = WithoutLoneSurrogates(doc, patched);
  const char* data = input.empty() ? "" : input.data();
  bj::error_code ec;
  std::size_t tokens = 0;
  std::size_t text_bytes = 0;
  {
    bj::basic_parser<Collector> counter(options, max_tokens, true);
    counter.write_some(false, data, input.size(), ec);
    if (counter.handler().too_many()) {
      return Fail(
          fmt::format("json: document holds more than {} values", max_tokens));
    }
    tokens = counter.handler().count();
    text_bytes = counter.handler().text_bytes();
  }
  // A malformed document is counted as far as it reads: the pass below
  // stops where this one did, and tells why.
  share.emplace(budget, tokens * kBytesPerToken + text_bytes);
  if (!share->held()) {
    return Fail(fmt::format(
        "json: too many values are being decoded at once to take {} more",
        tokens));
  }
  ec = {};
  bj::basic_parser<Collector> parser(options, max_tokens, false);
  parser.handler().Reserve(tokens, text_bytes);
  const std::size_t consumed = parser.write_some(false, data, input.size(), ec);
  if (parser.handler().too_many()) {
    return Fail(
        fmt::format("json: document holds more than {} values", max_tokens));
  }
  if (ec || consumed != doc.size()) {
    const std::string what =
        ec ? ec.message() : std::string("text after the value");
    if (consumed >= doc.size()) {
      return Fail(fmt::format("json: malformed document: {} at offset {}", what,
                              consumed));
    }
    return Fail(fmt::format("json: malformed document: {} at offset {} near {}",
                            what, consumed, Quote(doc.substr(consumed, 16))));
  }
  return parser.handler().Take();
}

// strtod in the C locale whatever the process's locale: correctly rounded,
// and out-of-range literals such as 1e400 give an infinity instead of an
// error, which is what a value in `notes` should read as.
double ToDouble(std::string_view literal) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string text(literal);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// A whole decimal integer in range: "-12" yes; "1.0", "1e2", "+1", " 1", ""
// no.
std::optional<std::int64_t> ToInt64(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Phase two: fills records from the token list. Failures that let decoding
// go on are marked (the first one kept); the one that stops it (a string that
// is no number in a number member) is returned by the walk as false.
class Filler {
 public:
  explicit Filler(const TokenList& list) : list_(list) {}

  const std::optional<std::string>& failure() const { return failure_; }

  // A record's value: an object fills it, null leaves it, anything else is a
  // failure.
  template <class R>
  bool Record(R& record) {
    switch (Peek().kind) {
      case TokenKind::kNull:
        ++pos_;
        return true;
      case TokenKind::kBeginObject:
        return Members(record);
      default:
        Mark(Schema<R>::kName);
        Skip();
        return true;
    }
  }

 private:
  const Token& Peek() const { return list_.tokens[pos_]; }
  std::string_view Text() const { return list_.Text(Peek()); }

  // Past the current value, whole containers included.
  void Skip() {
    const Token& t = Peek();
    if (t.kind == TokenKind::kBeginObject || t.kind == TokenKind::kBeginArray) {
      pos_ = t.end + 1;
    } else {
      ++pos_;
    }
  }

  std::string Describe() const {
    switch (Peek().kind) {
      case TokenKind::kString:
        return "string";
      case TokenKind::kNumber:
        return fmt::format("number {}", Text());
      case TokenKind::kTrue:
      case TokenKind::kFalse:
        return "bool";
      case TokenKind::kBeginObject:
        return "object";
      case TokenKind::kBeginArray:
        return "array";
      default:
        return "null";
    }
  }

  // Marks the current value as not fitting `type`; the first mark wins.
  void Mark(std::string_view type) {
    if (failure_) return;
    if (path_.empty()) {
      failure_ = fmt::format("json: cannot unmarshal {} into value of type {}",
                             Describe(), type);
      return;
    }
    failure_ = fmt::format("json: cannot unmarshal {} into field {} of type {}",
                           Describe(), fmt::join(path_, "."), type);
  }

  template <class R>
  static const Field<R>* Find(std::string_view key) {
    for (const Field<R>& f : Schema<R>::kFields) {
      if (f.key == key) return &f;
    }
    for (const Field<R>& f : Schema<R>::kFields) {
      if (FoldEquals(key, f.key)) return &f;
    }
    return nullptr;
  }

  // Letter case ignored. `want` is an ASCII key; of the non-ASCII characters
  // only KELVIN SIGN and LATIN SMALL LETTER LONG S fold onto ASCII letters
  // (k and s).
  static bool FoldEquals(std::string_view got, std::string_view want) {
    const auto upper = [](unsigned char c) {
      return static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
    };
    std::size_t j = 0;
    for (std::size_t i = 0; i < got.size(); ++j) {
      if (j == want.size()) return false;
      const auto c = static_cast<unsigned char>(got[i]);
      char folded;
      if (c < 0x80) {
        folded = upper(c);
        ++i;
      } else {
        const utf8::Decoded d = utf8::DecodeAt(got, i);
        i += d.size;
        if (d.invalid) return false;
        if (d.rune == 0x212A) {
          folded = 'K';
        } else if (d.rune == 0x17F) {
          folded = 'S';
        } else {
          return false;
        }
      }
      if (folded != upper(static_cast<unsigned char>(want[j]))) return false;
    }
    return j == want.size();
  }

  template <class R>
  bool Members(R& record) {
    ++pos_;  // {
    while (Peek().kind != TokenKind::kEndObject) {
      const Field<R>* field = Find<R>(Text());
      ++pos_;  // the key
      if (field == nullptr) {
        Skip();
        continue;
      }
      path_.push_back(field->key);
      const bool go_on = std::visit(
          [&](const auto& ref) { return Member(record, ref); }, field->ref);
      path_.pop_back();
      if (!go_on) return false;
    }
    ++pos_;  // }
    return true;
  }

  template <class R>
  bool Member(R& record, TextField<R> field) {
    switch (Peek().kind) {
      case TokenKind::kString:
        record.*field.member = std::string(Text());
        break;
      case TokenKind::kNull:
        break;
      default:
        Mark("string");
    }
    Skip();
    return true;
  }

  // Upstreams send ids both as numbers and as strings of digits; both read.
  template <class R>
  bool Member(R& record, IntField<R> field) {
    const TokenKind kind = Peek().kind;
    if (kind == TokenKind::kNumber || kind == TokenKind::kString) {
      if (const std::optional<std::int64_t> value = ToInt64(Text())) {
        record.*field.member = *value;
      } else {
        Mark("int64");
      }
    } else if (kind != TokenKind::kNull) {
      Mark("int64");
    }
    Skip();
    return true;
  }

  template <class R>
  bool Member(R& record, NumberField<R> field) {
    switch (Peek().kind) {
      case TokenKind::kNumber:
        record.*field.member = std::string(Text());
        break;
      case TokenKind::kString:
        if (!json_detail::IsJsonNumber(Text())) {
          failure_ = fmt::format(
              "json: invalid number literal, trying to unmarshal {} into "
              "Number",
              Quote(MessageStringLiteral(Text())));
          return false;
        }
        record.*field.member = std::string(Text());
        break;
      case TokenKind::kNull:
        break;
      default:
        Mark("number");
    }
    Skip();
    return true;
  }

  template <class R, class W>
  bool Member(R& record, WrapperField<R, W> field) {
    return Record(record.*field.member);
  }

  // A later array replaces the list whole. When decoding stops inside it the
  // elements read so far stay, the last one as far as it was filled.
  template <class R, class E>
  bool Member(R& record, ListField<R, E> field) {
    std::optional<std::vector<E>>& list = record.*field.member;
    switch (Peek().kind) {
      case TokenKind::kNull:
        list.reset();
        ++pos_;
        return true;
      case TokenKind::kBeginArray:
        list.emplace();
        ++pos_;
        while (Peek().kind != TokenKind::kEndArray) {
          list->emplace_back();
          if (!Element(list->back())) return false;
        }
        ++pos_;
        return true;
      default:
        Mark(fmt::format("[]{}", json_detail::ElementName<E>()));
        Skip();
        return true;
    }
  }

  template <class E>
  bool Element(E& element) {
    return Record(element);
  }
  bool Element(JsonValue& element) {
    Any(element);
    return true;
  }

  // Any value fits here, so nothing is marked. Iterative, with the open
  // containers on a heap stack: values may nest kMaxDepth deep.
  void Any(JsonValue& root) {
    std::vector<JsonValue*> open;  // ancestors of `target`, innermost last
    JsonValue* target = &root;
    for (;;) {
      switch (Peek().kind) {
        case TokenKind::kBeginArray:
          target->v = JsonValue::Array();
          open.push_back(target);
          break;
        case TokenKind::kBeginObject:
          target->v = JsonValue::Object();
          open.push_back(target);
          break;
        case TokenKind::kString:
          target->v = std::string(Text());
          break;
        case TokenKind::kNumber:
          target->v = ToDouble(Text());
          break;
        case TokenKind::kTrue:
          target->v = true;
          break;
        case TokenKind::kFalse:
          target->v = false;
          break;
        default:
          target->v = nullptr;
      }
      ++pos_;
      // Find where the next value goes, closing finished containers. Only
      // the innermost open container grows, so the pointers held in `open`
      // stay valid.
      for (target = nullptr; target == nullptr;) {
        if (open.empty()) return;
        const TokenKind kind = Peek().kind;
        if (kind == TokenKind::kEndArray || kind == TokenKind::kEndObject) {
          open.pop_back();
          ++pos_;
        } else if (auto* array =
                       std::get_if<JsonValue::Array>(&open.back()->v)) {
          target = &array->emplace_back();
        } else {
          // A later duplicate key replaces the earlier value.
          auto& object = std::get<JsonValue::Object>(open.back()->v);
          std::string key(Text());
          ++pos_;
          target = &object.insert_or_assign(std::move(key), JsonValue())
                        .first->second;
        }
      }
    }
  }

  const TokenList& list_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> path_;
  std::optional<std::string> failure_;
};

}  // namespace

namespace json_detail {

template <class Record>
Status DecodeJsonWithTokenCap(std::string_view doc, Record& record,
                              std::size_t max_tokens, std::size_t budget) {
  DecodeBudget own{.bound = budget};
  // Boost and the containers throw only on allocation failure; keep even
  // that inside.
  try {
    std::optional<BudgetShare> share;
    Result<TokenList> tokens =
        Tokenize(doc, max_tokens, budget == 0 ? process_budget : own, share);
    if (!tokens) return std::unexpected(tokens.error());
    Filler filler(*tokens);
    filler.Record(record);
    if (filler.failure()) return Fail(*filler.failure());
    return {};
  } catch (const std::exception& e) {
    return Fail(fmt::format("json: {}", e.what()));
  }
}

}  // namespace json_detail

template <class Record>
Status DecodeJson(std::string_view doc, Record& record) {
  return json_detail::DecodeJsonWithTokenCap(doc, record, kMaxTokens, 0);
}

template Status json_detail::DecodeJsonWithTokenCap(std::string_view,
                                                    GetTicketResponse&,
                                                    std::size_t, std::size_t);
template Status DecodeJson(std::string_view, GetTicketsResponse&);
template Status DecodeJson(std::string_view, GetTicketResponse&);
template Status DecodeJson(std::string_view, GetTicketsTicket&);
template Status DecodeJson(std::string_view, GetTicketReply&);

}  // namespace tf::whmcs

// Where one request ends and the next begins.
//
// The input (after its first byte) is the byte stream of one connection,
// usually several pipelined requests. It is read the way the server reads
// it: Beast's request parser with the server's header and body limits and
// its check of chunk extensions, one request after the other from the same
// buffer, each header checked with SplitTarget and FramingFault
// (http/framing.h), reading stopping where the server would close the
// connection. The first byte sets how the stream arrives: below 0x80 whole,
// otherwise in pieces of (byte & 31) + 1 bytes.
//
// Property: every request the server would take ends where a small reader
// written here from RFC 9112 says it ends, with the same body. That reader
// knows only framing: lines end in CRLF and nowhere else, field names are
// tokens, a folded line continues the field before it, Content-Length is
// digits (a list of equal values allowed), Transfer-Encoding ends in
// "chunked", and chunk lines follow the grammar. Where Beast and it
// disagree, a proxy that reads by the RFC could see other requests than
// the server: request smuggling.

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "http/framing.h"
#include "http/path.h"

namespace tf::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using fuzz::Failed;

// ---- The stream ---------------------------------------------------------

// A synchronous stream that hands out `bytes` at most `piece` at a time,
// then reports the end of the stream.
class PieceStream {
 public:
  PieceStream(std::string_view bytes, std::size_t piece)
      : bytes_(bytes), piece_(piece) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers,
                        boost::system::error_code& ec) {
    if (pos_ == bytes_.size()) {
      ec = asio::error::eof;
      return 0;
    }
    const std::size_t n = asio::buffer_copy(
        buffers, asio::buffer(bytes_.data() + pos_,
                              std::min(piece_, bytes_.size() - pos_)));
    pos_ += n;
    ec = {};
    return n;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Bytes handed out so far.
  std::size_t delivered() const { return pos_; }

 private:
  std::string_view bytes_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// ---- The reference reader ------------------------------------------------

struct Reading {
  enum class Kind { kMessage, kRefused, kIncomplete };
  Kind kind = Kind::kRefused;
  std::size_t end = 0;  // just past the message
  std::string body;
  std::string why;  // for kRefused
};

bool IsTchar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsOws(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && IsOws(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsOws(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

// Elements of a comma-separated list, trimmed; empty ones dropped.
std::vector<std::string_view> ListItems(std::string_view value) {
  std::vector<std::string_view> items;
  for (;;) {
    const std::size_t comma = value.find(',');
    const std::string_view item = TrimOws(value.substr(0, comma));
    if (!item.empty()) items.push_back(item);
    if (comma == std::string_view::npos) return items;
    value.remove_prefix(comma + 1);
  }
}

class Reader {
 public:
  Reader(std::string_view s, std::size_t pos) : s_(s), pos_(pos) {}

  Reading Read() {
    std::string_view line;
    if (!Line(line)) return Done();
    if (line.empty()) return Refuse("empty request line");
    std::vector<std::pair<std::string_view, std::string>> fields;
    if (!Fields(fields)) return Done();
    std::vector<std::string_view> lengths;
    std::vector<std::string_view> codings;
    for (const auto& [name, value] : fields) {
      if (EqualsNoCase(name, "Content-Length")) lengths.push_back(value);
      if (EqualsNoCase(name, "Transfer-Encoding")) codings.push_back(value);
    }
    if (!codings.empty()) {
      if (!lengths.empty())
        return Refuse("Transfer-Encoding with Content-Length");
      std::vector<std::string_view> all;
      for (std::string_view value : codings) {
        for (std::string_view item : ListItems(value)) all.push_back(item);
      }
      if (all.empty() || !EqualsNoCase(all.back(), "chunked"))
        return Refuse("last transfer coding is not chunked");
      return Chunked();
    }
    std::optional<std::uint64_t> length;
    for (std::string_view value : lengths) {
      const std::vector<std::string_view> items = ListItems(value);
      if (items.empty()) return Refuse("empty Content-Length");
      for (std::string_view item : items) {
        std::uint64_t n = 0;
        for (const char c : item) {
          if (c < '0' || c > '9') return Refuse("Content-Length not digits");
          if (n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10)
            return Refuse("Content-Length too large");
          n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (length && *length != n) return Refuse("Content-Length differs");
        length = n;
      }
    }
    const std::uint64_t n = length.value_or(0);
    if (n > s_.size() - pos_) return Incomplete();
    reading_.body.assign(s_.substr(pos_, static_cast<std::size_t>(n)));
    pos_ += static_cast<std::size_t>(n);
    return Message();
  }

 private:
  // The line at pos_, without its CRLF; false when there is no whole line
  // or it holds a CR or LF of its own (the reading is then set).
  bool Line(std::string_view& line) {
    const std::size_t crlf = s_.find("\r\n", pos_);
    const std::size_t stray = s_.find_first_of("\r\n", pos_);
    if (stray < crlf) {
      Refuse("CR or LF outside CRLF");
      return false;
    }
    if (crlf == std::string_view::npos) {
      Incomplete();
      return false;
    }
    line = s_.substr(pos_, crlf - pos_);
    pos_ = crlf + 2;
    return true;
  }

  // Field lines up to the empty line ending them, with each obsolete line
  // folding (a line beginning with a blank) replaced by a space, as RFC
  // 9112 5.2 lets a server do; false when the lines do not read (the
  // reading is then set).
  //   field-line = field-name ":" OWS field-value OWS
  bool Fields(std::vector<std::pair<std::string_view, std::string>>& fields) {
    for (;;) {
      std::string_view line;
      if (!Line(line)) return false;
      if (line.empty()) return true;
      if (IsOws(line.front())) {
        if (fields.empty()) {
          Refuse("folded line before any field");
          return false;
        }
        std::string& value = fields.back().second;
        value += ' ';
        value += TrimOws(line);
        value.assign(TrimOws(value));
        continue;
      }
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        Refuse("field line without colon");
        return false;
      }
      const std::string_view name = line.substr(0, colon);
      if (name.empty() || !std::all_of(name.begin(), name.end(), IsTchar)) {
        Refuse("field name is not a token");
        return false;
      }
      fields.emplace_back(name, TrimOws(line.substr(colon + 1)));
    }
  }

  // chunked-body = *chunk last-chunk trailer-section CRLF
  Reading Chunked() {
    for (;;) {
      std::string_view line;
      if (!Line(line)) return Done();
      std::uint64_t size = 0;
      std::size_t i = 0;
      for (; i < line.size(); ++i) {
        const char c = line[i];
        int digit;
        if (c >= '0' && c <= '9') {
          digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
          digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
          digit = c - 'A' + 10;
        } else {
          break;
        }
        if (size >> 60 != 0) return Refuse("chunk size too large");
        size = size * 16 + static_cast<std::uint64_t>(digit);
      }
      if (i == 0) return Refuse("chunk size missing");
      if (!Extensions(line.substr(i))) return Refuse("bad chunk extension");
      if (size == 0) break;
      if (size > s_.size() - pos_) return Incomplete();
      reading_.body.append(s_.substr(pos_, static_cast<std::size_t>(size)));
      pos_ += static_cast<std::size_t>(size);
      if (s_.size() - pos_ < 2) return Incomplete();
      if (s_.substr(pos_, 2) != "\r\n") return Refuse("chunk data not ended");
      pos_ += 2;
    }
    // trailer-section = *( field-line CRLF )
    std::vector<std::pair<std::string_view, std::string>> trailer;
    if (!Fields(trailer)) return Done();
    return Message();
  }

  // chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
  // chunk-ext-val = token / quoted-string
  // Which bytes a quoted string holds cannot move the end of the line (it
  // has no CR or LF by then): any are let through.
  static bool Extensions(std::string_view s) {
    std::size_t i = 0;
    const auto bws = [&] {
      while (i < s.size() && IsOws(s[i])) ++i;
    };
    const auto token = [&] {
      const std::size_t start = i;
      while (i < s.size() && IsTchar(s[i])) ++i;
      return i > start;
    };
    for (;;) {
      bws();
      if (i == s.size()) return true;
      if (s[i] != ';') return false;
      ++i;
      bws();
      if (!token()) return false;
      const std::size_t before = i;
      bws();
      if (i == s.size() || s[i] != '=') {
        i = before;
        continue;
      }
      ++i;
      bws();
      if (i < s.size() && s[i] == '"') {
        for (++i;; ++i) {
          if (i == s.size()) return false;
          if (s[i] == '"') break;
          if (s[i] == '\\' && ++i == s.size()) return false;
        }
        ++i;
      } else if (!token()) {
        return false;
      }
    }
  }

  Reading Refuse(std::string why) {
    reading_.kind = Reading::Kind::kRefused;
    reading_.why = std::move(why);
    return reading_;
  }
  Reading Incomplete() {
    reading_.kind = Reading::Kind::kIncomplete;
    return reading_;
  }
  Reading Message() {
    reading_.kind = Reading::Kind::kMessage;
    reading_.end = pos_;
    return reading_;
  }
  // After Line or Field failed: the reading they set.
  Reading Done() const { return reading_; }

  std::string_view s_;
  std::size_t pos_;
  Reading reading_;
};

// ---- The server's reading ------------------------------------------------

std::string KindName(Reading::Kind kind) {
  switch (kind) {
    case Reading::Kind::kMessage:
      return "a message";
    case Reading::Kind::kRefused:
      return "refused";
    default:
      return "incomplete";
  }
}

// As the server's: chunk extensions that readers could end elsewhere fail.
void CheckChunkExtensions(std::uint64_t, beast::string_view extensions,
                          beast::error_code& ec) {
  if (!ChunkExtensionsSound(extensions)) {
    ec = bhttp::error::bad_chunk_extension;
  }
}

void ReadConnection(std::string_view stream_bytes, std::size_t piece) {
  PieceStream stream(stream_bytes, piece);
  beast::flat_buffer buffer;
  std::size_t start = 0;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kRequestHeaderLimit);
    parser.body_limit(kRequestBodyLimit);
    parser.on_chunk_header(CheckChunkExtensions);
    boost::system::error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    // A declared length over the limit: the handler is told, and nothing
    // more is read from the connection. Any other error ends it as well.
    if (ec) return;
    const auto& message = parser.get();
    if (!SplitTarget(message.target())) return;
    std::vector<std::string_view> transfer_encodings;
    for (const auto& field : message) {
      if (field.name() == bhttp::field::transfer_encoding) {
        transfer_encodings.push_back(field.value());
      }
    }
    if (FramingFault(transfer_encodings,
                     message.count(bhttp::field::content_length),
                     message.version())) {
      return;
    }
    while (!parser.is_done()) {
      bhttp::read_some(stream, buffer, parser, ec);
      if (ec) return;  // too large, malformed or cut short: closed
    }
    const std::size_t end = stream.delivered() - buffer.size();
    const Reading reading = Reader(stream_bytes, start).Read();
    const std::string_view taken = stream_bytes.substr(start, end - start);
    if (reading.kind != Reading::Kind::kMessage) {
      Failed("the server took a request the reference reader does not",
             {{"request", taken},
              {"reference reads", KindName(reading.kind) + " " + reading.why},
              {"stream", stream_bytes}});
    }
    if (reading.end != end || reading.body != message.body()) {
      Failed("the server split the stream elsewhere",
             {{"server's request", taken},
              {"reference's request",
               stream_bytes.substr(start, reading.end - start)},
              {"server's body", message.body()},
              {"reference's body", reading.body}});
    }
    if (!message.keep_alive()) return;
    start = end;
  }
}

}  // namespace
}  // namespace tf::http

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] < 0x80 ? size : (data[0] & 31u) + 1;
  tf::http::ReadConnection(tf::fuzz::AsText(data + 1, size - 1), piece);
  return 0;
}

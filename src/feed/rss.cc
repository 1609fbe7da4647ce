/*
 * Turns a feed channel and its items into an RSS 2.0 document, or measures that document in bytes
 * without building it. Head, items and tail are each written by a template that hands string
 * pieces in order to an emitter. Rendering passes an emitter that appends to a string, measuring
 * one that adds up lengths, so both follow the same path. Text from the channel and items passes
 * through one escaping routine on its way out.
 */
#include "feed/rss.h"

#include <cstddef>
#include <string_view>

#include "util/utf8.h"

namespace tf::feed {
namespace {

constexpr std::string_view kDeclaration =
    R"(<?xml version="1.0" encoding="UTF-8"?>)";
constexpr std::string_view kRootStart =
    R"(<rss version="2.0" xmlns:content="http://purl.org/rss/1.0/modules/content/">)";

// U+FFFD in UTF-8.
constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";

constexpr std::string_view kChannelIndent = "  ";
constexpr std::string_view kChildIndent = "    ";
constexpr std::string_view kItemChildIndent = "      ";

// The characters an XML 1.0 document may hold at all.
bool IsXmlChar(char32_t r) {
  // The gaps leave out the surrogates D800 to DFFF, the noncharacters FFFE and FFFF, and control
  // characters other than tab, line feed and carriage return.
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// Writes `s` escaped, piece by piece, to `emit` (a std::string_view taker):
// one routine for the text written and for its size, so that the two can
// never differ.
template <class Emit>
void EmitEscaped(std::string_view s, Emit&& emit) {
  std::size_t pos = 0;
  // `pos` is at the start of a character on each pass. Testing a single byte is enough for the
  // markup characters, since UTF-8 never uses ASCII bytes inside a longer sequence. "a<b" is
  // emitted as "a", "&lt;", "b".
  while (pos < s.size()) {
    const char c = s[pos];
    const char* entity = nullptr;
    switch (c) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&#34;";
        break;
      case '\'':
        entity = "&#39;";
        break;
      // Written as references because an XML parser turns a literal carriage return into a line
      // feed, and literal whitespace in attributes into spaces.
      case '\t':
        entity = "&#x9;";
        break;
      case '\n':
        entity = "&#xA;";
        break;
      case '\r':
        entity = "&#xD;";
        break;
      default:
        break;
    }
    if (entity != nullptr) {
      emit(std::string_view(entity));
      ++pos;
      continue;
    }
    const utf8::Decoded d = utf8::DecodeAt(s, pos);
    if (d.invalid || !IsXmlChar(d.rune)) {
      // A reader would reject the whole document over one such character, so
      // it is replaced rather than passed on.
      emit(kReplacementBytes);
    } else {
      emit(s.substr(pos, d.size));
    }
    // Invalid input advances by the decoder's size too, so the loop relies on that size never
    // being zero.
    pos += d.size;
  }
}

// Only `text` is escaped; `indent` and `name` go out as given, so `name` must already be a valid
// XML name.
template <class Emit>
void EmitTextElement(Emit&& emit, std::string_view indent,
                     std::string_view name, std::string_view text) {
  emit("\n");
  emit(indent);
  emit("<");
  emit(name);
  emit(">");
  EmitEscaped(text, emit);
  emit("</");
  emit(name);
  emit(">");
}

// Gives an empty string when name and email are both empty, which makes EmitHead leave the element
// out.
std::string ManagingEditor(const FeedChannel& channel) {
  if (channel.AuthorName.empty()) return channel.AuthorEmail;
  return channel.AuthorEmail + " (" + channel.AuthorName + ")";
}

// Everything of the document before its first item.
template <class Emit>
void EmitHead(Emit&& emit, const FeedChannel& channel) {
  emit(kDeclaration);
  emit(kRootStart);
  emit("\n");
  emit(kChannelIndent);
  emit("<channel>");
  EmitTextElement(emit, kChildIndent, "title", channel.Title);
  EmitTextElement(emit, kChildIndent, "link", channel.Link);
  EmitTextElement(emit, kChildIndent, "description", channel.Description);
  if (std::string editor = ManagingEditor(channel); !editor.empty()) {
    EmitTextElement(emit, kChildIndent, "managingEditor", editor);
  }
  if (channel.Created) {
    EmitTextElement(emit, kChildIndent, "pubDate",
                    FormatRfc1123Z(*channel.Created));
  }
}

// Begins with a line break and ends without one, so any number of items, even none, fits between
// head and tail.
template <class Emit>
void EmitItem(Emit&& emit, const FeedItem& item) {
  emit("\n");
  emit(kChildIndent);
  emit("<item>");
  EmitTextElement(emit, kItemChildIndent, "title", item.Title);
  EmitTextElement(emit, kItemChildIndent, "link", item.Link);
  EmitTextElement(emit, kItemChildIndent, "description", item.Description);
  if (item.Created) {
    EmitTextElement(emit, kItemChildIndent, "pubDate",
                    FormatRfc1123Z(*item.Created));
  }
  if (item.Guid) {
    emit("\n");
    emit(kItemChildIndent);
    emit(R"(<guid isPermaLink="false">)");
    EmitEscaped(*item.Guid, emit);
    emit("</guid>");
  }
  emit("\n");
  emit(kChildIndent);
  emit("</item>");
}

template <class Emit>
void EmitTail(Emit&& emit) {
  emit("\n");
  emit(kChannelIndent);
  emit("</channel>\n</rss>");
}

// Holds the running total, so it must reach the templates as an lvalue: a copy would keep its
// count to itself.
struct Counter {
  std::size_t size = 0;
  void operator()(std::string_view piece) { size += piece.size(); }
};

}  // namespace

Result<std::string> RenderRSS(const FeedChannel& channel) {
  std::string out;
  auto append = [&out](std::string_view piece) { out.append(piece); };
  EmitHead(append, channel);
  for (const FeedItem& item : channel.Items) EmitItem(append, item);
  EmitTail(append);
  return out;
}

std::size_t RenderedSize(const FeedChannel& channel) {
  Counter count;
  EmitHead(count, channel);
  for (const FeedItem& item : channel.Items) EmitItem(count, item);
  EmitTail(count);
  return count.size;
}

// Counts the leading line break and indentation, so it is exactly what the item adds to the
// channel's size. With empty texts, no date and no guid that is 99 bytes.
std::size_t RenderedSize(const FeedItem& item) {
  Counter count;
  EmitItem(count, item);
  return count.size;
}

// Keeps what `out` already holds. `s` must not view into `out`, whose buffer may move while it
// grows.
void AppendXmlEscaped(std::string& out, std::string_view s) {
  EmitEscaped(s, [&out](std::string_view piece) { out.append(piece); });
}

}  // namespace tf::feed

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

// The characters an XML 1.0 document may hold at all.
bool IsXmlChar(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

void AppendEscaped(std::string& out, std::string_view s) {
  std::size_t pos = 0;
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
      out += entity;
      ++pos;
      continue;
    }
    const utf8::Decoded d = utf8::DecodeAt(s, pos);
    if (d.invalid || !IsXmlChar(d.rune)) {
      // A reader would reject the whole document over one such character, so
      // it is replaced rather than passed on.
      utf8::Append(out, utf8::kReplacement);
    } else {
      out.append(s.substr(pos, d.size));
    }
    pos += d.size;
  }
}

void AppendTextElement(std::string& out, std::string_view indent,
                       std::string_view name, std::string_view text) {
  out += '\n';
  out += indent;
  out += '<';
  out += name;
  out += '>';
  AppendEscaped(out, text);
  out += "</";
  out += name;
  out += '>';
}

std::string ManagingEditor(const FeedChannel& channel) {
  if (channel.AuthorName.empty()) return channel.AuthorEmail;
  return channel.AuthorEmail + " (" + channel.AuthorName + ")";
}

}  // namespace

Result<std::string> RenderRSS(const FeedChannel& channel) {
  constexpr std::string_view kChannelIndent = "  ";
  constexpr std::string_view kChildIndent = "    ";
  constexpr std::string_view kItemChildIndent = "      ";

  std::string out;
  out += kDeclaration;
  out += kRootStart;
  out += '\n';
  out += kChannelIndent;
  out += "<channel>";
  AppendTextElement(out, kChildIndent, "title", channel.Title);
  AppendTextElement(out, kChildIndent, "link", channel.Link);
  AppendTextElement(out, kChildIndent, "description", channel.Description);
  if (std::string editor = ManagingEditor(channel); !editor.empty()) {
    AppendTextElement(out, kChildIndent, "managingEditor", editor);
  }
  if (channel.Created) {
    AppendTextElement(out, kChildIndent, "pubDate",
                      FormatRfc1123Z(*channel.Created));
  }
  for (const FeedItem& item : channel.Items) {
    out += '\n';
    out += kChildIndent;
    out += "<item>";
    AppendTextElement(out, kItemChildIndent, "title", item.Title);
    AppendTextElement(out, kItemChildIndent, "link", item.Link);
    AppendTextElement(out, kItemChildIndent, "description", item.Description);
    if (item.Created) {
      AppendTextElement(out, kItemChildIndent, "pubDate",
                        FormatRfc1123Z(*item.Created));
    }
    out += '\n';
    out += kChildIndent;
    out += "</item>";
  }
  out += '\n';
  out += kChannelIndent;
  out += "</channel>\n</rss>";
  return out;
}

void AppendXmlEscaped(std::string& out, std::string_view s) {
  AppendEscaped(out, s);
}

}  // namespace tf::feed

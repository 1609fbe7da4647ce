#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace tf::feed {

// One entry of a feed. `Description` is HTML in this service; it is written
// as escaped text like every other field.
struct FeedItem {
  std::string Title;
  std::string Link;
  std::string Description;
  std::optional<Time> Created;  // unset: the item has no date
  // Written as <guid isPermaLink="false"> when set; readers then key the
  // item on it instead of on its link.
  std::optional<std::string> Guid;
};

// A feed in memory, built and rendered within one request.
struct FeedChannel {
  std::string Title;
  std::string Link;
  std::string Description;
  std::string AuthorName;
  std::string AuthorEmail;
  std::optional<Time> Created;  // unset: the channel has no date
  std::vector<FeedItem> Items;  // in document order
};

// The RSS 2.0 document of `channel`, byte for byte: the XML declaration
// directly followed by the root start tag, two blanks of indentation per
// level, title/link/description always written (empty ones as a start tag
// followed by its end tag), managingEditor ("email (name)", or the e-mail
// alone when the name is empty) only when not empty, pubDate only when the
// time is set, printed in the zone the time carries, an item's guid (after its
// pubDate) only when set, and no line feed after
// the root's end tag. Texts are XML-escaped, with U+FFFD standing for bytes
// that are not UTF-8 and for characters XML cannot hold.
// Has no failure of its own on any field values; the Result is kept for
// writers that can fail.
[[nodiscard]] Result<std::string> RenderRSS(const FeedChannel& channel);

// The size in bytes of the document RenderRSS writes for `channel`, and of
// the part of it that `item` takes (from the line feed before its start tag
// to its end tag), counted without writing them.
std::size_t RenderedSize(const FeedChannel& channel);
std::size_t RenderedSize(const FeedItem& item);

// Appends `s` escaped as RenderRSS escapes texts, fit for element content and
// for attribute values in either quotes.
void AppendXmlEscaped(std::string& out, std::string_view s);

}  // namespace tf::feed

/*
 * Checks the rendered feed against documents spelled out in full, and the size functions against
 * what the renderer really writes. Each test fills a FeedChannel by hand, passes it through
 * Render, and compares the whole string, so order, indentation and escaping are all pinned at
 * once. The size tests need no literal documents: they take the rendered output as the truth and
 * compare lengths, by channel and by item. Changing the output format therefore means editing the
 * expected strings here, while the size checks follow the renderer by themselves.
 */
#include "feed/rss.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tf::feed {
namespace {

// Time is built here from nanoseconds since the epoch and a zone offset in seconds, so Unix
// seconds are multiplied by this first.
constexpr std::int64_t kSecond = 1'000'000'000;
// 2024-03-05 07:08:09 UTC.
constexpr std::int64_t kMarch5 = 1'709'622'489;

// A failed render is recorded without stopping the test. The empty string returned then makes the
// caller's comparison fail too, instead of reading a value that is not there.
std::string Render(const FeedChannel& channel) {
  Result<std::string> doc = RenderRSS(channel);
  EXPECT_TRUE(doc.has_value()) << doc.error().message;
  return doc.value_or("");
}

TEST(RenderRSSTest, ChannelWithItems) {
  FeedChannel channel;
  channel.Title = "Tom & Jerry's <feed>";
  channel.Link = "";
  channel.Description = "tab\tLF\nCR\r quote\" end";
  channel.AuthorName = "Feed Bot";
  channel.AuthorEmail = "bot@example.com";
  // The fraction of a second is not printed.
  channel.Created = Time{kMarch5 * kSecond + 123'456'789, 0};

  FeedItem bytes;
  // The literal is split after \xff because a hex escape takes every hex digit that follows, and
  // the "b" of "byte" is one. U+FFFE, U+FFFF and the control characters are each replaced by one
  // U+FFFD, while a genuine U+FFFD, the emoji and 0x7F pass through. The sequence cut short at the
  // end yields two replacements, one for each of its two bytes.
  bytes.Title =
      "bad\xff"
      "byte ctl\x01 bs\x08 ff\xef\xbf\xbe fff\xef\xbf\xbf "
      "ok:\xc3\xa9 \xef\xbf\xbd \xf0\x9f\x98\x80 del\x7f cut\xe2\x82";
  bytes.Link = "https://desk.example.com/supporttickets.php?action=view&id=7";
  bytes.Description =
      "Name: Ann<br >Author: ann@example.com<br ><hr >Message:<br >"
      "<b>hi</b> & bye<hr >";
  // The same wall-clock time one hour east of UTC.
  bytes.Created = Time{(kMarch5 - 3600) * kSecond, 3600};

  // Created stays unset, so the expected item ends after its description with no pubDate line. The
  // line feed in the description must come out as a character reference, not as a raw break.
  FeedItem undated;
  undated.Title = "[Open] High -- Printer";
  undated.Link = "https://desk.example.com/supporttickets.php?action=view&id=8";
  undated.Description = "Failed to fetch ticket details.\nError: boom";

  FeedItem west;  // empty texts, dated five hours west of UTC
  // The instant is 12:08:09 UTC, and five hours west of it the clock reads 07:08:09. All three
  // dates of this document thus print the same time and differ only in the offset, which shows
  // that the zone carried by the time is used.
  west.Created = Time{(kMarch5 + 5 * 3600) * kSecond, -5 * 3600};

  channel.Items = {bytes, undated, west};

  // Each line feed stands at the start of the line it opens, so the literal shows that nothing
  // separates the XML declaration from the root tag and that nothing follows the last end tag.
  const std::string want =
      R"(<?xml version="1.0" encoding="UTF-8"?>)"
      R"(<rss version="2.0" xmlns:content="http://purl.org/rss/1.0/modules/content/">)"
      "\n  <channel>"
      "\n    <title>Tom &amp; Jerry&#39;s &lt;feed&gt;</title>"
      "\n    <link></link>"
      "\n    <description>tab&#x9;LF&#xA;CR&#xD; quote&#34; end</description>"
      "\n    <managingEditor>bot@example.com (Feed Bot)</managingEditor>"
      "\n    <pubDate>Tue, 05 Mar 2024 07:08:09 +0000</pubDate>"
      "\n    <item>"
      "\n      <title>bad\xef\xbf\xbd"
      "byte ctl\xef\xbf\xbd bs\xef\xbf\xbd "
      "ff\xef\xbf\xbd fff\xef\xbf\xbd ok:\xc3\xa9 \xef\xbf\xbd "
      "\xf0\x9f\x98\x80 del\x7f cut\xef\xbf\xbd\xef\xbf\xbd</title>"
      "\n      "
      "<link>https://desk.example.com/supporttickets.php?action=view&amp;id=7</"
      "link>"
      "\n      <description>Name: Ann&lt;br &gt;Author: ann@example.com&lt;br "
      "&gt;&lt;hr &gt;Message:&lt;br &gt;&lt;b&gt;hi&lt;/b&gt; &amp; "
      "bye&lt;hr &gt;</description>"
      "\n      <pubDate>Tue, 05 Mar 2024 07:08:09 +0100</pubDate>"
      "\n    </item>"
      "\n    <item>"
      "\n      <title>[Open] High -- Printer</title>"
      "\n      "
      "<link>https://desk.example.com/supporttickets.php?action=view&amp;id=8</"
      "link>"
      "\n      <description>Failed to fetch ticket details.&#xA;Error: "
      "boom</description>"
      "\n    </item>"
      "\n    <item>"
      "\n      <title></title>"
      "\n      <link></link>"
      "\n      <description></description>"
      "\n      <pubDate>Tue, 05 Mar 2024 07:08:09 -0500</pubDate>"
      "\n    </item>"
      "\n  </channel>"
      "\n</rss>";
  EXPECT_EQ(Render(channel), want);
}

TEST(RenderRSSTest, ChannelWithoutItems) {
  struct Case {
    const char* name;
    std::string author_name;
    std::string author_email;
    std::optional<Time> created;
    std::string
        want_editor_and_date;  // the lines between description and </channel>
  };
  // The editor line disappears only when name and e-mail are both empty. With a name alone the
  // e-mail's place stays empty, which leaves a blank before "(Bot)". The second case uses the same
  // instant as the first with an offset of 3600, so its clock reads 08:08:09 instead of 07:08:09.
  const Case cases[] = {
      {"name and e-mail", "ticketfeed", "ticketfeed@localhost",
       Time{kMarch5 * kSecond, 0},
       "\n    <managingEditor>ticketfeed@localhost "
       "(ticketfeed)</managingEditor>"
       "\n    <pubDate>Tue, 05 Mar 2024 07:08:09 +0000</pubDate>"},
      {"e-mail alone", "", "a&b@example.com", Time{kMarch5 * kSecond, 3600},
       "\n    <managingEditor>a&amp;b@example.com</managingEditor>"
       "\n    <pubDate>Tue, 05 Mar 2024 08:08:09 +0100</pubDate>"},
      {"name alone", "Bot", "", std::nullopt,
       "\n    <managingEditor> (Bot)</managingEditor>"},
      {"no author, no date", "", "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedChannel channel;
    channel.Title = "Active tickets for main";
    channel.Link = "https://desk.example.com/";
    channel.Description = "All active tickets in main currently";
    channel.AuthorName = c.author_name;
    channel.AuthorEmail = c.author_email;
    channel.Created = c.created;
    const std::string want =
        R"(<?xml version="1.0" encoding="UTF-8"?>)"
        R"(<rss version="2.0" xmlns:content="http://purl.org/rss/1.0/modules/content/">)"
        "\n  <channel>"
        "\n    <title>Active tickets for main</title>"
        "\n    <link>https://desk.example.com/</link>"
        "\n    <description>All active tickets in main "
        "currently</description>" +
        c.want_editor_and_date +
        "\n  </channel>"
        "\n</rss>";
    EXPECT_EQ(Render(channel), want);
  }
}

// The sizes counted without writing are those of the bytes written, for
// every kind of text the writer escapes or replaces.
// A guid goes after the item's date, not a permalink, escaped as texts are,
// and counts in the sizes.
TEST(RenderRSSTest, ItemGuid) {
  FeedChannel channel;
  channel.Title = "t";
  FeedItem item;
  item.Title = "a";
  item.Created = Time{kMarch5 * kSecond, 0};
  item.Guid = "ab<&>";
  // The second item has no guid, so it must add no guid element of its own.
  channel.Items = {item, FeedItem{}};
  const std::string doc = Render(channel);
  EXPECT_NE(
      doc.find("<pubDate>Tue, 05 Mar 2024 07:08:09 +0000</pubDate>\n"
               "      <guid isPermaLink=\"false\">ab&lt;&amp;&gt;</guid>\n"
               "    </item>"),
      std::string::npos)
      << doc;
  // The first and the last match being at the same place means there is a single one; the check
  // above has already shown that there is one.
  EXPECT_EQ(doc.find("<guid"), doc.rfind("<guid")) << "one item has one";
  EXPECT_EQ(RenderedSize(channel), doc.size());
  FeedChannel bare = channel;
  bare.Items.clear();
  // Removing the items leaves the channel's own text unchanged, so the difference in length is
  // exactly what the two items take.
  EXPECT_EQ(RenderedSize(item) + RenderedSize(FeedItem{}),
            doc.size() - Render(bare).size());
}

TEST(RenderedSizeTest, IsTheSizeWritten) {
  FeedItem escaped;
  escaped.Title = "<b>\"quoted\" & 'single'</b>\t\r\n";
  escaped.Link = "https://desk.example.com/x?a=1&b=2";
  // This text already looks escaped. Its ampersands must be escaped again, and counted so, or a
  // reader would decode it to something else.
  escaped.Description = "&lt;br &gt;&#34;";
  escaped.Created = Time{kMarch5 * kSecond, 3600};
  FeedItem replaced;  // bad bytes, characters XML cannot hold, a cut one
  replaced.Title = "bad\xff ctl\x01 ff\xef\xbf\xbe cut\xe2\x82";
  replaced.Description = "ok:\xc3\xa9 \xf0\x9f\x98\x80";
  const FeedItem empty;

  FeedChannel channel;
  channel.Title = "Tom & Jerry's <feed>";
  channel.Link = "https://desk.example.com/?a&b";
  channel.AuthorName = "Bot";
  channel.AuthorEmail = "a&b@example.com";
  channel.Created = Time{kMarch5 * kSecond, 0};
  // Measured while the channel has no items, this is the fixed part that the item sizes are added
  // to below.
  const std::size_t head_and_tail = RenderedSize(channel);
  EXPECT_EQ(head_and_tail, Render(channel).size());

  channel.Items = {escaped, replaced, empty};
  EXPECT_EQ(RenderedSize(channel), Render(channel).size());
  std::size_t items = 0;
  for (const FeedItem& item : channel.Items) {
    SCOPED_TRACE(item.Title);
    // The copy keeps the channel's texts and date, so only the one item separates its length from
    // head_and_tail.
    FeedChannel alone = channel;
    alone.Items = {item};
    EXPECT_EQ(RenderedSize(item), Render(alone).size() - head_and_tail);
    items += RenderedSize(item);
  }
  // An item's size does not depend on its neighbours or its position, so the sum over the items
  // must match the full document.
  EXPECT_EQ(head_and_tail + items, Render(channel).size());
}

}  // namespace
}  // namespace tf::feed

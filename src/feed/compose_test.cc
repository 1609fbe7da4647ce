#include "feed/compose.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tf::feed {
namespace {

whmcs::GetTicketReply Reply(std::string name, std::string email,
                            std::string message) {
  whmcs::GetTicketReply r;
  r.Name = std::move(name);
  r.Email = std::move(email);
  r.Message = std::move(message);
  return r;
}

TEST(EscapeHtmlTextTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text, no change", "plain text, no change"},
      {"<script>alert(\"x\")</script>",
       "&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt;"},
      {"it's", "it&#39;s"},
      {"a & b", "a &amp; b"},
      {"Tom&Jerry", "Tom&amp;Jerry"},
      // Text that is escaped already stays as it is.
      {"&lt;b&gt; &amp; &quot;", "&lt;b&gt; &amp; &quot;"},
      {"&#34;&#39;&#x3C;&#X3c;&#xaF;", "&#34;&#39;&#x3C;&#X3c;&#xaF;"},
      {"&h2o; &nbsp;", "&h2o; &nbsp;"},
      // Not complete references.
      {"&", "&amp;"},
      {"&amp", "&amp;amp"},
      {"&;", "&amp;;"},
      {"&#;", "&amp;#;"},
      {"&#x;", "&amp;#x;"},
      {"&#12a;", "&amp;#12a;"},
      {"&#xG1;", "&amp;#xG1;"},
      {"&2x;", "&amp;2x;"},
      {"&a-b;", "&amp;a-b;"},
      {"& lt;", "&amp; lt;"},
      {"&&lt;", "&amp;&lt;"},
      // Everything else passes through, bytes and line breaks included.
      {"line\nbreak\r\ttab \xc3\xa9 \xff", "line\nbreak\r\ttab \xc3\xa9 \xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeHtmlText(c.in), c.want);
  }
}

TEST(ChainRepliesTest, Table) {
  struct Case {
    const char* name;
    std::vector<whmcs::GetTicketReply> replies;
    std::string want;
  };
  const Case cases[] = {
      {"no replies", {}, ""},
      {"one reply",
       {Reply("Ann", "ann@example.com", "Hello")},
       "Name: Ann<br >Author: ann@example.com<br ><hr >Message:<br >Hello<hr "
       ">"},
      {"two replies joined in order",
       {Reply("Ann", "ann@example.com", "First"),
        Reply("Bob", "bob@example.com", "Second")},
       "Name: Ann<br >Author: ann@example.com<br ><hr >Message:<br >First<hr >"
       "Name: Bob<br >Author: bob@example.com<br ><hr >Message:<br >Second<hr "
       ">"},
      {"markup escaped, line feeds kept",
       {Reply("<i>Eve</i>", "\"eve\"@example.com",
              "<img src=x onerror='x'>\nline two & more")},
       "Name: &lt;i&gt;Eve&lt;/i&gt;<br >Author: &#34;eve&#34;@example.com<br >"
       "<hr >Message:<br >&lt;img src=x onerror=&#39;x&#39;&gt;\nline two "
       "&amp; more<hr >"},
      {"escaped entities kept",
       {Reply("O&#39;Neil", "", "a &lt;b&gt; &amp; c &copy;")},
       "Name: O&#39;Neil<br >Author: <br ><hr >Message:<br >a &lt;b&gt; &amp; "
       "c &copy;<hr >"},
      {"empty fields",
       {Reply("", "", "")},
       "Name: <br >Author: <br ><hr >Message:<br ><hr >"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChainReplies(c.replies), c.want);
  }
}

TEST(ParseTicketDateTest, Table) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  struct Case {
    const char* in;
    std::optional<Time> want;
  };
  const Case cases[] = {
      {"2024-03-05 07:08:09", InUtc(1'709'622'489 * kSecond)},
      {"1970-01-01 00:00:00", InUtc(0)},
      {"1969-12-31 23:59:59", InUtc(-1 * kSecond)},
      {"2024-02-29 23:59:59", InUtc(1'709'251'199 * kSecond)},
      {"2000-02-29 00:00:00", InUtc(951'782'400 * kSecond)},
      {"2023-12-31 23:59:59", InUtc(1'704'067'199 * kSecond)},
      // The span of Time: 1677-09-21 00:12:43.145224192 to
      // 2262-04-11 23:47:16.854775807.
      {"1677-09-21 00:12:43.145224192", InUtc(INT64_MIN)},
      {"1677-09-21 00:12:44", InUtc(-9'223'372'036 * kSecond)},
      {"2262-04-11 23:47:16.854775807", InUtc(INT64_MAX)},
      // Fractions of a second.
      {"2024-03-05 07:08:09.5", InUtc(1'709'622'489 * kSecond + 500'000'000)},
      {"2024-03-05 07:08:09,000001", InUtc(1'709'622'489 * kSecond + 1'000)},
      {"2024-03-05 07:08:09.123456789",
       InUtc(1'709'622'489 * kSecond + 123'456'789)},
      {"2024-03-05 07:08:09.1234567899",
       InUtc(1'709'622'489 * kSecond + 123'456'789)},
      // Not this form.
      {"", std::nullopt},
      {"2024-03-05", std::nullopt},
      {"2024-03-05 07:08", std::nullopt},
      {"2024-03-05T07:08:09", std::nullopt},
      {"2024-03-05 07:08:09Z", std::nullopt},
      {"2024-03-05 07:08:09 ", std::nullopt},
      {"2024-03-05 07:08:09+01:00", std::nullopt},
      {" 2024-03-05 07:08:09", std::nullopt},
      {"2024-03-05  07:08:09", std::nullopt},
      {"2024/03/05 07:08:09", std::nullopt},
      {"2024-3-05 07:08:09", std::nullopt},
      {"2024-03-5 07:08:09", std::nullopt},
      {"2024-03-05 7:08:09", std::nullopt},
      {"24-03-05 07:08:09", std::nullopt},
      {"+024-03-05 07:08:09", std::nullopt},
      {"2024-03-05 07:08:09.", std::nullopt},
      {"2024-03-05 07:08:09.x", std::nullopt},
      {"2024-03-05 07:08:09.5s", std::nullopt},
      {"2024-03-05 07:08:09:10", std::nullopt},
      // Outside the span of Time.
      {"1677-09-21 00:12:43.145224191", std::nullopt},
      {"1677-09-21 00:12:43", std::nullopt},
      {"2262-04-11 23:47:16.854775808", std::nullopt},
      {"2262-04-11 23:47:17", std::nullopt},
      {"0001-01-01 00:00:00", std::nullopt},
      {"9999-12-31 23:59:59", std::nullopt},
      // Fields out of range.
      {"2024-13-01 00:00:00", std::nullopt},
      {"2024-00-10 00:00:00", std::nullopt},
      {"2024-03-00 00:00:00", std::nullopt},
      {"2024-03-32 00:00:00", std::nullopt},
      {"2024-04-31 00:00:00", std::nullopt},
      {"2024-02-30 00:00:00", std::nullopt},
      {"2023-02-29 00:00:00", std::nullopt},
      {"1900-02-29 00:00:00", std::nullopt},
      {"2024-03-05 24:00:00", std::nullopt},
      {"2024-03-05 23:60:00", std::nullopt},
      {"2024-03-05 23:59:60", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::optional<Time> got = ParseTicketDate(c.in);
    EXPECT_EQ(got.has_value(), c.want.has_value());
    if (got && c.want) {
      EXPECT_EQ(got->unix_nanos, c.want->unix_nanos);
      EXPECT_EQ(got->offset_seconds, 0);
    }
  }
}

// The text of a feed is bounded: replies that would pass the bound are left
// out of their item (later items that fit keep theirs), and a feed whose
// titles alone pass it is refused.
TEST(TicketsToRSSTest, TextPastTheBound) {
  auto ticket = [](std::int64_t id, std::string subject) {
    whmcs::GetTicketsTicket t;
    t.Id = id;
    t.Subject = std::move(subject);
    return t;
  };
  auto details = [](std::string message) {
    whmcs::GetTicketResponse d;
    d.Replies.Reply = std::vector{Reply("A", "a@example.com", message)};
    return Result<whmcs::GetTicketResponse>(std::move(d));
  };
  Server srv;
  srv.Name = "acme";
  srv.Backend = "https://acme.example";
  const std::string big(kMaxFeedText - 1024 * 1024, 'a');
  const std::string note =
      "Replies left out: the items of this feed would hold more than 8388608 "
      "bytes of text.";

  const std::vector tickets = {ticket(1, "one"), ticket(2, "two"),
                               ticket(3, "three")};
  const std::vector replies = {details(big), details(std::string(2 << 20, 'b')),
                               details("small")};
  Result<std::string> doc = TicketsToRSS(tickets, replies, srv, InUtc(0));
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  EXPECT_NE(doc->find(big), std::string::npos);
  EXPECT_EQ(doc->find("bbbb"), std::string::npos);
  EXPECT_NE(doc->find(note), std::string::npos);
  EXPECT_NE(doc->find("small"), std::string::npos);
  std::size_t items = 0;
  for (std::size_t at = doc->find("<item>"); at != std::string::npos;
       at = doc->find("<item>", at + 1)) {
    ++items;
  }
  EXPECT_EQ(items, 3u);

  const std::vector long_titles = {ticket(1, std::string(kMaxFeedText, 't'))};
  const std::vector none = {details("")};
  Result<std::string> refused = TicketsToRSS(long_titles, none, srv, InUtc(0));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "The feed is too large: its items hold more than 8388608 bytes of "
            "text");
}

// The bound is on the document as written: links that repeat a long
// backend count, and so does the XML escaping of the descriptions.
TEST(TicketsToRSSTest, TheBoundIsOnTheWholeDocument) {
  auto ticket = [](std::int64_t id) {
    whmcs::GetTicketsTicket t;
    t.Id = id;
    t.Subject = "s";
    return t;
  };
  auto details = [](std::string message) {
    whmcs::GetTicketResponse d;
    d.Replies.Reply = std::vector{Reply("A", "a@example.com", message)};
    return Result<whmcs::GetTicketResponse>(std::move(d));
  };
  const std::string note =
      "Replies left out: the items of this feed would hold more than 8388608 "
      "bytes of text.";
  const std::string too_large =
      "The feed is too large: its items hold more than 8388608 bytes of text";

  struct Case {
    std::string name;
    std::string backend;
    std::vector<std::string> replies;  // one ticket each
    std::optional<std::string> error;  // else a document
    std::size_t notes = 0;             // in the document
  };
  const Case cases[] = {
      // Repeated in the channel and in three links: four times 2.5 MiB.
      {"a long backend",
       "https://" + std::string(5 << 19, 'h'),
       {"", "", ""},
       too_large},
      {"a long backend, fewer items",
       "https://" + std::string(5 << 19, 'h'),
       {"", ""},
       std::nullopt},
      // 7.5 MiB as HTML, 13.5 MiB once escaped as XML again.
      {"replies that grow when escaped",
       "https://acme.example",
       {std::string(3 << 19, '"'), "small"},
       std::nullopt,
       1},
      {"replies that fit",
       "https://acme.example",
       {std::string(3 << 19, 'a'), "small"},
       std::nullopt,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv;
    srv.Name = "acme";
    srv.Backend = c.backend;
    std::vector<whmcs::GetTicketsTicket> tickets;
    std::vector<Result<whmcs::GetTicketResponse>> replies;
    for (const std::string& reply : c.replies) {
      tickets.push_back(ticket(static_cast<std::int64_t>(tickets.size() + 1)));
      replies.push_back(details(reply));
    }
    Result<std::string> doc = TicketsToRSS(tickets, replies, srv, InUtc(0));
    if (c.error) {
      ASSERT_FALSE(doc.has_value());
      EXPECT_EQ(doc.error().message, *c.error);
      continue;
    }
    ASSERT_TRUE(doc.has_value()) << doc.error().message;
    EXPECT_LE(doc->size(), kMaxFeedText);
    std::size_t notes = 0;
    for (std::size_t at = doc->find(note); at != std::string::npos;
         at = doc->find(note, at + 1)) {
      ++notes;
    }
    EXPECT_EQ(notes, c.notes);
    // Later items that fit keep their replies.
    if (c.replies.back() == "small") {
      EXPECT_NE(doc->find("small"), std::string::npos);
    }
  }
}

// A failed call's text comes from the upstream: it reaches the reader as
// text, escaped as replies are, never as markup.
TEST(TicketsToRSSTest, FailedDetailsAreEscapedAsReplies) {
  whmcs::GetTicketsTicket ticket;
  ticket.Id = 7;
  const std::vector tickets = {ticket};
  const std::vector<Result<whmcs::GetTicketResponse>> details = {
      Fail("Got error from upstream: <img src=x onerror=alert(1)> & \"q\"")};
  Server srv;
  srv.Name = "acme";
  srv.Backend = "https://acme.example";
  Result<std::string> doc = TicketsToRSS(tickets, details, srv, InUtc(0));
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  // HTML-escaped, then escaped as XML by the writer.
  EXPECT_NE(doc->find("<description>Failed to fetch ticket details.&#xA;"
                      "Error: Got error from upstream: &amp;lt;img src=x "
                      "onerror=alert(1)&amp;gt; &amp;amp; "
                      "&amp;#34;q&amp;#34;</description>"),
            std::string::npos)
      << *doc;
}

// Ticket dates are the installation's local times: with its zone they are
// read in that zone and shown with its offset, summer and winter alike.
TEST(TicketsToRSSTest, TicketDatesReadInTheUpstreamsZone) {
  struct Case {
    std::string zone;
    std::string date;
    std::string want;
  } cases[] = {
      {"", "2024-03-05 07:08:09", "Tue, 05 Mar 2024 07:08:09 +0000"},
      {"America/New_York", "2024-03-05 07:08:09",
       "Tue, 05 Mar 2024 07:08:09 -0500"},
      {"America/New_York", "2024-07-01 12:00:00",
       "Mon, 01 Jul 2024 12:00:00 -0400"},
      {"Asia/Kolkata", "2024-03-05 07:08:09",
       "Tue, 05 Mar 2024 07:08:09 +0530"},
      {"UTC", "2024-03-05 07:08:09", "Tue, 05 Mar 2024 07:08:09 +0000"},
      // A zone the system does not know reads as UTC.
      {"Nowhere/City", "2024-03-05 07:08:09",
       "Tue, 05 Mar 2024 07:08:09 +0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone + " " + c.date);
    whmcs::GetTicketsTicket ticket;
    ticket.Id = 7;
    ticket.Date = c.date;
    const std::vector tickets = {ticket};
    const std::vector<Result<whmcs::GetTicketResponse>> details = {
        whmcs::GetTicketResponse{}};
    Server srv;
    srv.Name = "acme";
    srv.Backend = "https://acme.example";
    srv.TimeZone = c.zone;
    Result<std::string> doc = TicketsToRSS(tickets, details, srv, InUtc(0));
    ASSERT_TRUE(doc.has_value()) << doc.error().message;
    EXPECT_NE(doc->find("<pubDate>" + c.want + "</pubDate>"), std::string::npos)
        << *doc;
  }
}

}  // namespace
}  // namespace tf::feed

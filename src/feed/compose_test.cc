/*
 * Pins down the text, guids and RSS documents built from ticket records, mostly through tables
 * whose rows give an input and its exact result. Small builders set just the record fields a check
 * depends on and leave the rest at their defaults. The helper tables cover escaping, reply chains,
 * dates and guids; the document checks look at what those become once the XML writer has escaped
 * them a second time. Documents are checked by searching the string or by editing a simpler
 * document, so no XML is parsed back. No clock is read: every document is dated InUtc(0).
 */
#include "feed/compose.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tf::feed {
namespace {

// Sets only the three fields a chained reply shows. Replyid and Date keep their defaults, which is
// enough where no check depends on which reply is newest.
whmcs::GetTicketReply Reply(std::string name, std::string email,
                            std::string message) {
  whmcs::GetTicketReply r;
  r.Name = std::move(name);
  r.Email = std::move(email);
  r.Message = std::move(message);
  return r;
}

// Keeps name, email and message fixed, so that two replies built here differ in id and date alone,
// the two reply fields a guid is made from.
whmcs::GetTicketReply Dated(std::string id, std::string date) {
  whmcs::GetTicketReply r = Reply("Ann", "ann@example.com", "Hello");
  r.Replyid = std::move(id);
  r.Date = std::move(date);
  return r;
}

// Returns the reply of Dated as the sole reply of successful details, so that a guid can be asked
// for in one expression.
Result<whmcs::GetTicketResponse> Dated2(std::string id, std::string date) {
  whmcs::GetTicketResponse got;
  got.Replies.Reply = {Dated(std::move(id), std::move(date))};
  return got;
}

TEST(EscapeHtmlTextTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // An ampersand stays only when a whole reference follows it, through to the semicolon.
  // References are judged by form, not looked up: &h2o; passes because digits may follow the first
  // letter, while &2x; starts with a digit and is escaped. In &&lt; the first ampersand is
  // followed by another one, so it alone is escaped and the reference after it survives.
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
  // The trace names the row; without it a failure inside the loop would not tell which input
  // caused it.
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
  // The separators are part of the result, down to the space inside the br and hr tags, so each
  // expected string is spelled out in full. An empty field still leaves its label, as in "Author:
  // <br >"; only an empty list gives an empty string.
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
    // Called without the second argument, so a line feed in a message has to stay a line feed.
    EXPECT_EQ(ChainReplies(c.replies), c.want);
  }
}

TEST(ParseTicketDateTest, Table) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  struct Case {
    const char* in;
    std::optional<Time> want;
  };
  // 2024-03-05 is 19787 days after 1970-01-01, or 1709596800 s; 07:08:09 adds 25689 s, which gives
  // the 1709622489 used below. At the lower end of the span the whole second 00:12:43 lies below
  // INT64_MIN, yet 145224192 ns later is exactly INT64_MIN, so the range can only be judged with
  // the fraction added. Digits past the ninth are cut, not rounded: .1234567899 gives 123456789
  // ns.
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
    // The check above does not stop the test, so the values are read only when both sides hold
    // one; otherwise a failing row would dereference an empty optional.
    if (got && c.want) {
      EXPECT_EQ(got->unix_nanos, c.want->unix_nanos);
      // The text carries no zone, so the result stands at offset 0. Reading a date in a server's
      // zone is left to the document functions.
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
    // Returning a Result, not a bare response, lets the vectors below deduce the element type that
    // TicketsToRSS takes.
    return Result<whmcs::GetTicketResponse>(std::move(d));
  };
  Server srv;
  srv.Name = "acme";
  srv.Backend = "https://acme.example";
  // 8388608 less 1048576 is 7340032 bytes, of a letter that neither escaping makes longer.
  const std::string big(kMaxFeedText - 1024 * 1024, 'a');
  const std::string note =
      "Replies left out: the items of this feed would hold more than 8388608 "
      "bytes of text.";

  const std::vector tickets = {ticket(1, "one"), ticket(2, "two"),
                               ticket(3, "three")};
  // The second reply is 2 << 20, or 2097152, bytes. On top of the first one's 7340032 that makes
  // 9437184, over the bound of 8388608, so it must give way to the note. The third comes later but
  // still fits in what is left.
  const std::vector replies = {details(big), details(std::string(2 << 20, 'b')),
                               details("small")};
  Result<std::string> doc = TicketsToRSS(tickets, replies, srv, InUtc(0));
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  EXPECT_NE(doc->find(big), std::string::npos);
  // Four letters are searched for because a single b also stands in the note itself, in "bytes".
  EXPECT_EQ(doc->find("bbbb"), std::string::npos);
  EXPECT_NE(doc->find(note), std::string::npos);
  EXPECT_NE(doc->find("small"), std::string::npos);
  // Losing its replies must not cost a ticket its item, so the opening tags are counted. Each
  // search starts one past the last hit, or it would find the same tag forever.
  std::size_t items = 0;
  for (std::size_t at = doc->find("<item>"); at != std::string::npos;
       at = doc->find("<item>", at + 1)) {
    ++items;
  }
  EXPECT_EQ(items, 3u);

  // The subject alone is as long as the bound, so with any markup around it the document is too
  // large. There is no reply text to drop that would make room, which is why this ends in an error
  // and not in a note.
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
  // 5 << 19 is 2621440 bytes, or 2.5 MiB. Three tickets write the backend four times, 10 MiB; two
  // write it three times, 7.5 MiB, and the document fits. 3 << 19 is 1572864 bytes, or 1.5 MiB. As
  // quotes, each byte becomes the five of &#34; and then the nine of &amp;#34;, while the letter a
  // stays one byte through both escapings.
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
      // Ids run from 1 in the order of the replies. Both vectors grow together because
      // TicketsToRSS requires as many details as tickets.
      tickets.push_back(ticket(static_cast<std::int64_t>(tickets.size() + 1)));
      replies.push_back(details(reply));
    }
    Result<std::string> doc = TicketsToRSS(tickets, replies, srv, InUtc(0));
    // A row that expects an error ends here, as a refused feed has no document to measure.
    if (c.error) {
      ASSERT_FALSE(doc.has_value());
      EXPECT_EQ(doc.error().message, *c.error);
      continue;
    }
    ASSERT_TRUE(doc.has_value()) << doc.error().message;
    // The finished string is measured, with its markup and escapes. A tally of the raw replies
    // would come to only 1.5 MiB for the row of quotes and would miss its growth.
    EXPECT_LE(doc->size(), kMaxFeedText);
    std::size_t notes = 0;
    for (std::size_t at = doc->find(note); at != std::string::npos;
         at = doc->find(note, at + 1)) {
      ++notes;
    }
    // The exact count shows that only the reply that grew too large was replaced, not the small
    // one after it.
    EXPECT_EQ(notes, c.notes);
    // Later items that fit keep their replies.
    if (c.replies.back() == "small") {
      EXPECT_NE(doc->find("small"), std::string::npos);
    }
  }
}

// The new-reply document's messages keep their lines apart; the told one's
// keep their line feeds as they are (above).
TEST(ChainRepliesTest, LineBreaksTable) {
  struct Case {
    const char* name;
    std::string message;
    std::string want;  // the message as chained
  };
  // A CR goes only together with the LF right after it: in CR CR LF the first CR stays and the
  // other two bytes become one break. Escaping has to come before the breaks are put in, since a
  // break inserted earlier would itself turn into &lt;br&gt; and show as text.
  const Case cases[] = {
      {"no line feed", "Hello", "Hello"},
      {"LF", "one\ntwo", "one<br>two"},
      {"CRLF", "one\r\ntwo", "one<br>two"},
      {"a lone CR stays", "one\rtwo", "one\rtwo"},
      {"CR before CRLF", "one\r\r\ntwo", "one\r<br>two"},
      {"several, at both ends", "\nA\n\r\nB\r\n", "<br>A<br><br>B<br>"},
      {"escaped first", "<b>\n</b>", "&lt;b&gt;<br>&lt;/b&gt;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The line feed in the name is there on purpose: the option reaches only the Message, so the
    // name must come back unchanged.
    const std::vector replies = {Reply("N\nM", "e", c.message)};
    EXPECT_EQ(
        ChainReplies(replies, true),
        "Name: N\nM<br >Author: e<br ><hr >Message:<br >" + c.want + "<hr >");
  }
}

// A guid keeps while nothing is added to the ticket, and changes when a
// reply is, or when anything else that tells tickets apart differs.
TEST(NewReplyGuidTest, Table) {
  // The newest reply of the base is 31, at 09:15:00, and Lastreply holds that same date. So when
  // the details fail the date does not change, and the guid must differ all the same.
  whmcs::GetTicketsTicket ticket;
  ticket.Id = 7;
  ticket.Lastreply = "2024-03-05 09:15:00";
  whmcs::GetTicketResponse two;
  two.Replies.Reply = {Dated("0", "2024-03-05 07:08:09"),
                       Dated("31", "2024-03-05 09:15:00")};
  const Result<whmcs::GetTicketResponse> base = two;
  const std::optional<std::string> want = NewReplyGuid("acme", ticket, base);
  ASSERT_TRUE(want.has_value());
  // SHA-256 gives 32 bytes, each written as two hex digits, hence 64 characters.
  ASSERT_EQ(want->size(), 64u);
  EXPECT_EQ(want->find_first_not_of("0123456789abcdef"), std::string::npos);

  // Puts reply 31 first in the list while its date remains the latest. A guid taken from the last
  // position instead of the latest date would change here.
  whmcs::GetTicketResponse newest_first = two;
  std::swap((*newest_first.Replies.Reply)[0], (*newest_first.Replies.Reply)[1]);
  whmcs::GetTicketResponse other_text = two;
  (*other_text.Replies.Reply)[1].Message = "edited";
  whmcs::GetTicketResponse three = two;
  three.Replies.Reply->push_back(Dated("32", "2024-03-06 10:00:00"));
  // Replies 31 and 32 share their date to the second. The one listed last wins the tie, so only
  // the id that goes into the guid moves, from 31 to 32.
  whmcs::GetTicketResponse same_second = two;
  same_second.Replies.Reply->push_back(Dated("32", "2024-03-05 09:15:00"));
  // A list that is present but empty. It leaves no reply to take, just as failed details do, and
  // both fall back to Lastreply.
  whmcs::GetTicketResponse none;
  none.Replies.Reply = std::vector<whmcs::GetTicketReply>{};
  whmcs::GetTicketsTicket other_id = ticket;
  other_id.Id = 8;
  // Only the list row moves on. While the details hold a reply, Lastreply stays out of the guid,
  // so this must match the base; with failed details the same change must show.
  whmcs::GetTicketsTicket later = ticket;
  later.Lastreply = "2024-03-06 10:00:00";
  const Result<whmcs::GetTicketResponse> failed = Fail("down");

  struct Case {
    const char* name;
    std::string server;
    whmcs::GetTicketsTicket ticket;
    Result<whmcs::GetTicketResponse> details;
    bool same;  // as `want`
  };
  const Case cases[] = {
      {"made again", "acme", ticket, base, true},
      {"replies newest first", "acme", ticket, newest_first, true},
      {"a reply's text edited", "acme", ticket, other_text, true},
      {"list row changed, details not", "acme", later, base, true},
      {"a new reply", "acme", ticket, three, false},
      {"a new reply in the same second", "acme", ticket, same_second, false},
      {"another upstream", "acme2", ticket, base, false},
      {"another ticket", "acme", other_id, base, false},
      {"details failed", "acme", ticket, failed, false},
      {"no replies", "acme", ticket, none, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> got =
        NewReplyGuid(c.server, c.ticket, c.details);
    ASSERT_TRUE(got.has_value());
    // Comparing the equality with the flag lets one table hold rows that must match and rows that
    // must not.
    EXPECT_EQ(*got == *want, c.same) << *got;
  }

  // Without details the list's Lastreply stands for the newest reply.
  EXPECT_EQ(NewReplyGuid("acme", ticket, failed),
            NewReplyGuid("acme", ticket, none));
  EXPECT_NE(NewReplyGuid("acme", ticket, failed),
            NewReplyGuid("acme", later, failed));
  // Fields are length-prefixed: moving a character across a boundary is
  // another guid.
  whmcs::GetTicketsTicket id12 = ticket;
  id12.Id = 12;
  whmcs::GetTicketsTicket id2 = ticket;
  id2.Id = 2;
  // Simply joined, "a" with 12 and "a1" with 2 both read a12; the length in front of each field
  // keeps them apart.
  EXPECT_NE(NewReplyGuid("a", id12, failed), NewReplyGuid("a1", id2, failed));
  // The same holds within the reply: id "1" with date "2" and an empty id with date "12" would
  // both join to 12.
  EXPECT_NE(NewReplyGuid("acme", ticket, Dated2("1", "2")),
            NewReplyGuid("acme", ticket, Dated2("", "12")));
}

// The new-reply document is the told one plus a guid per item and line
// breaks in the messages; the told one is left as it was.
TEST(TicketsToNewRepliesRSSTest, IsTheToldDocumentWithGuidsAndBreaks) {
  whmcs::GetTicketsTicket a;
  a.Id = 7;
  a.Date = "2024-03-05 07:08:09";
  a.Status = "Awaiting Reply";
  a.Lastreply = "2024-03-05 09:15:00";
  // A copy, dates included, so the same pubDate line stands in both items. The loop that inserts
  // the guids relies on this.
  whmcs::GetTicketsTicket b = a;
  b.Id = 9;
  const std::vector tickets = {a, b};
  whmcs::GetTicketResponse got;
  got.Replies.Reply = {Reply("Ann", "ann@example.com", "one\ntwo")};
  // One ticket has a message to break into lines, and the other has failed details, which must get
  // a guid just the same.
  const std::vector<Result<whmcs::GetTicketResponse>> details = {got,
                                                                 Fail("down")};
  Server srv;
  srv.Name = "acme";
  srv.Backend = "https://acme.example";
  const Result<std::string> told =
      TicketsToRSS(tickets, details, srv, InUtc(0));
  const Result<std::string> variant =
      TicketsToNewRepliesRSS(tickets, details, srv, InUtc(0));
  ASSERT_TRUE(told.has_value()) << told.error().message;
  ASSERT_TRUE(variant.has_value()) << variant.error().message;
  EXPECT_EQ(told->find("<guid"), std::string::npos);
  // The writer puts a line feed into the XML as &#xA;, so this shows that the message still holds
  // its line feed and no break.
  EXPECT_NE(told->find("Message:&lt;br &gt;one&#xA;two&lt;hr &gt;"),
            std::string::npos)
      << *told;

  // The expected document is made by editing the told one, so a difference anywhere else in the
  // two fails the final comparison.
  std::string expected = *told;
  // Changes the first match only. A failed assertion in here leaves the lambda and not the test.
  const auto replace = [&expected](std::string_view from, std::string to) {
    const std::size_t at = expected.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    expected.replace(at, from.size(), to);
  };
  replace("one&#xA;two", "one&lt;br&gt;two");
  for (std::size_t i = 0; i < tickets.size(); ++i) {
    const std::optional<std::string> guid =
        NewReplyGuid("acme", tickets[i], details[i]);
    ASSERT_TRUE(guid.has_value());
    const std::string date =
        "<pubDate>Tue, 05 Mar 2024 07:08:09 +0000</pubDate>";
    // The date has to stand directly before the closing tag. Once a guid has been put between them
    // that item no longer matches, so the next round finds the next item and the guids land in
    // ticket order.
    const std::size_t at = expected.find(date + "\n    </item>");
    ASSERT_NE(at, std::string::npos);
    expected.insert(at + date.size(),
                    "\n      <guid isPermaLink=\"false\">" + *guid + "</guid>");
  }
  EXPECT_EQ(*variant, expected);
}

// A failed call's text comes from the upstream: it reaches the reader as
// text, escaped as replies are, never as markup.
TEST(TicketsToRSSTest, FailedDetailsAreEscapedAsReplies) {
  whmcs::GetTicketsTicket ticket;
  ticket.Id = 7;
  const std::vector tickets = {ticket};
  // Traced through both escapings, < becomes &lt; and then &amp;lt;, and the quote becomes &#34;
  // and then &amp;#34;. The parentheses and the equals sign pass through both.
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
  // The clock reading in `want` is the one in `date`: the zone says how the date is read and does
  // not shift it. New York stands at -0500 on 5 March 2024 and at -0400 on 1 July, in daylight
  // time, so one fixed offset per zone would fail.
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
    // Successful details without replies are enough, because the item's date comes from the list
    // row.
    const std::vector<Result<whmcs::GetTicketResponse>> details = {
        whmcs::GetTicketResponse{}};
    Server srv;
    srv.Name = "acme";
    srv.Backend = "https://acme.example";
    srv.TimeZone = c.zone;
    Result<std::string> doc = TicketsToRSS(tickets, details, srv, InUtc(0));
    ASSERT_TRUE(doc.has_value()) << doc.error().message;
    // The document itself is dated InUtc(0), in 1970, so a match here can only be the date of the
    // item.
    EXPECT_NE(doc->find("<pubDate>" + c.want + "</pubDate>"), std::string::npos)
        << *doc;
  }
}

}  // namespace
}  // namespace tf::feed

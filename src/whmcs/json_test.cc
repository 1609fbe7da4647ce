/*
 * Checks the JSON reader and writer of the answer records against each other and against fixed
 * texts. Small builders make the expected records, and two adapters, Decode and Encode, turn
 * success or failure into plain strings so that the table-driven cases can compare them directly.
 * The reading tests look at both the error text and the record left behind, since a refused value
 * does not stop the rest from being read while a malformed document changes nothing. The writing
 * tests fix the exact stored bytes, and the last group feeds the output of one side to the other.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "util/json_string.h"
#include "whmcs/json_tokens.h"
#include "whmcs/records.h"

namespace tf::whmcs {

// Failure messages show records in their stored form.
template <class R>
void PrintRecord(const R& r, std::ostream* os) {
  // Encoding can itself fail, for example when the notes hold an infinity, so the printer falls
  // back to a marked text instead of reading a result that is not there.
  const Result<std::string> text = EncodeJson(r);
  *os << (text ? *text : "<unencodable: " + text.error().message + ">");
}
// GoogleTest finds PrintTo by argument-dependent lookup in the namespace of the record type. These
// overloads therefore have to stay outside the unnamed namespace below, which that lookup does not
// search; moved there, failures would no longer show the JSON form.
void PrintTo(const GetTicketsResponse& r, std::ostream* os) {
  PrintRecord(r, os);
}
void PrintTo(const GetTicketResponse& r, std::ostream* os) {
  PrintRecord(r, os);
}

namespace {

// ---------------------------------------------------------------- helpers

template <class R>
std::pair<R, std::string> Decode(std::string_view doc) {
  // Starts from a fresh record and hands it back even when decoding failed, because many cases
  // check what was kept alongside an error. An empty second member means success.
  R record;
  const Status st = DecodeJson(doc, record);
  return {std::move(record), st ? "" : st.error().message};
}

// Folds a failure into the returned text, so one string comparison covers both outcomes; "<error:
// ...>" cannot be mistaken for a stored record, which begins with a brace.
template <class R>
std::string Encode(const R& record) {
  const Result<std::string> text = EncodeJson(record);
  return text ? *text : "<error: " + text.error().message + ">";
}

// Takes a double so that integer arguments such as Num(1) become the number alternative of the
// value; the decoder too stores each number of the notes as a double.
JsonValue Num(double d) { return JsonValue{d}; }
JsonValue Str(std::string s) { return JsonValue{std::move(s)}; }
JsonValue Bool(bool b) { return JsonValue{b}; }
JsonValue Null() { return JsonValue{}; }
JsonValue Arr(std::vector<JsonValue> elements) {
  return JsonValue{JsonValue::Array(std::move(elements))};
}
// The members land in a sorted map, so the order in which a test lists them does not matter. For a
// repeated key the later one wins, as it does in the decoder.
JsonValue Obj(std::vector<std::pair<std::string, JsonValue>> members) {
  JsonValue::Object object;
  for (auto& [k, v] : members) object.insert_or_assign(k, std::move(v));
  return JsonValue{std::move(object)};
}

// The defaults leave everything but the id as a new ticket has it, which is what the decoder
// yields for an object such as {"id":1}.
GetTicketsTicket Ticket(std::int64_t id, std::string tid = "") {
  GetTicketsTicket t;
  t.Id = id;
  t.Tid = std::move(tid);
  return t;
}

// Leaving out the list makes it absent, which is written as null, whereas passing {{}} makes it
// present and empty, written as []. The two compare unequal, and many cases depend on that
// difference.
GetTicketsResponse Tickets(
    std::string result,
    std::optional<std::vector<GetTicketsTicket>> list = std::nullopt) {
  GetTicketsResponse r;
  r.Result = std::move(result);
  r.Tickets.Ticket = std::move(list);
  return r;
}

// The reply id is text, not an integer, because the record keeps the number as it was written: 1e3
// stays "1e3". An empty text stands for no id and is written as 0.
GetTicketReply Reply(std::string replyid, std::int64_t userid = 0,
                     std::string name = "") {
  GetTicketReply r;
  r.Replyid = std::move(replyid);
  r.Userid = userid;
  r.Name = std::move(name);
  return r;
}

// The list argument follows the same convention as in Tickets: left out it is absent, {{}} is a
// present empty list.
GetTicketResponse TicketAnswer(
    std::string result, std::int64_t ticketid = 0,
    std::optional<std::vector<GetTicketReply>> replies = std::nullopt) {
  GetTicketResponse r;
  r.Result = std::move(result);
  r.Ticketid = ticketid;
  r.Replies.Reply = std::move(replies);
  return r;
}

// Every member set, each to a value of its own.
GetTicketsResponse FullTickets() {
  GetTicketsTicket t;
  t.Id = 7;
  t.Tid = "ABC-123";
  t.Deptid = 2;
  t.Userid = 3;
  t.Name = "Ann";
  t.Owner_name = "Own";
  t.Email = "a@x.org";
  t.Requestor_name = "Rn";
  t.Requestor_email = "r@x.org";
  t.Requestor_type = "Owner";
  t.Cc = "c@x.org";
  t.C = "k1";
  t.Date = "2024-01-02 03:04:05";
  t.Subject = "Help";
  t.Status = "Awaiting Reply";
  t.Priority = "High";
  t.Admin = "Adm";
  t.Lastreply = "2024-01-03 00:00:00";
  t.Flag = -1;
  t.Service = "S1";
  // The second ticket sets just its id, so the expected text also shows which members are written
  // when empty: it comes out as {"id":8,"tid":""} with the other eighteen left out.
  GetTicketsResponse r = Tickets("success", {{t, Ticket(8)}});
  r.Message = "m";
  return r;
}

// Used in both directions: the decoder must turn it into FullTickets() and the encoder must
// produce it byte for byte. Member order and the absence of white space therefore matter here,
// although the decoder would accept other layouts.
constexpr std::string_view kFullTicketsJson =
    R"({"result":"success","message":"m","tickets":{"ticket":[)"
    R"({"id":7,"tid":"ABC-123","deptid":2,"userid":3,"name":"Ann",)"
    R"("owner_name":"Own","email":"a@x.org","requestor_name":"Rn",)"
    R"("requestor_email":"r@x.org","requestor_type":"Owner","cc":"c@x.org",)"
    R"("c":"k1","date":"2024-01-02 03:04:05","subject":"Help",)"
    R"("status":"Awaiting Reply","priority":"High","admin":"Adm",)"
    R"("lastreply":"2024-01-03 00:00:00","flag":-1,"service":"S1"},)"
    R"({"id":8,"tid":""}]}})";

GetTicketResponse FullTicket() {
  GetTicketReply a;
  a.Replyid = "11";
  a.Userid = 4;
  a.Contactid = 5;
  a.Name = "Bob";
  a.Email = "b@x.org";
  a.Requestor_name = "Rb";
  a.Requestor_email = "rb@x.org";
  a.Requestor_type = "Guest";
  a.Date = "2024-02-01 10:00:00";
  a.Message = "Hello\nworld";
  a.Admin = "Adm";
  a.Rating = "4.5";
  // The second reply has an empty id on purpose. It is written as 0, so reading the text back
  // gives "0" rather than "", and this record does not survive a round trip without that
  // adjustment.
  GetTicketResponse r = TicketAnswer("success", 42, {{a, Reply("", 0)}});
  r.Message = "m";
  r.Tid = "XYZ-9";
  r.C = "c1";
  r.Deptid = 6;
  r.Deptname = "Support";
  r.Userid = 7;
  r.Contactid = 8;
  r.Name = "Ann";
  r.Email = "a@x.org";
  r.Requestor_name = "Rn";
  r.Requestor_type = "Owner";
  r.Requestor_email = "r@x.org";
  r.Cc = "cc@x.org";
  r.Date = "2024-01-02 03:04:05";
  r.Subject = "Help";
  r.Status = "Open";
  r.Priority = "Low";
  r.Admin = "Adm2";
  r.Lastreply = "2024-01-04 00:00:00";
  r.Flag = 1;
  r.Service = "S2";
  // The note is listed before the id here but stored after it, since object keys are written in
  // byte order. The null shows that the list takes elements that are not objects.
  r.Notes = {{Obj({{"note", Str("n1")}, {"id", Num(3)}}), Null()}};
  return r;
}

// The counterpart of FullTicket(). The replyid "11" and the rating "4.5" are texts in the record
// but appear here without quotes, because number texts are written as bare literals.
constexpr std::string_view kFullTicketJson =
    R"({"result":"success","message":"m","ticketid":42,"tid":"XYZ-9",)"
    R"("c":"c1","deptid":6,"deptname":"Support","userid":7,"contactid":8,)"
    R"("name":"Ann","email":"a@x.org","requestor_name":"Rn",)"
    R"("requestor_type":"Owner","requestor_email":"r@x.org",)"
    R"("cc":"cc@x.org","date":"2024-01-02 03:04:05","subject":"Help",)"
    R"("status":"Open","priority":"Low","admin":"Adm2",)"
    R"("lastreply":"2024-01-04 00:00:00","flag":1,"service":"S2",)"
    R"("replies":{"reply":[{"replyid":11,"userid":4,"contactid":5,)"
    R"("name":"Bob","email":"b@x.org","requestor_name":"Rb",)"
    R"("requestor_email":"rb@x.org","requestor_type":"Guest",)"
    R"("date":"2024-02-01 10:00:00","message":"Hello\nworld","admin":"Adm",)"
    R"("rating":4.5},{"replyid":0,"userid":0}]},)"
    R"("notes":[{"id":3,"note":"n1"},null]})";

// ---------------------------------------------------------------- reading

TEST(JsonDecodeTest, TicketListRules) {
  GetTicketsResponse t1_t2 = Tickets("success", {{Ticket(1), Ticket(2)}});
  GetTicketsResponse with_message = Tickets("error");
  with_message.Message = "bad";
  // Each row gives the record expected together with the error, not instead of it. A value of the
  // wrong type leaves its own member as it was and decoding carries on, so a row can have an error
  // text and later members filled in. When several values are refused, the first one is reported.
  struct Case {
    const char* name;
    std::string doc;
    std::string error;
    GetTicketsResponse want;
  } cases[] = {
      {"whole document", std::string(kFullTicketsJson), "", FullTickets()},
      {"white space around tokens",
       " {\n\t\"result\" : \"success\" ,\r\n \"tickets\":{ \"ticket\" : [ ] } "
       "}\n",
       "", Tickets("success", {{}})},
      {"letter case ignored in keys",
       R"({"Result":"success","MESSAGE":"bad","Tickets":{"TICKET":[{"Id":1,"TID":"x"}]}})",
       "",
       [] {
         // Keys match without regard to letter case at each level, so "Tickets", "TICKET", "Id"
         // and "TID" reach the same members as their lower-case forms.
         GetTicketsResponse r = Tickets("success", {{Ticket(1, "x")}});
         r.Message = "bad";
         return r;
       }()},
      {"kelvin sign folds onto k", "{\"tic\\u212Aet\\u017F\":{\"ticket\":[]}}",
       "", Tickets("", {{}})},
      {"other non-ASCII letters do not fold",
       "{\"r\\u00e9sult\":\"x\",\"result\\u0130\":\"y\"}", "", Tickets("")},
      {"unknown keys skipped whatever their value",
       R"({"x":{"result":"no","tickets":[1]},"result":"success","y":[{"id":"q"},[[]]],"z":null,"tickets":{"w":true,"ticket":[{"id":1,"extra":{"a":[1,2]}},{"id":2}]}})",
       "", t1_t2},
      {"later duplicate wins for a text", R"({"result":"a","result":"b"})", "",
       Tickets("b")},
      {"later duplicate replaces a list whole",
       R"({"tickets":{"ticket":[{"id":9,"tid":"gone"},{"id":8}],"ticket":[{"id":1},{"id":2}]}})",
       "", Tickets("", {{Ticket(1), Ticket(2)}})},
      {"later wrapper object fills the wrapper again",
       R"({"tickets":{"ticket":[{"id":1},{"id":2}]},"result":"success","tickets":{"other":1}})",
       "", t1_t2},
      {"null leaves texts and wrappers as they were",
       R"({"result":"success","message":"bad","result":null,"message":null,"tickets":{"ticket":[{"id":1},{"id":2}]},"tickets":null})",
       "",
       [] {
         // The later nulls change nothing here: the texts keep "success" and "bad", and the
         // wrapper keeps its two tickets. A null given to the list itself behaves differently and
         // makes it absent, as the next row shows.
         GetTicketsResponse r = Tickets("success", {{Ticket(1), Ticket(2)}});
         r.Message = "bad";
         return r;
       }()},
      {"null makes a list absent",
       R"({"tickets":{"ticket":[{"id":1}]},"tickets":{"ticket":null}})", "",
       Tickets("")},
      {"null element of the list is an empty ticket",
       R"({"tickets":{"ticket":[null,{"id":2}]}})", "",
       Tickets("", {{Ticket(0), Ticket(2)}})},
      {"null document", "null", "", Tickets("")},
      {"text member refuses a number and decoding goes on",
       R"({"result":5,"message":"bad","tickets":{"ticket":[]}})",
       "json: cannot unmarshal number 5 into field result of type string",
       [] {
         // The refused number leaves the result empty, while the message and the empty list that
         // follow it in the document are still read.
         GetTicketsResponse r = Tickets("", {{}});
         r.Message = "bad";
         return r;
       }()},
      {"text member refuses objects, arrays and booleans",
       R"({"result":{"a":"b"},"message":["x"],"tickets":{"ticket":[{"tid":true,"id":3}]}})",
       "json: cannot unmarshal object into field result of type string",
       Tickets("", {{Ticket(3)}})},
      {"wrapper given an array stays empty",
       R"({"result":"success","tickets":[{"ticket":[{"id":1}]}],"message":"after"})",
       "json: cannot unmarshal array into field tickets of type TicketsWrapper",
       [] {
         // The wrapper given an array is passed over as a whole, including the ticket inside it,
         // and the message behind it proves that reading resumed at the right place.
         GetTicketsResponse r = Tickets("success");
         r.Message = "after";
         return r;
       }()},
      {"wrapper given a string stays empty",
       R"({"tickets":"none","result":"success"})",
       "json: cannot unmarshal string into field tickets of type "
       "TicketsWrapper",
       Tickets("success")},
      {"list given an object stays absent",
       R"({"tickets":{"ticket":{"id":1}},"result":"success"})",
       "json: cannot unmarshal object into field tickets.ticket of type "
       "[]GetTicketsTicket",
       Tickets("success")},
      {"list given a number stays absent",
       R"({"tickets":{"ticket":0},"result":"success"})",
       "json: cannot unmarshal number 0 into field tickets.ticket of type "
       "[]GetTicketsTicket",
       Tickets("success")},
      {"list element that is not an object stays empty",
       R"({"tickets":{"ticket":["x",{"id":2},[3]]}})",
       "json: cannot unmarshal string into field tickets.ticket of type "
       "GetTicketsTicket",
       Tickets("", {{Ticket(0), Ticket(2), Ticket(0)}})},
      {"first of several failures is reported",
       R"({"tickets":{"ticket":[{"id":1.5,"tid":7},{"id":2}]},"result":true})",
       "json: cannot unmarshal number 1.5 into field tickets.ticket.id of type "
       "int64",
       Tickets("", {{Ticket(0), Ticket(2)}})},
      {"document that is not an object", R"([{"result":"success"}])",
       "json: cannot unmarshal array into value of type GetTicketsResponse",
       Tickets("")},
      {"string escapes decoded, invalid UTF-8 kept as bytes",
       "{\"result\":\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\xff\xc3"
       "\xa9\"}",
       "", Tickets("a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\xff\xc3\xa9")},
      {"escaped key matches", R"({"res\u0075lt":"success"})", "",
       Tickets("success")},
  };
  // The error and the record are checked separately and without stopping, so a failing row reports
  // both, under its own name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [got, error] = Decode<GetTicketsResponse>(c.doc);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(got, c.want);
  }
}

// In contrast to a value of the wrong type, a syntax error anywhere rejects the whole document,
// even when complete members come before it. A caller can therefore keep using the record it
// passed in.
TEST(JsonDecodeTest, MalformedDocumentLeavesRecordUntouched) {
  // The answer object and 1000 arrays: one level too many.
  const std::string too_deep =
      R"({"notes":)" + std::string(1000, '[') + std::string(1000, ']') + "}";
  // Offsets count bytes from zero. In {"result":"success" the brace takes 1, the key 8, the colon
  // 1 and the value 9, so the missing end is reported at 19. The deep document has 9 bytes before
  // its first bracket, which puts the thousandth bracket at 9 + 999 = 1008. The quoted excerpt is
  // cut short, and bytes that cannot be printed appear in it as \x escapes.
  struct Case {
    std::string doc;
    std::string error;
  } cases[] = {
      {"", "json: malformed document: incomplete JSON at offset 0"},
      {"   ", "json: malformed document: incomplete JSON at offset 3"},
      {"<html><body>Service Unavailable</body></html>",
       "json: malformed document: syntax error at offset 0 near "
       "\"<html><body>Serv\""},
      {R"({"result":"success")",
       "json: malformed document: incomplete JSON at offset 19"},
      {R"({"result":"success"} x)",
       "json: malformed document: text after the value at offset 21 near "
       "\"x\""},
      {R"({"result":"success"}{})",
       "json: malformed document: text after the value at offset 20 near "
       "\"{}\""},
      {R"({"result":"success",})",
       "json: malformed document: syntax error at offset 20 near \"}\""},
      {"{\"result\":\"a\x01\"}",
       "json: malformed document: syntax error at offset 12 near "
       "\"\\x01\\\"}\""},
      {"{\"result\":\xff}",
       "json: malformed document: syntax error at offset 10 near "
       "\"\\xff}\""},
      // A lone surrogate escape reads as U+FFFD, and the offsets in the text
      // are those of the document as received.
      {R"({"result":"\ud800",})",
       "json: malformed document: syntax error at offset 19 near \"}\""},
      {R"({"result":01})",
       "json: malformed document: syntax error at offset 11 near \"1}\""},
      {"01",
       "json: malformed document: text after the value at offset 1 near "
       "\"1\""},
      {too_deep,
       "json: malformed document: too deep at offset 1008 near "
       "\"[]]]]]]]]]]]]]]]\""},
  };
  for (const Case& c : cases) {
    // Shortened because the deeply nested document is over 2000 bytes long and would swamp the
    // trace.
    SCOPED_TRACE(c.doc.substr(0, 40));
    // Starting from a full record rather than an empty one makes it visible if the decoder clears
    // or overwrites something before it finds the error.
    GetTicketResponse record = FullTicket();
    const Status st = DecodeJson(c.doc, record);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
    EXPECT_EQ(record, FullTicket());
  }
}

// An escaped UTF-16 surrogate that is not half of a pair names no
// character; it reads as U+FFFD and the rest of the answer is kept.
TEST(JsonDecodeTest, LoneSurrogateEscapesReadAsReplacement) {
  struct Case {
    std::string doc;
    std::string subject;
  } cases[] = {
      {R"({"subject":"\ud83d"})", "\uFFFD"},
      {R"({"subject":"a\ud83db"})", "a\uFFFDb"},
      {R"({"subject":"\udc00"})", "\uFFFD"},
      {R"({"subject":"\uD83D\uDE00"})", "\U0001F600"},
      {R"({"subject":"\ud83d\ud83d\ude00"})", "\uFFFD\U0001F600"},
      {R"({"subject":"\ude00\ud83d"})", "\uFFFD\uFFFD"},
      {R"({"subject":"\ud83d\u0041"})", "\uFFFDA"},
      {R"({"subject":"\ud83d\n"})", "\uFFFD\n"},
      // Escaped backslashes: what follows them is text, not an escape.
      {R"({"subject":"\\ud83d"})", "\\ud83d"},
      {R"({"subject":"\\\ud83d"})", "\\\uFFFD"},
      {R"({"subject":"\ud83d\\ude00"})", "\uFFFD\\ude00"},
      // Keys too: a key with one still matches nothing.
      {R"({"sub\udc00ject":"x","subject":"\ud83d!"})", "\uFFFD!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    // The error must be empty in each row: a lone half is mended, not reported.
    const auto [got, error] = Decode<GetTicketResponse>(c.doc);
    EXPECT_EQ(error, "");
    EXPECT_EQ(got.Subject, c.subject);
  }
}

// A document holding more tokens than the cap (values, keys and closing
// brackets each count one) fails like any malformed document. With a cap of
// ten, `{"result":"ok","x":` and the final `}` leave five for the value.
TEST(JsonDecodeTest, TokenCap) {
  // Counting the first row: the opening brace, "result", "ok", "notes", the opening bracket, three
  // numbers, the closing bracket and the closing brace make exactly 10, which is accepted. A
  // fourth number makes 11 and is refused, so the cap is inclusive.
  constexpr std::size_t kCap = 10;
  const std::string kTooMany = "json: document holds more than 10 values";
  // Builds the expected record on top of FullTicket() because decoding goes into a full record
  // here: members that the document does not name keep their earlier values.
  const auto with = [](std::string result,
                       std::optional<std::vector<JsonValue>> notes) {
    GetTicketResponse r = FullTicket();
    r.Result = std::move(result);
    r.Notes = std::move(notes);
    return r;
  };
  // The notes the record starts with, expected unchanged where the document puts its value under
  // the unknown key "x". Such a value is skipped but its tokens still count: {"a":0,"b":1} is six
  // tokens, one more than the five left.
  const auto notes = FullTicket().Notes;
  struct Case {
    std::string doc;
    std::string error;
    GetTicketResponse want;
  } cases[] = {
      {R"({"result":"ok","notes":[0,1,2]})", "",
       with("ok", {{Num(0), Num(1), Num(2)}})},
      {R"({"result":"ok","notes":[0,1,2,3]})", kTooMany, FullTicket()},
      {R"({"result":"ok","x":{"a":[]}})", "", with("ok", notes)},
      {R"({"result":"ok","x":{"a":0,"b":1}})", kTooMany, FullTicket()},
      {R"({"result":"ok","notes":[[0]]})", "", with("ok", {{Arr({Num(0)})}})},
      {R"({"result":"ok","notes":[[0,1]]})", kTooMany, FullTicket()},
      // A string read in several pieces is one token.
      {R"({"result":"a\"b\nc\u00e9d","x":[0,1,2]})", "",
       with("a\"b\nc\u00e9d", notes)},
      // The cap is met before the text that would fail the document.
      {R"({"result":"ok","x":[0,1,2,3,4,5,6,7 nonsense)", kTooMany,
       FullTicket()},
      {R"({"result":"ok","x":[0,1] nonsense)",
       "json: malformed document: syntax error at offset 25 near "
       "\"nonsense\"",
       FullTicket()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    // A fresh full record for each row, so that what one row stores cannot hide a fault in the
    // next, and a refused document can be seen to leave it alone.
    GetTicketResponse record = FullTicket();
    // Goes past DecodeJson to set a tiny cap, which lets the boundary be checked with documents
    // short enough to count by hand.
    const Status st = json_detail::DecodeJsonWithTokenCap(c.doc, record, kCap);
    EXPECT_EQ(st ? "" : st.error().message, c.error);
    EXPECT_EQ(record, c.want);
  }
}

// The cap in force: an answer of two million tiny values is refused.
TEST(JsonDecodeTest, TwoMillionTokensAtMost) {
  // { "result" "ok" "notes" [ zeros ] }: seven tokens and the zeros.
  std::string doc = R"({"result":"ok","notes":[0)";
  // The loop adds 1,999,993 zeros to the one already there. With the seven other tokens that makes
  // 2,000,001, one above the cap, so the test would fail if the limit were raised by even one.
  // Change the 6 together with the fixed part of the document.
  for (int i = 1; i < 2'000'000 - 6; ++i) doc += ",0";
  doc += "]}";
  GetTicketResponse record = FullTicket();
  const Status st = DecodeJson(doc, record);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "json: document holds more than 2000000 values");
  EXPECT_EQ(record, FullTicket());
}

// Decoding costs memory by the tokens a document holds, tens of bytes each,
// and all decodes at once share one budget: a document whose cost does not
// fit in what is left is refused, untouched, before anything is stored.
TEST(JsonDecodeTest, DecodesWithinTheSharedBudget) {
  // The ten tokens are the two braces, two keys, "ok", two brackets and three zeros; the refusal
  // below names that number.
  const std::string doc = R"({"result":"ok","notes":[0,0,0]})";  // 10 tokens
  GetTicketResponse record = FullTicket();
  // The token cap of 100 is well above the ten tokens in the document, so it is the budget of 1000
  // that turns it away. The message differs from that of the token cap, which lets a caller tell
  // the two apart.
  const Status refused =
      json_detail::DecodeJsonWithTokenCap(doc, record, 100, 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "json: too many values are being decoded at once to take 10 more");
  EXPECT_EQ(record, FullTicket());

  // The same document and record pass once the budget is larger, which shows that the refusal came
  // from the budget and not from the content.
  const Status decoded =
      json_detail::DecodeJsonWithTokenCap(doc, record, 100, 10'000);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(record.Result, "ok");
  ASSERT_TRUE(record.Notes.has_value());
  EXPECT_EQ(record.Notes->size(), 3u);
}

// The accepting side of the depth limit; the document with one array more is refused among the
// malformed ones above.
TEST(JsonDecodeTest, DeepNotesWithinLimitRead) {
  // The answer object and 999 arrays: 1000 levels, the most accepted.
  constexpr int kArrays = 999;
  const std::string doc = R"({"notes":)" + std::string(kArrays, '[') +
                          std::string(kArrays, ']') + "}";
  GetTicketResponse record;
  ASSERT_TRUE(DecodeJson(doc, record));
  ASSERT_TRUE(record.Notes.has_value());
  int depth = 0;
  // The notes member is itself the outermost array, so the walk begins one level in and each step
  // goes down to the first element.
  const std::vector<JsonValue>* level = &*record.Notes;
  // Stops at the innermost array, which is empty. With 999 arrays there are 998 steps between the
  // outermost and the innermost.
  while (!level->empty()) {
    level = &std::get<JsonValue::Array>(level->front().v);
    ++depth;
  }
  EXPECT_EQ(depth, kArrays - 1);
  // Writing has to cope with the same depth as reading. The writer keeps its open containers on
  // the heap instead of calling itself for each level, and every bracket must come back closed.
  EXPECT_EQ(Encode(record),
            R"({"result":"","ticketid":0,"replies":{"reply":null},"notes":)" +
                std::string(kArrays, '[') + std::string(kArrays, ']') + "}");
}

TEST(JsonDecodeTest, IntegerMembers) {
  // The value is pasted into the document as raw JSON, so "12" with quotes is a string and 12 a
  // number. A string of digits is accepted, even "007", but no blank, plus sign or fraction. As a
  // number, 1.0 and 1e2 are refused although they are whole, because the literal must be written
  // as an integer. The two 64-bit limits pass and their neighbours one step outside fail.
  struct Case {
    std::string value;
    std::int64_t want;
    std::string failure;  // how the value is described, empty when accepted
  } cases[] = {
      {"7", 7, ""},
      {"-3", -3, ""},
      {"0", 0, ""},
      {"-0", 0, ""},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), ""},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ""},
      {R"("12")", 12, ""},
      {R"("-3")", -3, ""},
      {R"("007")", 7, ""},
      {"null", 0, ""},
      {"9223372036854775808", 0, "number 9223372036854775808"},
      {"-9223372036854775809", 0, "number -9223372036854775809"},
      {"1.5", 0, "number 1.5"},
      {"1.0", 0, "number 1.0"},
      {"1e2", 0, "number 1e2"},
      {R"("9223372036854775808")", 0, "string"},
      {R"("1.5")", 0, "string"},
      {R"("x7")", 0, "string"},
      {R"("7x")", 0, "string"},
      {R"("")", 0, "string"},
      {R"(" 1")", 0, "string"},
      {R"("+1")", 0, "string"},
      {R"("-")", 0, "string"},
      {"true", 0, "bool"},
      {"{}", 0, "object"},
      {"[1]", 0, "array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The ticket id comes first, with "tid" and "result" behind it, so the expected record also
    // proves that a refused value ends neither the ticket nor the document.
    const auto [got, error] =
        Decode<GetTicketsResponse>(R"({"tickets":{"ticket":[{"id":)" + c.value +
                                   R"(,"tid":"after"}]},"result":"success"})");
    // A refused number is quoted in the error, while other kinds are named by type alone: "1.5" in
    // quotes is reported just as a string.
    EXPECT_EQ(error, c.failure.empty()
                         ? ""
                         : "json: cannot unmarshal " + c.failure +
                               " into field tickets.ticket.id of type int64");
    // A refused value leaves the id at 0, the same as null does, so the error text is what tells
    // the two apart.
    EXPECT_EQ(got, Tickets("success", {{Ticket(c.want, "after")}}));
  }
}

TEST(JsonDecodeTest, TextMembers) {
  // Nothing is converted to text: a bare 12 is refused, although an integer member takes the
  // string "12". Null is no error and leaves the text empty here because the record started that
  // way.
  struct Case {
    std::string value;
    std::string want;
    std::string failure;
  } cases[] = {
      {R"("T-1")", "T-1", ""},   {R"("")", "", ""},
      {"null", "", ""},          {"12", "", "number 12"},
      {"false", "", "bool"},     {R"({"a":"b"})", "", "object"},
      {R"(["a"])", "", "array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto [got, error] = Decode<GetTicketsResponse>(
        R"({"tickets":{"ticket":[{"tid":)" + c.value +
        R"(,"id":4}]},"result":"success"})");
    EXPECT_EQ(error, c.failure.empty()
                         ? ""
                         : "json: cannot unmarshal " + c.failure +
                               " into field tickets.ticket.tid of type string");
    // The id follows the text in the document and must arrive as 4 in each case, accepted or not.
    EXPECT_EQ(got, Tickets("success", {{Ticket(4, c.want)}}));
  }
}

TEST(JsonDecodeTest, NumberTextMembers) {
  // The literal is kept character for character, so 1.50 keeps its zero and thirty digits are not
  // rounded. There are two kinds of failure: a value of the wrong type is noted and reading goes
  // on, but a string that is not a JSON number, the empty string included, ends decoding at once.
  struct Case {
    std::string value;
    std::string want;
    std::string error;
    bool stops;  // keys after the value stay empty
  } cases[] = {
      {"12", "12", "", false},
      {"-0", "-0", "", false},
      {"1.50", "1.50", "", false},
      {"1E+2", "1E+2", "", false},
      {"123456789012345678901234567890", "123456789012345678901234567890", "",
       false},
      {R"("12")", "12", "", false},
      {R"("2.5e-3")", "2.5e-3", "", false},
      {"null", "", "", false},
      {R"("")", "",
       R"(json: invalid number literal, trying to unmarshal "\"\"" into Number)",
       true},
      {R"("abc")", "",
       R"(json: invalid number literal, trying to unmarshal "\"abc\"" into Number)",
       true},
      {R"("01")", "",
       R"(json: invalid number literal, trying to unmarshal "\"01\"" into Number)",
       true},
      {R"(" 1")", "",
       R"(json: invalid number literal, trying to unmarshal "\" 1\"" into Number)",
       true},
      {R"("1<2")", "",
       R"(json: invalid number literal, trying to unmarshal "\"1<2\"" into Number)",
       true},
      {"true", "",
       "json: cannot unmarshal bool into field replies.reply.replyid of type "
       "number",
       false},
      {"{}", "",
       "json: cannot unmarshal object into field replies.reply.replyid of type "
       "number",
       false},
      {"[]", "",
       "json: cannot unmarshal array into field replies.reply.replyid of type "
       "number",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The pieces are placed to show where decoding ends: a name before the value, and behind it a
    // user id, a second reply and the ticket id. After a stop just the name and "success" are
    // present; otherwise user id 5, reply "2" and ticket id 9 are there too.
    const auto [got, error] = Decode<GetTicketResponse>(
        R"({"result":"success","replies":{"reply":[{"name":"before","replyid":)" +
        c.value + R"(,"userid":5},{"replyid":2}]},"ticketid":9})");
    EXPECT_EQ(error, c.error);
    // Decoding that stops keeps what was read so far: the reply under way
    // as far as it was filled.
    const GetTicketResponse want =
        c.stops ? TicketAnswer("success", 0, {{Reply(c.want, 0, "before")}})
                : TicketAnswer("success", 9,
                               {{Reply(c.want, 5, "before"), Reply("2")}});
    EXPECT_EQ(got, want);
  }
}

TEST(JsonDecodeTest, TicketAnswerRules) {
  struct Case {
    const char* name;
    std::string doc;
    std::string error;
    GetTicketResponse want;
  } cases[] = {
      {"whole document", std::string(kFullTicketJson), "",
       [] {
         // The text has 0 where the record had an empty reply id, and reading keeps that literal
         // as "0".
         GetTicketResponse r = FullTicket();
         (*r.Replies.Reply)[1].Replyid = "0";
         return r;
       }()},
      {"rating kept as written",
       R"({"replies":{"reply":[{"replyid":"7","rating":"5"},{"replyid":8,"rating":0.50}]}})",
       "",
       [] {
         // Whether quoted or bare, the literal is stored without quotes and is not normalised:
         // 0.50 does not become 0.5.
         GetTicketReply a = Reply("7");
         a.Rating = "5";
         GetTicketReply b = Reply("8");
         b.Rating = "0.50";
         return TicketAnswer("", 0, {{a, b}});
       }()},
      {"reply message is the reply's, top message the envelope's",
       R"({"message":"top","replies":{"reply":[{"Message":"inner"}]}})", "",
       [] {
         // The same key exists at two levels, and each must fill the member of the object it
         // stands in, here also with a capital letter in the inner one.
         GetTicketReply a;
         a.Message = "inner";
         GetTicketResponse r = TicketAnswer("", 0, {{a}});
         r.Message = "top";
         return r;
       }()},
      {"empty replyid stops before a later result",
       R"({"ticketid":3,"replies":{"reply":[{"replyid":""}]},"result":"success"})",
       R"(json: invalid number literal, trying to unmarshal "\"\"" into Number)",
       TicketAnswer("", 3, {{Reply("")}})},
      {"stop is reported in place of an earlier failure",
       R"({"ticketid":"x","replies":{"reply":[{"replyid":"1x"}]}})",
       R"(json: invalid number literal, trying to unmarshal "\"1x\"" into Number)",
       TicketAnswer("", 0, {{Reply("")}})},
      {"ticketid as a string of digits",
       R"({"ticketid":"42","result":"success"})", "",
       TicketAnswer("success", 42)},
      {"replies given an array stays empty",
       R"({"replies":[{"reply":[]}],"result":"success"})",
       "json: cannot unmarshal array into field replies of type RepliesWrapper",
       TicketAnswer("success")},
      {"reply list given a string stays absent",
       R"({"replies":{"reply":"none"},"result":"success"})",
       "json: cannot unmarshal string into field replies.reply of type "
       "[]GetTicketReply",
       TicketAnswer("success")},
      {"notes take any value",
       R"({"notes":[{"b":1,"a":[true,null,"x"],"a":[false]},0.1,"s",false,null,[],{},-0,1e400,-1e400,1e-400,12345678901234567890]})",
       "",
       [] {
         // Numbers out of range are accepted when read: 1e400 becomes infinity and 1e-400 becomes
         // 0. The writer refuses infinities, so a record read without error may still fail to
         // encode. The repeated key "a" keeps its last value, [false].
         GetTicketResponse r;
         r.Notes = {{Obj({{"a", Arr({Bool(false)})}, {"b", Num(1)}}), Num(0.1),
                     Str("s"), Bool(false), Null(), Arr({}), Obj({}), Num(-0.0),
                     Num(std::numeric_limits<double>::infinity()),
                     Num(-std::numeric_limits<double>::infinity()), Num(0),
                     Num(12345678901234567890.0)}};
         return r;
       }()},
      {"notes given an object stay absent",
       R"({"notes":{"a":1},"result":"success"})",
       "json: cannot unmarshal object into field notes of type []any",
       TicketAnswer("success")},
      {"notes null stay absent", R"({"notes":[1],"notes":null})", "",
       TicketAnswer("")},
      {"empty notes read as a present empty list", R"({"notes":[]})", "",
       [] {
         // A present but empty list differs from an absent one in the record, even though both are
         // left out when the record is written.
         GetTicketResponse r;
         r.Notes.emplace();
         return r;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [got, error] = Decode<GetTicketResponse>(c.doc);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(got, c.want);
  }
}

TEST(JsonDecodeTest, NotesMinusZeroKeepsItsSign) {
  // operator== on doubles cannot tell -0 from 0.
  const auto [got, error] = Decode<GetTicketResponse>(R"({"notes":[-0,0]})");
  ASSERT_EQ(error, "");
  // These checks end the test on failure because the lines below dereference the optional and
  // index two elements.
  ASSERT_TRUE(got.Notes.has_value());
  ASSERT_EQ(got.Notes->size(), 2u);
  EXPECT_TRUE(std::signbit(std::get<double>((*got.Notes)[0].v)));
  EXPECT_FALSE(std::signbit(std::get<double>((*got.Notes)[1].v)));
}

// ---------------------------------------------------------------- writing

TEST(JsonEncodeTest, WholeRecords) {
  // The same texts that the reading tests start from, so the reader and the writer are held to one
  // form.
  EXPECT_EQ(Encode(FullTickets()), kFullTicketsJson);
  EXPECT_EQ(Encode(FullTicket()), kFullTicketJson);
  // The result and the ticket wrapper are written even in an empty record, while an empty message
  // disappears. An absent list shows as null inside its wrapper.
  EXPECT_EQ(Encode(GetTicketsResponse{}),
            R"({"result":"","tickets":{"ticket":null}})");
  EXPECT_EQ(Encode(GetTicketResponse{}),
            R"({"result":"","ticketid":0,"replies":{"reply":null}})");
  EXPECT_EQ(Encode(GetTicketsTicket{}), R"({"id":0,"tid":""})");
  // The empty reply id becomes 0 so that the output stays valid JSON, whereas the rating, also an
  // empty number text, is left out altogether.
  EXPECT_EQ(Encode(GetTicketReply{}), R"({"replyid":0,"userid":0})");
}

// Whether an empty value is left out is decided for each member by the field table, not by its
// type. These records put members that stay next to members that go.
TEST(JsonEncodeTest, EmptyMembers) {
  GetTicketsResponse present_empty = Tickets("success", {{}});
  GetTicketResponse notes_empty = TicketAnswer("success", 1, {{}});
  // Present but empty, and yet missing from the expected text, while the equally empty reply list
  // is written as []. The notes are dropped when empty and the reply list is not.
  notes_empty.Notes.emplace();
  GetTicketResponse zero_kept = TicketAnswer("success", 0, {{Reply("")}});
  // Zero counts as empty for an integer, so neither of these two appears in the output, although
  // the ticket id of 0 and the user id of 0 do.
  zero_kept.Contactid = 0;
  zero_kept.Flag = 0;
  GetTicketReply only_rating_empty = Reply("3", 0, "n");
  GetTicketsTicket negative_omitted;
  negative_omitted.Id = -5;
  // Being left out depends on the value being exactly zero, so -1 is written.
  negative_omitted.Deptid = -1;
  EXPECT_EQ(Encode(present_empty),
            R"({"result":"success","tickets":{"ticket":[]}})");
  EXPECT_EQ(Encode(notes_empty),
            R"({"result":"success","ticketid":1,"replies":{"reply":[]}})");
  EXPECT_EQ(
      Encode(zero_kept),
      R"({"result":"success","ticketid":0,"replies":{"reply":[{"replyid":0,"userid":0}]}})");
  EXPECT_EQ(Encode(only_rating_empty),
            R"({"replyid":3,"userid":0,"name":"n"})");
  EXPECT_EQ(Encode(negative_omitted), R"({"id":-5,"tid":"","deptid":-1})");
}

TEST(JsonEncodeTest, StringEscapes) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"plain text", "plain text"},
      {"q\"b\\s/", R"(q\"b\\s/)"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {std::string("\x00\x01\x1f", 3), R"(\u0000\u0001\u001f)"},
      {"\x0b\x1b", R"(\u000b\u001b)"},
      {"\x7f ~", "\x7f ~"},
      {"<b>&amp;</b>", R"(\u003cb\u003e\u0026amp;\u003c/b\u003e)"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"(a\u2028b\u2029)"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
      {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80",
       "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"a\xff"
       "b",
       R"(a\ufffdb)"},
      {"\xe2\x82", R"(\ufffd\ufffd)"},
      {"\xc0\xaf", R"(\ufffd\ufffd)"},
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Encode(Tickets(c.text)),
              R"({"result":")" + c.want + R"(","tickets":{"ticket":null}})");
  }
}

// The stored form and the decoder's error texts quote a string each in their
// own way; where they agree and where they part.
TEST(JsonStringLiteralTest, StoredFormAndErrorTextsDiffer) {
  // The second column is what gets stored, the third what an error message shows. A change to one
  // quoting function must not leak into the other, since both outputs are fixed texts that tests
  // compare.
  struct Case {
    std::string text;
    std::string stored;
    std::string message;
  } cases[] = {
      {"plain text", R"("plain text")", R"("plain text")"},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {std::string("\x00\x1f", 2), R"("\u0000\u001f")", R"("\u0000\u001f")"},
      {"\xc3\xa9", "\"\xc3\xa9\"", "\"\xc3\xa9\""},
      // Only the stored form names \b and \f, escapes what HTML or a script
      // would read, and mends bytes that are not UTF-8.
      {"\b\f", R"("\b\f")", R"("\u0008\u000c")"},
      {"1<2&3>0", R"("1\u003c2\u00263\u003e0")", R"("1<2&3>0")"},
      {"a\xe2\x80\xa8", R"("a\u2028")", "\"a\xe2\x80\xa8\""},
      {"a\xff", R"("a\ufffd")", "\"a\xff\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // A new string for each row, because AppendJsonString adds to what is already there.
    std::string stored;
    AppendJsonString(stored, c.text);
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(MessageStringLiteral(c.text), c.message);
  }
}

TEST(JsonEncodeTest, NotesValues) {
  // 123456.789 has the digits 123456789 and exponent 5, so the point goes after six digits. 1e-6
  // has exponent -6, which gives "0.", five zeros and the 1. The twenty-digit number has 17
  // significant digits and exponent 19, so three zeros fill it up. Object keys sort by byte: the
  // empty key, "B", "a", "a&", "b", then the accented letter, and they are escaped like other
  // strings.
  struct Case {
    JsonValue value;
    std::string want;
  } cases[] = {
      {Num(0.1), "0.1"},
      {Num(100), "100"},
      {Num(-0.0), "-0"},
      {Num(0), "0"},
      {Num(-2.5), "-2.5"},
      {Num(123456.789), "123456.789"},
      {Num(1e20), "100000000000000000000"},
      {Num(1e21), "1e+21"},
      {Num(-1.5e300), "-1.5e+300"},
      {Num(1e-6), "0.000001"},
      {Num(1e-7), "1e-7"},
      {Num(1.25e-10), "1.25e-10"},
      {Num(5e-324), "5e-324"},
      {Num(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {Num(0.30000000000000004), "0.30000000000000004"},
      {Num(12345678901234567890.0), "12345678901234567000"},
      {Str("<x>"), R"("\u003cx\u003e")"},
      {Bool(true), "true"},
      {Null(), "null"},
      {Arr({}), "[]"},
      {Obj({}), "{}"},
      {Obj({{"b", Num(1)},
            {"a", Obj({{"z", Null()}, {"y", Arr({Num(2), Str("s")})}})},
            {"B", Bool(false)},
            {"\xc3\xa9", Num(3)},
            {"", Str("")},
            {"a&", Num(4)}}),
       R"({"":"","B":false,"a":{"y":[2,"s"],"z":null},"a\u0026":4,"b":1,"é":3})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    GetTicketResponse r;
    // The value goes in as the sole element of the notes, the one member that takes arbitrary JSON
    // values.
    r.Notes = {{c.value}};
    EXPECT_EQ(
        Encode(r),
        R"({"result":"","ticketid":0,"replies":{"reply":null},"notes":[)" +
            c.want + "]}");
  }
}

TEST(JsonEncodeTest, Failures) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    GetTicketResponse record;
    std::string error;
  } cases[] = {
      {[&] {
         GetTicketResponse r;
         // The infinity sits in an object inside an array behind a good element, which shows that
         // a failure deep inside comes out through all the open containers. The message names the
         // value but not its place.
         r.Notes = {{Num(1), Arr({Obj({{"k", Num(inf)}})})}};
         return r;
       }(),
       "json: unsupported value: +Inf"},
      {[&] {
         GetTicketResponse r;
         r.Notes = {{Num(-inf)}};
         return r;
       }(),
       "json: unsupported value: -Inf"},
      {[] {
         GetTicketResponse r;
         r.Notes = {{Num(std::nan(""))}};
         return r;
       }(),
       "json: unsupported value: NaN"},
      {TicketAnswer("success", 1, {{Reply("12"), Reply("1x")}}),
       R"(json: invalid number literal "1x")"},
      {[] {
         // A leading blank is enough to refuse the text. It would go out unquoted, so the writer
         // accepts nothing that is not exactly a JSON number, even if the record was filled by
         // hand.
         GetTicketReply reply = Reply("1");
         reply.Rating = " 5";
         return TicketAnswer("success", 1, {{reply}});
       }(),
       R"(json: invalid number literal " 5")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const Result<std::string> text = EncodeJson(c.record);
    // Fatal, because a result that holds a value has no error to read on the next line; the text
    // printed on failure shows what was encoded instead.
    ASSERT_FALSE(text) << *text;
    EXPECT_EQ(text.error().message, c.error);
  }
}

// ---------------------------------------------------------------- both ways

TEST(JsonRoundTripTest, RecordsComeBackUnchanged) {
  // Has to avoid what is changed by a round trip: the text must be valid UTF-8, the notes finite
  // and not empty, and no reply id may be empty. That is why the second reply gets an id of its
  // own below; left empty, it would come back as "0".
  GetTicketResponse awkward = FullTicket();
  // Twelve bytes that mix a control character, a quote, a backslash, U+2028, an accented letter
  // and the three HTML characters, so nearly each of them takes a different path through the
  // escaping.
  awkward.Subject = std::string("<\x01\"\\\xe2\x80\xa8\t\xc3\xa9>&", 12);
  awkward.Notes = {{Obj({{"k", Arr({Num(0.1), Num(1e21), Num(-7), Str("&"),
                                    Bool(true), Null(), Obj({})})}}),
                    Num(5e-324)}};
  (*awkward.Replies.Reply)[1].Replyid = "-1.5e-7";
  GetTicketsResponse tickets = FullTickets();
  // The smallest 64-bit integer is spelt as a subtraction because 9223372036854775808 alone does
  // not fit a signed 64-bit literal.
  tickets.Tickets.Ticket->push_back(Ticket(-9223372036854775807 - 1, "min"));

  {
    const Result<std::string> text = EncodeJson(tickets);
    ASSERT_TRUE(text);
    const auto [back, error] = Decode<GetTicketsResponse>(*text);
    EXPECT_EQ(error, "");
    EXPECT_EQ(back, tickets);
  }
  {
    const Result<std::string> text = EncodeJson(awkward);
    ASSERT_TRUE(text);
    const auto [back, error] = Decode<GetTicketResponse>(*text);
    EXPECT_EQ(error, "");
    EXPECT_EQ(back, awkward);
  }
}

// Tests the promise that the shortest text reads back as the same double, on values nobody picked
// by hand.
TEST(JsonRoundTripTest, NotesNumbersKeepTheirBits) {
  // The seed is fixed, so each run tries the same numbers and a failure can be repeated.
  std::mt19937_64 random(20240601);
  std::vector<JsonValue> values;
  while (values.size() < 5000) {
    // Using random bits as a double spreads the values over the whole range of exponents and both
    // signs, which drawing from a numeric interval would not do.
    const double d = std::bit_cast<double>(random());
    // Infinities and NaNs also turn up among random bits and are dropped, as a single one would
    // make the whole record fail to encode.
    if (std::isfinite(d)) values.push_back(Num(d));
  }
  // The edges of the two notations: 1e-6 is the first magnitude in plain decimals and 1e21 the
  // first with a large exponent, each with a neighbour just below. The others are both zeros, the
  // smallest subnormal and smallest normal numbers, the largest double, and 2^53 + 1, which the
  // compiler already rounds to a neighbouring double.
  for (const double d :
       {0.0, -0.0, 1e-6, 1e21, 9.999999999999999e20, 9.99999999999999e-7,
        5e-324, 2.2250738585072014e-308, std::numeric_limits<double>::max(),
        9007199254740993.0}) {
    values.push_back(Num(d));
  }
  GetTicketResponse record;
  record.Notes = values;
  const Result<std::string> text = EncodeJson(record);
  ASSERT_TRUE(text) << text.error().message;
  const auto [back, error] = Decode<GetTicketResponse>(*text);
  ASSERT_EQ(error, "");
  ASSERT_TRUE(back.Notes.has_value());
  // Must hold before the loop, which indexes both lists with the same counter.
  ASSERT_EQ(back.Notes->size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double want = std::get<double>(values[i].v);
    const double got = std::get<double>((*back.Notes)[i].v);
    // Compares bit patterns because == treats 0 and -0 as equal and would miss a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got),
              std::bit_cast<std::uint64_t>(want))
        << want;
  }
}

// What a decoded answer is written back as.
TEST(JsonRoundTripTest, AnswersWrittenBack) {
  // The stored column is what remains after one read and one write. Unknown members are gone, ids
  // given as digits have become numbers, and missing members that are never left out appear with
  // their empty values.
  struct Case {
    const char* name;
    std::string doc;
    std::string stored;
  } list_cases[] = {
      {"ticket list an empty array",
       R"({"result":"success","tickets":{"ticket":[]}})",
       R"({"result":"success","tickets":{"ticket":[]}})"},
      {"no tickets member", R"({"result":"success","numreturned":0})",
       R"({"result":"success","tickets":{"ticket":null}})"},
      {"ticket without tid, id as digits",
       R"({"result":"success","tickets":{"ticket":[{"id":"17","subject":"S"}]}})",
       R"({"result":"success","tickets":{"ticket":[{"id":17,"tid":"","subject":"S"}]}})"},
      {"tickets an array", R"({"result":"success","tickets":[]})",
       R"({"result":"success","tickets":{"ticket":null}})"},
  };
  for (const Case& c : list_cases) {
    SCOPED_TRACE(c.name);
    // Takes the record and drops the decoding error on purpose. In the last row the array is
    // refused as a ticket wrapper, yet the rest of the record can still be written, with a null
    // list.
    EXPECT_EQ(Encode(Decode<GetTicketsResponse>(c.doc).first), c.stored);
  }
  // Number texts and notes part ways here. A rating of "4.0" and a reply id of 1e3 come back as
  // written, while in the notes 1.0 turns into 1 and 1E2 into 100, since those pass through a
  // double. An empty notes array is not written back at all.
  const Case ticket_cases[] = {
      {"reply without replyid and userid",
       R"({"result":"success","ticketid":5,"replies":{"reply":[{"name":"n"}]}})",
       R"({"result":"success","ticketid":5,"replies":{"reply":[{"replyid":0,"userid":0,"name":"n"}]}})"},
      {"no ticketid", R"({"result":"success"})",
       R"({"result":"success","ticketid":0,"replies":{"reply":null}})"},
      {"notes an empty array", R"({"result":"success","notes":[]})",
       R"({"result":"success","ticketid":0,"replies":{"reply":null}})"},
      {"replyid as digits and as a number literal",
       R"({"replies":{"reply":[{"replyid":"12","rating":"4.0"},{"replyid":1e3}]}})",
       R"({"result":"","ticketid":0,"replies":{"reply":[{"replyid":12,"userid":0,"rating":4.0},{"replyid":1e3,"userid":0}]}})"},
      {"notes numbers", R"({"notes":[1.0,1E2,0.10,1e21,-0.0,{"b":1,"a":2}]})",
       R"({"result":"","ticketid":0,"replies":{"reply":null},"notes":[1,100,0.1,1e+21,-0,{"a":2,"b":1}]})"},
      {"notes out of range", R"({"notes":[1e400]})",
       "<error: json: unsupported value: +Inf>"},
  };
  for (const Case& c : ticket_cases) {
    SCOPED_TRACE(c.name);
    // For 1e400 the reading succeeds with infinity and the writing fails, so the expected text is
    // the marked error that Encode returns.
    EXPECT_EQ(Encode(Decode<GetTicketResponse>(c.doc).first), c.stored);
  }
}

}  // namespace
}  // namespace tf::whmcs

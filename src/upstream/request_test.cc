// Building the API request, reading an answer into a record and checking its
// envelope: everything of an upstream call that needs no network.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "log/log.h"
#include "upstream/client.h"
#include "upstream/test_support.h"
#include "upstream/whmcs_api.h"
#include "whmcs/server.h"

namespace tf {
namespace {

using test::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds the Server that the PrepareRequest tests share. The defaults let a test name just the
// credentials, or all three to set the endpoint. The values fill Server by position, so their
// order here has to follow Server's own.
Server MakeServer(
    std::string identifier = "ident", std::string secret = "sec",
    std::string endpoint = "https://whmcs.example.com/includes/api.php") {
  return Server{"acme",
                "https://whmcs.example.com/",
                std::move(endpoint),
                std::move(identifier),
                std::move(secret),
                ""};
}

// Compares the whole body with a literal text, so any change in the order, the escaping or the set
// of fields shows as a mismatch. Method, URL and the single header are checked against fixed
// values, since the cases vary only credentials, action and arguments.
TEST(PrepareRequestTest, EncodesSortedEscapedForm) {
  struct Case {
    std::string name;
    std::string identifier;
    std::string secret;
    std::string action;
    // Names and values alternate in one flat list: four strings make two arguments.
    std::vector<std::string> args;
    std::string want_body;
  };
  // Fields are ordered by their raw names, before escaping. The name made of the bytes C3 A9 comes
  // last, although its escaped form starts with '%', which would sort first; in the same case Z
  // (5A) goes before _ (5F) and a (61). A space is written as '+', so a real '+' in a credential
  // has to become %2B to stay distinct.
  const Case cases[] = {
      {"ticket list",
       "ident",
       "sec",
       "GetTickets",
       {"limitnum", "100", "status", "Awaiting Reply"},
       "action=GetTickets&identifier=ident&limitnum=100&responsetype=json&"
       "secret=sec&status=Awaiting+Reply"},
      {"one ticket",
       "ident",
       "sec",
       "GetTicket",
       {"ticketid", "12"},
       "action=GetTicket&identifier=ident&responsetype=json&secret=sec&"
       "ticketid=12"},
      {"no arguments",
       "ident",
       "sec",
       "GetTickets",
       {},
       "action=GetTickets&identifier=ident&responsetype=json&secret=sec"},
      {"credentials escaped",
       "a b&c=d+e",
       "p\u00e4/ss*:~-_.%",
       "GetTickets",
       {},
       "action=GetTickets&identifier=a+b%26c%3Dd%2Be&responsetype=json&"
       "secret=p%C3%A4%2Fss%2A%3A~-_.%25"},
      {"argument named action replaces it",
       "ident",
       "sec",
       "GetTickets",
       {"action", "GetTicket", "ticketid", "-5"},
       "action=GetTicket&identifier=ident&responsetype=json&secret=sec&"
       "ticketid=-5"},
      {"arguments replace credentials and format; last setting wins",
       "ident",
       "sec",
       "GetTickets",
       {"secret", "other", "responsetype", "xml", "x", "1", "x", "2"},
       "action=GetTickets&identifier=ident&responsetype=xml&secret=other&x=2"},
      {"empty names and values kept",
       "",
       "",
       "",
       {"", "", "e", ""},
       "=&action=&e=&identifier=&responsetype=json&secret="},
      {"names ordered byte by byte",
       "ident",
       "sec",
       "GetTickets",
       {"\u00e9", "1", "Zeta", "2", "a b", "3", "_u", "4"},
       "Zeta=2&_u=4&a+b=3&action=GetTickets&identifier=ident&"
       "responsetype=json&secret=sec&%C3%A9=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const Server server = MakeServer(c.identifier, c.secret);
    Result<upstream::HttpRequest> request =
        server.PrepareRequest(c.action, c.args);
    // ASSERT_TRUE leaves the test function on failure, which keeps the dereferences below from
    // reading a result that holds no value.
    ASSERT_TRUE(request.has_value()) << request.error().message;
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->url, "https://whmcs.example.com/includes/api.php");
    EXPECT_EQ(request->body, c.want_body);
    // The size is asserted before headers[0] is read, and it also shows that no second header was
    // added.
    ASSERT_EQ(request->headers.size(), 1u);
    EXPECT_EQ(request->headers[0].name, "Content-Type");
    EXPECT_EQ(request->headers[0].value, "application/x-www-form-urlencoded");
    EXPECT_THAT(log.lines(), IsEmpty());
  }
}

// A list of odd length has a name without its value. The number reported counts strings, not
// pairs, so {"ticketid", "12", "status"} gives 3. The returned error and the logged line are
// worded differently, and a change to either one breaks this test.
TEST(PrepareRequestTest, OddArgumentCountFails) {
  struct Case {
    std::vector<std::string> args;
    std::string want_error;
    std::string want_log;
  };
  const Case cases[] = {
      {{"ticketid", "12", "status"},
       "Not enough args provided. Number of args = 3",
       "ERROR Not enough args provided. Number of args must be even. "
       "len(args)=3\n"},
      {{"limitnum"},
       "Not enough args provided. Number of args = 1",
       "ERROR Not enough args provided. Number of args must be even. "
       "len(args)=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_error);
    LogCapture log;
    Result<upstream::HttpRequest> request =
        MakeServer().PrepareRequest("GetTicket", c.args);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().message, c.want_error);
    EXPECT_THAT(log.lines(), ElementsAre(c.want_log));
  }
}

TEST(PrepareRequestTest, EndpointMustParseAsUrl) {
  struct Case {
    std::string endpoint;
    std::string want_error;  // empty: the request is made
  };
  // Each failing case expects this text, line break included, and then the parse reason with the
  // URL in quotes. Control characters in that URL are shown escaped: the endpoint ending in a real
  // newline expects a backslash and an n, which the raw string literal leaves as two characters.
  const std::string prefix =
      "Failed to generate request to upstream server for data.\nResponse: ";
  const Case cases[] = {
      {"http://127.0.0.1:8080/includes/api.php", ""},
      {"https://[::1]:443/api.php?x=%zz", ""},
      // No scheme, or one that cannot be sent: these fail only when sent.
      {"whmcs.example.com/includes/api.php", ""},
      {"", ""},
      {"localhost:8080/includes/api.php", ""},
      {"ftp://files.example.com/api", ""},
      {"//whmcs.example.com/api.php", ""},
      {"http://[::1", prefix + R"(parse "http://[::1": Bad IPv6 address)"},
      {"http://h:99999/api.php",
       prefix + R"(parse "http://h:99999/api.php": Port number was not a )"
                R"(decimal number between 0 and 65535)"},
      {"http://exa mple.com/", prefix + R"(parse "http://exa mple.com/": )"
                                        R"(Bad hostname)"},
      {"ht tp://x", prefix + R"(parse "ht tp://x": first path segment in )"
                             R"(URL cannot contain colon)"},
      {"127.0.0.1:8080/api.php",
       prefix + R"(parse "127.0.0.1:8080/api.php": first path segment in )"
                R"(URL cannot contain colon)"},
      {":8080/api.php",
       prefix + R"(parse ":8080/api.php": missing protocol scheme)"},
      {"//[::1/api.php",
       prefix + R"(parse "//[::1/api.php": Bad IPv6 address)"},
      {"http://x/\n",
       prefix + R"(parse "http://x/\n": invalid control character in URL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    LogCapture log;
    const Server server = MakeServer("ident", "sec", c.endpoint);
    Result<upstream::HttpRequest> request =
        server.PrepareRequest("GetTickets", {});
    if (c.want_error.empty()) {
      ASSERT_TRUE(request.has_value()) << request.error().message;
      // The URL has to come out exactly as given: no scheme is put before a bare host name, and
      // the malformed escape %zz in a query is left alone.
      EXPECT_EQ(request->url, c.endpoint);
      EXPECT_THAT(log.lines(), IsEmpty());
    } else {
      ASSERT_FALSE(request.has_value());
      EXPECT_EQ(request.error().message, c.want_error);
      // The logged line carries neither the endpoint nor the parse reason; a caller finds both in
      // the returned error.
      EXPECT_THAT(log.lines(),
                  ElementsAre("ERROR Failed to generate request to upstream "
                              "server for data\n"));
    }
  }
}

// The result must match to the byte: "Success" differs by case and "success " by a trailing space,
// and both fail just as an empty result does. An error without a message keeps the full prefix
// with its final space, and the log then shows the empty message as a pair of quotes.
TEST(CheckDecodedResponseTest, OnlyExactSuccessPasses) {
  struct Case {
    std::string result;
    std::string message;
    std::string want_error;  // empty: passes
    std::string want_log;
  };
  const Case cases[] = {
      {"success", "", "", ""},
      {"success", "ignored on success", "", ""},
      {"Success", "", "Got error from upstream: ",
       "ERROR Upstream server error message=\"\"\n"},
      {"success ", "", "Got error from upstream: ",
       "ERROR Upstream server error message=\"\"\n"},
      {"", "", "Got error from upstream: ",
       "ERROR Upstream server error message=\"\"\n"},
      {"error", "Authentication Failed",
       "Got error from upstream: Authentication Failed",
       "ERROR Upstream server error message=\"Authentication Failed\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result + "/" + c.message);
    LogCapture log;
    // The envelope is filled directly, result first and message second, so the check is tested
    // apart from any JSON decoding.
    const whmcs::APIResponse envelope{c.result, c.message};
    Status checked = envelope.CheckDecodedResponse();
    if (c.want_error.empty()) {
      EXPECT_TRUE(checked.has_value());
      EXPECT_THAT(log.lines(), IsEmpty());
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().message, c.want_error);
      EXPECT_THAT(log.lines(), ElementsAre(c.want_log));
    }
  }
}

// The decoder's own reason for `doc`, which DecodeWHMCSResponse must pass on
// unchanged.
template <class R>
std::string DecoderReason(const std::string& doc) {
  // The record is dropped, as only the reason matters here. Should `doc` decode after all, the
  // marker text becomes the expected error, and the case using it fails instead of reading an
  // error that is not there.
  R record;
  Status decoded = whmcs::DecodeJson(doc, record);
  return decoded ? std::string("<no failure>") : decoded.error().message;
}

// Puts one answer per case through DecodeWHMCSResponse and checks the record, the error and the
// exact log lines together. The record is compared on failure too, because an answer can fail to
// decode and still hand back the fields that were read.
TEST(DecodeWHMCSResponseTest, ReadsRecordOrReportsFailure) {
  // The tags take 12 bytes, and 288 more make 300. The log is expected to show the first 20 bytes,
  // which are the 12 of the tags and 8 times x.
  const std::string page300 = "<html><body>" + std::string(288, 'x');
  ASSERT_EQ(page300.size(), 300u);

  // Expected for the well-formed case. Fields not set here must keep their defaults, so the
  // unknown member in that document may leave no trace.
  whmcs::GetTicketsTicket row;
  row.Id = 12;
  row.Tid = "482913";
  whmcs::GetTicketsResponse listed;
  listed.Result = "success";
  listed.Tickets.Ticket = {row};

  // "Result" fills result; a number where a text belongs leaves it empty.
  whmcs::GetTicketsTicket wrong_type;
  // The document holds the id as the text "12", which is still read as the number 12. The subject
  // stands after the mistyped tid, so finding it filled shows that one bad value does not end the
  // reading, though the call still reports an error.
  wrong_type.Id = 12;
  wrong_type.Subject = "S";
  whmcs::GetTicketsResponse partly;
  partly.Result = "success";
  partly.Tickets.Ticket = {wrong_type};

  struct Case {
    std::string name;
    upstream::HttpResponse response;
    whmcs::GetTicketsResponse want_record;
    std::string want_error;  // empty: none
    std::vector<std::string> want_log;
  };
  // Kept in a variable because the same text serves as the body and as the input for the decoder's
  // reason. Its first 20 bytes end with the comma after "success", which is where the expected log
  // line cuts it.
  const std::string wrong_type_doc =
      R"({"Result":"success","tickets":{"ticket":[{"id":"12","tid":5,)"
      R"("subject":"S"}]}})";
  // With body_error set, its message is the error, the record stays empty, and the broken JSON is
  // not reported. Such a body is logged up to 1024 bytes: adding the three characters b, quote and
  // c gives 1024 + 3 = 1027, so the log cuts it and states that total. A reason containing spaces
  // is logged in quotes and a plain word such as cut is not, which is why the decoder's reasons go
  // through FormatText.
  const Case cases[] = {
      {"well-formed, status 500 ignored",
       {500,
        R"({"result":"success","unknown":[1,{"a":null}],)"
        R"("tickets":{"ticket":[{"id":12,"tid":"482913"}]}})",
        std::nullopt},
       listed,
       "",
       {}},
      {"body could not be read whole",
       {200, R"({"result":"succ)",
        Error{"transfer closed with 9 bytes "
              "remaining to read"}},
       {},
       "transfer closed with 9 bytes remaining to read",
       {"ERROR Failed to read response body=\"{\\\"result\\\":\\\"succ\" "
        "err=\"transfer closed with 9 bytes remaining to read\"\n"}},
      {"unread body of 1024 bytes logged whole",
       {200, std::string(1024, 'a'), Error{"cut"}},
       {},
       "cut",
       {"ERROR Failed to read response body=\"" + std::string(1024, 'a') +
        "\" err=cut\n"}},
      {"longer unread body logged by its first 1024 bytes",
       {200, std::string(1024, 'a') + "b\"c", Error{"cut"}},
       {},
       "cut",
       {"ERROR Failed to read response body=\"" + std::string(1024, 'a') +
        "...(1027 bytes in all)\" err=cut\n"}},
      {"short error page logged whole",
       {502, "<html", std::nullopt},
       {},
       DecoderReason<whmcs::GetTicketsResponse>("<html"),
       {"ERROR Failed to decode response from upstream server. "
        "body=\"<html\" responsecode=502 error=" +
        log::FormatText(DecoderReason<whmcs::GetTicketsResponse>("<html")) +
        "\n"}},
      {"long error page logged by its first 20 bytes",
       {200, page300, std::nullopt},
       {},
       DecoderReason<whmcs::GetTicketsResponse>(page300),
       {"ERROR Failed to decode response from upstream server. "
        "body=\"<html><body>xxxxxxxx\" responsecode=200 error=" +
        log::FormatText(DecoderReason<whmcs::GetTicketsResponse>(page300)) +
        "\n"}},
      {"value of the wrong type: record kept as filled",
       {200, wrong_type_doc, std::nullopt},
       partly,
       DecoderReason<whmcs::GetTicketsResponse>(wrong_type_doc),
       {"ERROR Failed to decode response from upstream server. "
        "body=\"{\\\"Result\\\":\\\"success\\\",\" responsecode=200 "
        "error=" +
        log::FormatText(
            DecoderReason<whmcs::GetTicketsResponse>(wrong_type_doc)) +
        "\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    whmcs::Decoded<whmcs::GetTicketsResponse> decoded =
        whmcs::DecodeWHMCSResponse<whmcs::GetTicketsResponse>(c.response);
    EXPECT_EQ(decoded.record, c.want_record);
    if (c.want_error.empty()) {
      EXPECT_FALSE(decoded.error.has_value()) << decoded.error->message;
    } else {
      // Asserted before the message is read, since reaching into an empty optional is undefined.
      ASSERT_TRUE(decoded.error.has_value());
      EXPECT_EQ(decoded.error->message, c.want_error);
    }
    // Compares the complete list, so an extra line fails the case just as a missing one does.
    EXPECT_EQ(log.lines(), c.want_log);
  }
}

TEST(DecodeWHMCSResponseTest, ReadsTicketDetails) {
  LogCapture log;
  const upstream::HttpResponse response{
      200,
      R"({"result":"success","ticketid":12,"tid":"482913",)"
      R"("replies":{"reply":[{"replyid":"0","userid":3,)"
      R"("name":"Zo\u00eb","message":"<b>bold<\/b>\nnext","rating":"0"}]},)"
      R"("notes":[]})",
      std::nullopt};
  whmcs::GetTicketResponse want;
  want.Result = "success";
  want.Ticketid = 12;
  // Quoted digits stay text where the field is a text, as in tid, replyid and rating, while
  // ticketid and userid are read as numbers.
  want.Tid = "482913";
  whmcs::GetTicketReply reply;
  reply.Replyid = "0";
  reply.Userid = 3;
  reply.Name = "Zo\u00eb";
  reply.Message = "<b>bold</b>\nnext";
  reply.Rating = "0";
  want.Replies.Reply = {reply};
  // The empty array in the document must come out as an empty list of values, which is set here
  // explicitly and not left to the field's default.
  want.Notes = std::vector<whmcs::JsonValue>{};
  whmcs::Decoded<whmcs::GetTicketResponse> decoded =
      whmcs::DecodeWHMCSResponse<whmcs::GetTicketResponse>(response);
  EXPECT_EQ(decoded.record, want);
  EXPECT_FALSE(decoded.error.has_value());
  EXPECT_THAT(log.lines(), IsEmpty());
}

}  // namespace
}  // namespace tf

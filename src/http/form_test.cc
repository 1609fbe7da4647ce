/*
 * Exercises form parsing through whole requests, and the media type parser and the unescape
 * functions directly. The tables fix not only which inputs fail but which error is reported when
 * several apply, so changing the order of checks in the parser shows up here. Request helpers
 * build the input in memory, and a successful form is compared in full, so an extra key fails as
 * well as a missing one.
 */
#include "http/form.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tf::http {
namespace {

using Values = std::map<std::string, std::vector<std::string>>;

// Everything the form holds, and what Get gives for each key.
void ExpectForm(const Form& form, const Values& want) {
  // Rebuilt through the public methods alone, as a plain map that can be compared and printed as a
  // whole.
  Values got;
  for (const std::string& key : form.Keys()) {
    got[key] = form.Values(key);
    // front() is valid because a key enters the form only together with a value, so a listed key
    // has at least one.
    EXPECT_EQ(form.Get(key), form.Values(key).front()) << key;
  }
  EXPECT_EQ(got, want);
  // An absent key reads as "", the same as a key with an empty value; only Has tells the two
  // apart.
  EXPECT_EQ(form.Get("absent"), "");
  EXPECT_FALSE(form.Has("absent"));
}

Request MakeRequest(std::string method, std::string target,
                    std::string content_type, std::string body) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.version = "HTTP/1.1";
  // An empty type adds no header at all, which is how the cases express a missing Content-Type.
  // The lower-case name also makes the parser's lookup of "Content-Type" depend on ignoring case.
  if (!content_type.empty())
    r.headers.push_back({"content-type", std::move(content_type)});
  r.body = std::move(body);
  return r;
}

constexpr const char* kUrlencoded = "application/x-www-form-urlencoded";

TEST(ParseFormTest, Table) {
  struct Case {
    std::string name;
    Request request;
    std::string error;  // "" when parsing succeeds
    // Compared only when error is empty; a failed parse returns no form, so the error rows leave
    // it blank.
    Values want;
  };
  // In "pair rules" the doubled '&' gives empty pairs, which are skipped. "k=v=w" splits at its
  // first '=', "e" gets an empty value, "=z" has the empty key, and "%6b%65y=%41" decodes to key =
  // A. The error rows rest on two rules: a semicolon error replaces an earlier one, while other
  // errors are recorded only if none came before. An oversized body returns at once and so beats
  // even a bad parameter that was already recorded.
  const Case cases[] = {
      {"query only",
       MakeRequest("GET", "/v1/tickets?whmcs=a&disallowcache=1", "", ""),
       "",
       {{"whmcs", {"a"}}, {"disallowcache", {"1"}}}},
      {"pair rules",
       MakeRequest("GET", "/?&&k=v=w&e&=z&sp=a+b%20c&%6b%65y=%41&&m=1&m=2", "",
                   ""),
       "",
       {{"k", {"v=w"}},
        {"e", {""}},
        {"", {"z"}},
        {"sp", {"a b c"}},
        {"key", {"A"}},
        {"m", {"1", "2"}}}},
      {"raw bytes decoded",
       MakeRequest("GET", "/?u=%C3%A9%ff&q=%22", "", ""),
       "",
       {{"u", {"\xc3\xa9\xff"}}, {"q", {"\""}}}},
      {"body before query",
       MakeRequest("POST", "/v1/upstream?whmcs=q&endpoint=e", kUrlencoded,
                   "whmcs=b&secret=s"),
       "",
       {{"whmcs", {"b", "q"}}, {"endpoint", {"e"}}, {"secret", {"s"}}}},
      {"put and patch read bodies",
       MakeRequest("PATCH", "/",
                   "Application/X-WWW-Form-Urlencoded ; charset=UTF-8",
                   "whmcs=p"),
       "",
       {{"whmcs", {"p"}}}},
      {"get ignores body",
       MakeRequest("GET", "/?q=1", kUrlencoded, "whmcs=b"),
       "",
       {{"q", {"1"}}}},
      {"delete ignores body",
       MakeRequest("DELETE", "/?q=1", kUrlencoded, "whmcs=b"),
       "",
       {{"q", {"1"}}}},
      {"missing content type ignores body",
       MakeRequest("POST", "/?q=1", "", "whmcs=b"),
       "",
       {{"q", {"1"}}}},
      {"multipart ignored",
       MakeRequest("POST", "/?q=1", "multipart/form-data; boundary=xyz",
                   "--xyz\r\nContent-Disposition: form-data; "
                   "name=\"whmcs\"\r\n\r\nb\r\n--xyz--\r\n"),
       "",
       {{"q", {"1"}}}},
      {"other type ignored",
       MakeRequest("POST", "/?q=1", "text/plain", "whmcs=b"),
       "",
       {{"q", {"1"}}}},
      {"bare token type ignored",
       MakeRequest("POST", "/?q=1", "text", "whmcs=b"),
       "",
       {{"q", {"1"}}}},
      {"semicolon in query",
       MakeRequest("GET", "/v1/tickets?whmcs=a;b", "", ""),
       "invalid semicolon separator in query",
       {}},
      {"semicolon wins over an earlier bad escape",
       MakeRequest("GET", "/?a=%zz&b=1;2", "", ""),
       "invalid semicolon separator in query",
       {}},
      {"bad escape in value",
       MakeRequest("GET", "/v1/tickets?whmcs=%zz", "", ""),
       "invalid URL escape \"%zz\"",
       {}},
      {"first bad escape is reported",
       MakeRequest("GET", "/?a=%4&b=%x1", "", ""),
       "invalid URL escape \"%4\"",
       {}},
      {"bad escape in key, at most three bytes quoted",
       MakeRequest("GET", "/?%g12345=1", "", ""),
       "invalid URL escape \"%g1\"",
       {}},
      {"bad escape quoted with escapes",
       MakeRequest("GET", "/?a=%\xff", "", ""),
       "invalid URL escape \"%\\xff\"",
       {}},
      {"trailing percent",
       MakeRequest("GET", "/?a=%", "", ""),
       "invalid URL escape \"%\"",
       {}},
      {"body error wins over query error",
       MakeRequest("POST", "/?a=%zz", kUrlencoded, "b=%yy"),
       "invalid URL escape \"%yy\"",
       {}},
      {"body semicolon",
       MakeRequest("POST", "/", kUrlencoded, "a=1;b=2"),
       "invalid semicolon separator in query",
       {}},
      {"body too large by size",
       MakeRequest("POST", "/?q=1", kUrlencoded,
                   std::string(kMaxFormBody + 1, 'a')),
       "http: POST too large",
       {}},
      {"too large wins over a bad parameter",
       MakeRequest("POST", "/", "application/x-www-form-urlencoded; x",
                   std::string(kMaxFormBody + 1, 'a')),
       "http: POST too large",
       {}},
      {"bad parameter wins over body and query errors",
       MakeRequest("POST", "/?a=%zz", "application/x-www-form-urlencoded; x",
                   "a;b"),
       "mime: invalid media parameter",
       {}},
      {"unparsable content type",
       MakeRequest("POST", "/?q=1", "text/", "whmcs=b"),
       "mime: expected token after slash",
       {}},
      {"content type is not checked for GET",
       MakeRequest("GET", "/?q=1", "/", ""),
       "",
       {{"q", {"1"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Form> form = ParseForm(c.request);
    if (!c.error.empty()) {
      // This must stop the test on success, because calling error() on a result that holds a value
      // is undefined.
      ASSERT_FALSE(form.has_value());
      EXPECT_EQ(form.error().message, c.error);
      // Skips the value checks below, which would stop the test at a result that is meant to be an
      // error.
      continue;
    }
    ASSERT_TRUE(form.has_value()) << form.error().message;
    ExpectForm(*form, c.want);
  }
}

TEST(ParseFormTest, BodyAtLimitIsRead) {
  // "a=" takes two bytes, so the body is exactly kMaxFormBody long. The parser refuses only longer
  // ones, and the table above covers one byte more.
  std::string body = "a=" + std::string(kMaxFormBody - 2, 'x');
  const Result<Form> form =
      ParseForm(MakeRequest("POST", "/", kUrlencoded, body));
  ASSERT_TRUE(form.has_value()) << form.error().message;
  ExpectForm(*form, {{"a", {body.substr(2)}}});
}

TEST(ParseFormTest, BodyCutByServerIsTooLarge) {
  Request r = MakeRequest("PUT", "/?q=1", kUrlencoded, "a=1");
  // The body is just three bytes, so the flag alone must cause the error, whatever the size says.
  r.body_too_large = true;
  const Result<Form> form = ParseForm(r);
  ASSERT_FALSE(form.has_value());
  EXPECT_EQ(form.error().message, "http: POST too large");

  // Only a body that would be read can be too large.
  r.headers = {{"Content-Type", "multipart/form-data; boundary=b"}};
  // The flag is still set, but it is consulted only for the urlencoded type. The multipart body is
  // therefore ignored and the query is read as usual.
  const Result<Form> multipart = ParseForm(r);
  ASSERT_TRUE(multipart.has_value());
  ExpectForm(*multipart, {{"q", {"1"}}});
}

TEST(ParseMediaTypeTest, Table) {
  struct Case {
    std::string in;
    std::string type;   // when it parses
    std::string error;  // else
  };
  // "text/plain;" passes because a lone ';' at the end is allowed, but in "; ;" the leftover is
  // more than one ';' and is an error. "a=1; A=1" passes because keys are lower-cased and a repeat
  // with the same value is accepted; with A=2 the values differ. The row starting with
  // \xe2\x84\xaa is the Kelvin sign, which lower-cases to a plain k. No-break spaces around the
  // type are trimmed like ordinary ones.
  const Case cases[] = {
      {"application/x-www-form-urlencoded", "application/x-www-form-urlencoded",
       ""},
      {"  Text/HTML ; Charset=\"utf-8\" ; q=1;", "text/html", ""},
      {"text/plain;", "text/plain", ""},
      {"text/plain; ;", "", "mime: invalid media parameter"},
      {"text/plain; a=1; A=1", "text/plain", ""},
      {"text/plain; a=\"x\\\"y\"", "text/plain", ""},
      {"attachment", "attachment", ""},
      {"\xc2\xa0text/plain\xc2\xa0", "text/plain", ""},
      {"\xe2\x84\xaa"
       "ey/x",
       "key/x", ""},
      {"", "", "mime: no media type"},
      {"   ", "", "mime: no media type"},
      {"/plain", "", "mime: no media type"},
      {"text plain", "", "mime: expected slash after first token"},
      {"t\xc3\xa9xt/plain", "", "mime: expected slash after first token"},
      {"text/", "", "mime: expected token after slash"},
      {"text/plain/x", "", "mime: unexpected content after media subtype"},
      {"text/plain x", "", "mime: unexpected content after media subtype"},
      {"text/plain; a", "", "mime: invalid media parameter"},
      {"text/plain; a=", "", "mime: invalid media parameter"},
      {"text/plain; a=\"open", "", "mime: invalid media parameter"},
      {"text/plain; a=b c", "", "mime: invalid media parameter"},
      {"text/plain; =b", "", "mime: invalid media parameter"},
      {"text/plain; a=1; A=2", "", "mime: duplicate parameter name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const Result<std::string> got = ParseMediaType(c.in);
    if (!c.error.empty()) {
      // Prints the type that was wrongly accepted, so a failure shows what the parser made of the
      // input.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message, c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.type);
    }
  }
}

TEST(UnescapeTest, PlusIsSpaceOnlyInQueries) {
  struct Case {
    std::string in;
    // The expected result when '+' is read as a space; path is the result when it is kept. An
    // escaped plus, "%2B" or "%2b", gives '+' in both.
    std::string query;
    std::string path;
  };
  const Case cases[] = {
      {"a+b%2Bc%2b", "a b+c+", "a+b+c+"},
      {"%00%7e%7E", std::string("\0~~", 3), std::string("\0~~", 3)},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The fallback text matches no expected value, so a decoding error shows up as an ordinary
    // mismatch and the remaining rows still run.
    EXPECT_EQ(QueryUnescape(c.in).value_or("<error>"), c.query);
    EXPECT_EQ(PathUnescape(c.in).value_or("<error>"), c.path);
  }
}

}  // namespace
}  // namespace tf::http

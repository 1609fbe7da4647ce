// Request targets, paths and forms on any bytes.
//
// The input is read whole as a path, a request target, an escaped text, a
// query and a media type; and, split at its first two line feeds, as the
// Content-Type, request target and body of a POST whose form is read.
// Properties are those the contracts in http/path.h and http/form.h state, and
// round trips through our own escaping.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "http/form.h"
#include "http/message.h"
#include "http/path.h"

namespace tf::http {
namespace {

using fuzz::Failed;

// Decides both what EscapeAll leaves as it is and which bytes CheckEscapes accepts unescaped in
// any place, so widening it weakens that check as well.
bool IsUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
}

// Every byte but the unreserved ones as %XX, in lower-case hex to differ
// from EscapePath.
std::string EscapeAll(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : s) {
    if (IsUnreserved(c)) {
      out += c;
      continue;
    }
    // A plain char may be signed, and a byte such as 0xe9 would then give a negative index. As
    // unsigned it splits into 0xe and 0x9, written as "%e9".
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

using Values = std::map<std::string, std::vector<std::string>>;

// The map sorts the keys, so two forms compare equal whatever order their keys came in, while the
// values of one key keep their order and must match in it.
Values AllValues(const Form& form) {
  Values out;
  for (const std::string& key : form.Keys()) out[key] = form.Values(key);
  return out;
}

// For failure reports only: nothing is escaped, and each pair ends in "&", so key a with values 1
// and 2 shows as "a=1&a=2&".
std::string Show(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const std::string& value : list) {
      out += key;
      out += '=';
      out += value;
      out += '&';
    }
  }
  return out;
}

// Compares addresses, not text: an equal copy held elsewhere does not pass. An empty part passes
// wherever it points, since an empty view may have a null pointer.
bool Within(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() &&
          part.data() + part.size() <= whole.data() + whole.size());
}

// Failed does not return, so each step may rely on those before it: dropping the first byte
// further down needs the leading slash established here.
void CheckCleanPath(std::string_view path) {
  const std::string clean = CleanPath(path);
  if (!clean.starts_with('/')) Failed("clean path not rooted", {{"in", path}});
  if (CleanPath(clean) != clean) {
    Failed("CleanPath not idempotent", {{"in", path}, {"clean", clean}});
  }
  // The root is left out because its only slash is also its last, which says nothing about how the
  // input ended.
  if (clean != "/" && clean.ends_with('/') != path.ends_with('/')) {
    Failed("trailing slash not kept as it was",
           {{"in", path}, {"clean", clean}});
  }
  // Going on with "/" would leave an empty rest, which the loop would report as an empty element.
  if (clean == "/") return;
  // No empty, "." or ".." element is left.
  std::string_view rest = std::string_view(clean).substr(1);
  // Only one slash is taken off, the one allowed at the end: "/a/b/" leaves "a/b", while "/a//"
  // leaves "a/", whose empty last element is then reported.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    if (element.empty() || element == "." || element == "..") {
      Failed("element left in a clean path", {{"in", path}, {"clean", clean}});
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

bool IsUpperHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

void CheckEscapes(std::string_view text) {
  const std::string escaped = EscapePath(text);
  Result<std::string> back = PathUnescape(escaped);
  if (!back || *back != text) {
    Failed("EscapePath does not read back",
           {{"in", text}, {"escaped", escaped}});
  }
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" at the very end has i + 2 equal to the size and
      // fails before either digit is read.
      if (i + 2 >= escaped.size() || !IsUpperHex(escaped[i + 1]) ||
          !IsUpperHex(escaped[i + 2])) {
        Failed("bad escape written", {{"escaped", escaped}});
      }
      i += 2;
    } else if (!IsUnreserved(c) && std::string_view("$&+,/:;=@*").find(c) ==
                                       std::string_view::npos) {
      Failed("byte left unescaped", {{"in", text}, {"escaped", escaped}});
    }
  }

  // The two unescapers differ only in "+", which the query form reads as a
  // space.
  std::string spaced;
  // "a+b" becomes "a%20b", which the path form reads as "a b". A malformed escape stays malformed:
  // in "%4+" the plus turns into "%", which is no more a hex digit than "+" was.
  for (const char c : text) {
    if (c == '+') {
      spaced += "%20";
    } else {
      spaced += c;
    }
  }
  Result<std::string> query = QueryUnescape(text);
  Result<std::string> path = PathUnescape(spaced);
  // Both must succeed or both fail. Once that holds, a good query result means the path result can
  // be read too. Error texts are not compared, as the two inputs may differ.
  if (query.has_value() != path.has_value() || (query && *query != *path)) {
    Failed("QueryUnescape and PathUnescape disagree", {{"in", text}});
  }
  if (!query && !query.error().message.starts_with("invalid URL escape \"%")) {
    Failed("unlisted unescape error", {{"error", query.error().message}});
  }
}

void CheckTarget(std::string_view target) {
  const std::optional<TargetParts> parts = SplitTarget(target);
  if (!parts) return;
  const std::size_t q = target.find('?');
  // The query is compared only when there is a "?", so q + 1 never wraps around from npos.
  // "/a?b?c" must give "b?c", and "/a?" an empty query with has_query set.
  if (parts->has_query != (q != std::string_view::npos) ||
      (parts->has_query && parts->query != target.substr(q + 1))) {
    Failed("query not split at the first ?", {{"target", target}});
  }
  if (!Within(parts->origin, target) ||
      !Within(parts->userinfo, parts->origin) || !Within(parts->path, target)) {
    Failed("parts are not views into the target", {{"target", target}});
  }
  // Without a "?" q is npos, and this is the whole target.
  const std::string_view before_query = target.substr(0, q);
  if (std::string(parts->origin) + std::string(parts->path) != before_query) {
    Failed("origin and path do not make up the target", {{"target", target}});
  }
  if (parts->origin.empty()) {
    if (parts->path != "*" && !parts->path.starts_with('/')) {
      Failed("origin-form path not rooted", {{"target", target}});
    }
  } else if (!parts->path.empty() && !parts->path.starts_with('/')) {
    Failed("absolute-form path not rooted", {{"target", target}});
  }
}

void CheckQuery(std::string_view query) {
  Form form;
  const Status parsed = ParseQueryInto(query, form);
  bool has_semicolon = query.find(';') != std::string_view::npos;
  // A semicolon anywhere takes precedence over other faults: "%zz;" must be refused for the
  // semicolon, not for the escape.
  if (has_semicolon && (parsed || parsed.error().message !=
                                      "invalid semicolon separator in query")) {
    Failed("semicolon not refused first", {{"query", query}});
  }
  if (!has_semicolon && !parsed &&
      !parsed.error().message.starts_with("invalid URL escape ")) {
    Failed("unlisted query error", {{"error", parsed.error().message}});
  }
  // What was read, written with every byte escaped, reads back the same.
  const Values values = AllValues(form);
  std::string written;
  for (const auto& [key, list] : values) {
    for (const std::string& value : list) {
      // The first pair adds at least "=", even with an empty key and value, so written is empty
      // only before it.
      if (!written.empty()) written += '&';
      written += EscapeAll(key);
      written += '=';
      written += EscapeAll(value);
    }
  }
  Form again;
  if (!ParseQueryInto(written, again) || AllValues(again) != values) {
    Failed("query written back reads differently",
           {{"query", query}, {"written", written}, {"read", Show(values)}});
  }
}

void CheckMediaType(std::string_view value) {
  Result<std::string> type = ParseMediaType(value);
  if (!type) {
    if (!type.error().message.starts_with("mime: ")) {
      Failed("unlisted media type error", {{"error", type.error().message}});
    }
    return;
  }
  // At most one slash is asked for, so a type without any passes. Upper-case letters, blanks,
  // control bytes and bytes from 0x7f up do not.
  const bool well_formed =
      !type->empty() && std::count(type->begin(), type->end(), '/') <= 1 &&
      std::none_of(type->begin(), type->end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (c >= 'A' && c <= 'Z') || b <= 0x20 || b >= 0x7f;
      });
  if (!well_formed)
    Failed("media type not lower-case tokens", {{"type", *type}});
  // A type already in its final form must read as itself.
  Result<std::string> again = ParseMediaType(*type);
  if (!again || *again != *type)
    Failed("media type not stable", {{"type", *type}});
}

// A POST form holds the body's values, then the query's, for each key.
void CheckForm(std::string_view input) {
  // For "T\n/p?a=1\na=2" the line feeds are at 1 and 8, so the target is the 6 bytes from 2,
  // "/p?a=1", and the body is "a=2". Later line feeds belong to the body.
  const std::size_t first = input.find('\n');
  if (first == std::string_view::npos) return;
  const std::size_t second = input.find('\n', first + 1);
  if (second == std::string_view::npos) return;
  Request request;
  request.method = "POST";
  request.headers.push_back(
      Header{"Content-Type", std::string(input.substr(0, first))});
  request.target = std::string(input.substr(first + 1, second - first - 1));
  request.body = std::string(input.substr(second + 1));
  Result<Form> form = ParseForm(request);

  // An empty Content-Type stands for application/octet-stream here, so the expected form takes
  // nothing from the body.
  Result<std::string> media =
      ParseMediaType(request.headers[0].value.empty()
                         ? std::string_view("application/octet-stream")
                         : std::string_view(request.headers[0].value));
  Form body;
  Form query;
  const bool body_read = media && *media == "application/x-www-form-urlencoded";
  // A body of another type is not parsed and cannot make the form fail; its values stay empty.
  const bool body_ok =
      !body_read || ParseQueryInto(request.body, body).has_value();
  const bool query_ok = ParseQueryInto(request.RawQuery(), query).has_value();
  // The expected outcome is worked out from the separate parsers: ParseForm must succeed exactly
  // when the media type, the body if read, and the query all do.
  if (media && body_ok && query_ok) {
    if (!form) Failed("sound form refused", {{"error", form.error().message}});
    Values want = AllValues(body);
    for (const auto& [key, list] : AllValues(query)) {
      // Appending keeps the body's values in front: body "a=2" with query "a=1" wants 2, then 1. A
      // key found only in the query starts from an empty list.
      want[key].insert(want[key].end(), list.begin(), list.end());
    }
    if (AllValues(*form) != want) {
      Failed("form values not body first, then query",
             {{"got", Show(AllValues(*form))}, {"want", Show(want)}});
    }
  } else if (form) {
    Failed("faulty form accepted", {{"input", input}});
  }
}

}  // namespace
}  // namespace tf::http

// The checks share no state, so their order is free. A failed property aborts inside its check,
// and input that a parser properly refuses still ends in 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input = tf::fuzz::AsText(data, size);
  tf::http::CheckCleanPath(input);
  tf::http::CheckEscapes(input);
  tf::http::CheckTarget(input);
  tf::http::CheckQuery(input);
  tf::http::CheckMediaType(input);
  tf::http::CheckForm(input);
  return 0;
}

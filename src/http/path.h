#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tf::http {

// The canonical form of a decoded URL path: "" becomes "/", a leading "/" is
// added when missing, runs of "/" collapse, "." elements are dropped, ".."
// removes the element before it (and is dropped at the root). A trailing "/"
// is kept when `path` had one, unless the result is "/" itself.
std::string CleanPath(std::string_view path);

// `path` escaped for the path of a URL: ASCII letters, digits and
// "-_.~$&+,/:;=@" stay as they are, every other byte becomes "%XX" (upper-case
// hex). The path "*" is left alone.
std::string EscapePath(std::string_view path);

// The pieces of a request target, as views into it.
struct TargetParts {
  std::string_view
      origin;  // "http://host:8080" of an absolute-form target, else ""
  std::string_view
      userinfo;  // "user:pass" before the "@" in the authority, else ""
  std::string_view path;   // raw, percent escapes kept
  std::string_view query;  // after the first "?", raw
  bool has_query = false;  // the target holds a "?" (the query may be empty)
};

// Splits a request target. Accepted forms: a path starting with "/"
// ("/v1/x?a=b"), "*", and an absolute URI ("http://host/x", "http:/x"), whose
// scheme is letters followed by letters, digits, "+", "-" or ".". Anything
// else (e.g. "foo", "http:foo", ":x") is not a request target: nullopt.
// The query is split off at the first "?" before anything else.
std::optional<TargetParts> SplitTarget(std::string_view target);

}  // namespace tf::http

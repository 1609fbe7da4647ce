/*
 * Brings decoded paths into one form, escapes paths for use in a URL and cuts a raw request target
 * into its pieces. The three functions keep no state and do not call each other. CleanPath and
 * EscapePath return new strings, while SplitTarget returns views, so the text given to it must
 * outlive the result.
 */
#include "http/path.h"

#include <cstddef>
#include <vector>

#include "util/ascii.h"
#include "util/url.h"

namespace tf::http {
namespace {

bool PathByteNeedsEscape(char c) {
  if (IsAsciiAlpha(c) || IsAsciiDigit(c)) return false;
  return std::string_view("-_.~$&+,/:;=@").find(c) == std::string_view::npos;
}

// Whether CleanPath gives `path` back as it is: a rooted path without empty,
// "." or ".." elements (a trailing slash aside).
bool IsClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // For "/a/" the position reaches the end right after the last slash, so a trailing slash is not
  // taken for an empty element. In "//" the second slash is still inside the range and gives one.
  for (std::size_t pos = 1; pos < path.size();) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view element = path.substr(pos, slash - pos);
    if (element.empty() || element == "." || element == "..") return false;
    pos = slash + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (IsClean(path)) return std::string(path);
  if (path.empty()) return "/";
  // Elements kept so far; ".." pops, which is why a stack of views is enough.
  std::vector<std::string_view> elements;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view element = path.substr(pos, slash - pos);
    // After the last element `slash` is path.size(), so this passes the end and stops the loop.
    pos = slash + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // At the root there is nothing to pop, so "/../../a" becomes "/a".
      if (!elements.empty()) elements.pop_back();
      continue;
    }
    elements.push_back(element);
  }
  std::string clean;
  clean.reserve(path.size() + 2);
  for (std::string_view element : elements) {
    clean += '/';
    clean += element;
  }
  // "/a/.." leaves no elements and does not end in a slash, so without this line the result would
  // be empty.
  if (clean.empty()) return "/";
  // The input decides, not the elements: "/v1/tickets/../" gives "/v1/", but "/v1/tickets/." gives
  // "/v1/tickets".
  if (path.back() == '/') clean += '/';
  return clean;
}

std::string EscapePath(std::string_view path) {
  if (path == "*") return std::string(path);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    // '%' is escaped as well, so the path must not be escaped already: "%20" would become "%2520".
    if (!PathByteNeedsEscape(c)) {
      out += c;
      continue;
    }
    // Where char is signed, a byte such as 0xC3 would be negative and index outside the digits.
    // Unsigned, it gives 12 and 3, written "%C3".
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0f];
  }
  return out;
}

std::optional<TargetParts> SplitTarget(std::string_view target) {
  TargetParts parts;
  std::string_view rest = target;
  // Cut off first, so that a ':' or '/' inside the query cannot be taken for part of the scheme or
  // path.
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.query = rest.substr(q + 1);
    parts.has_query = true;
    rest = rest.substr(0, q);
  }
  // A target starting with "//" is a path too: "//x/y" names no authority.
  if (rest == "*" || rest.starts_with('/')) {
    parts.path = rest;
    return parts;
  }
  // No scheme, or an empty one (":x"), is no absolute form.
  const std::size_t colon = SchemeEnd(rest);
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view after = rest.substr(colon + 1);
  // Only the "scheme:/path" and "scheme://authority/path" shapes name a
  // resource on this server; an opaque "scheme:x" does not.
  if (!after.starts_with('/')) return std::nullopt;
  std::size_t origin_length = colon + 1;
  if (after.starts_with("//")) {
    const std::string_view authority_and_path = after.substr(2);
    const std::size_t slash = authority_and_path.find('/');
    const std::string_view authority = authority_and_path.substr(0, slash);
    // The last '@' ends the user part, so "a@b@host" gives "a@b".
    if (const std::size_t at = authority.rfind('@');
        at != std::string_view::npos) {
      parts.userinfo = authority.substr(0, at);
    }
    origin_length += 2 + authority.size();
  }
  parts.origin = rest.substr(0, origin_length);
  parts.path = rest.substr(origin_length);
  return parts;
}

}  // namespace tf::http

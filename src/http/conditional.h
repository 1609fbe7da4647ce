#pragma once

// Conditional GET: entity tags, HTTP dates and the If-None-Match /
// If-Modified-Since decision (RFC 9110 §13).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"
#include "util/time.h"

namespace tf::http {

// A strong entity tag of `bytes`: the first 128 bits of their SHA-256 in
// hexadecimal, quoted. The same bytes give the same tag everywhere.
std::string StrongTag(std::string_view bytes);

// "Tue, 05 Mar 2024 07:08:09 GMT" (IMF-fixdate) of `t`, to the second.
std::string FormatHttpDate(const Time& t);

// Unix seconds of an HTTP date in any of its three forms (IMF-fixdate,
// RFC 850, asctime); nullopt when it cannot be read.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

// Whether a GET of a representation tagged `etag` and last modified at
// `modified` is answered 304: with If-None-Match, when one of its tags
// matches `etag` by weak comparison (or it is "*"); without it, when
// If-Modified-Since holds a readable date at or after `modified` (to the
// second).
bool NotModified(const Request& r, std::string_view etag, const Time& modified);

}  // namespace tf::http

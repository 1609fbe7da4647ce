#pragma once

// The gzip form (RFC 1952) of a document, for replies sent with
// Content-Encoding: gzip.

#include <string>
#include <string_view>

#include "util/error.h"

namespace tf {

// `bytes` deflated at zlib's level 6 in a gzip member with mtime 0, so the
// same bytes always give the same output.
[[nodiscard]] Result<std::string> Gzip(std::string_view bytes);

// The bytes of the gzip members of `compressed`, one after another. Error:
// zlib's message when they are not whole gzip members.
[[nodiscard]] Result<std::string> Gunzip(std::string_view compressed);

}  // namespace tf

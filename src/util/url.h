#pragma once

// Pieces of URL syntax that several readers of addresses share.

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tf {

// `s` with each %XX escape (two hex digits in either case) replaced by its
// byte, and with `plus_is_space` each "+" by a blank. Fails on a "%" that is
// not followed by two hex digits with `invalid URL escape "%zz"`, quoting the
// escape (at most three bytes).
[[nodiscard]] Result<std::string> PercentDecode(std::string_view s,
                                                bool plus_is_space = false);

// As PercentDecode, but an escape that does not decode is kept as written.
std::string PercentDecodeLenient(std::string_view s);

// Appends `s` with every byte but letters, digits and "-._~" (RFC 3986's
// unreserved ones) as %XX, upper-case; a space as "+" when `space_as_plus`
// (urlencoded forms), else as %20.
void AppendPercentEscaped(std::string& out, std::string_view s,
                          bool space_as_plus);

// Where the scheme at the start of `url` ends: the offset of the ":" that
// follows a letter and then any letters, digits, "+", "-" or "."; 0 when
// `url` starts with ":"; npos when it starts with no scheme.
std::size_t SchemeEnd(std::string_view url);

// Whether `url` is an absolute http or https URL: that scheme (in either
// case), "//" and a host, optionally userinfo and a port of digits, then a
// path, query or fragment; no byte in it a blank or a control character.
bool IsAbsoluteHttpUrl(std::string_view url);

}  // namespace tf

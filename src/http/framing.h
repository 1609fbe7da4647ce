#pragma once

// How the server draws the line between one request and the next: the limits
// it reads a request within, and the body framings it accepts. Free of Beast,
// so that other readers of the same bytes (tests, fuzzers) check the very
// rules the server applies.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tf::http {

// The most bytes a request's header may take (request line and fields)
// before it is refused with 431.
inline constexpr std::uint32_t kRequestHeaderLimit = 8192;
// The most body bytes the server reads; a request that declares or sends
// more goes to its handler with body_too_large set, and nothing more is read
// from its connection.
inline constexpr std::uint64_t kRequestBodyLimit = 10485760;

// Whether the body framing of a request is beyond doubt, so that no reader in
// front of the server can draw its end elsewhere (request smuggling). Taken
// are chunked coding last, and Content-Length alone (RFC 9112 6.1, 6.3).
// `transfer_encodings` are the values of the request's Transfer-Encoding
// fields in order, `content_length_fields` the number of its Content-Length
// fields, `version` the HTTP version as 10 or 11.
//
// Returns the status line that refuses the request: "400 Bad Request" for a
// Transfer-Encoding in HTTP/1.0, next to Content-Length, without "chunked"
// last, or with "chunked" twice; "501 Not Implemented" for sound framing
// with other codings below the chunks. nullopt when the framing is sound.
std::optional<std::string_view> FramingFault(
    std::span<const std::string_view> transfer_encodings,
    std::size_t content_length_fields, unsigned version);

// Whether the extensions of a chunk (the text between its size and the CRLF
// that ends its line) hold no control byte other than HTAB, as the chunk
// grammar demands (RFC 9112 7.1.1). Beast's parser checks that grammar but
// takes any byte inside a quoted extension value, a bare LF included; a
// reader in front of the server that ends lines at a bare LF would then
// see other chunks than the server. A request with such a chunk gets
// "400 Bad Request".
bool ChunkExtensionsSound(std::string_view extensions);

}  // namespace tf::http

#pragma once

// Hashes, keyed and plain, and comparisons of credentials (OpenSSL
// underneath).

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tf {

using Sha256Digest = std::array<unsigned char, 32>;

// HMAC-SHA256 of `message` under `key` (RFC 2104); nullopt only when OpenSSL
// cannot run it (no memory), which callers treat as a mismatch.
[[nodiscard]] std::optional<Sha256Digest> HmacSha256(std::string_view key,
                                                     std::string_view message);

// SHA-256 of `message` in lowercase hex (64 characters); nullopt only when
// OpenSSL cannot run it (no memory).
[[nodiscard]] std::optional<std::string> Sha256Hex(std::string_view message);

// Whether `a` and `b` hold the same bytes, in a time that depends on neither
// their contents nor where they differ; only their lengths may show.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tf

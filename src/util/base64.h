#pragma once

// Standard base64 (RFC 4648 section 4: "+" and "/", padded with "=").

#include <optional>
#include <string>
#include <string_view>

namespace tf {

// `bytes` in padded standard base64.
std::string Base64Encode(std::string_view bytes);

// The bytes of strict standard base64: a multiple of four characters of the
// alphabet, the last one or two of them may be "=" padding; no white space,
// no line breaks. nullopt for anything else.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace tf

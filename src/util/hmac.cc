/*
 * Wraps OpenSSL's one-shot HMAC and digest calls and its constant-time compare. The hash functions
 * return a value only if the call succeeded and reported exactly 32 bytes, so a partly filled
 * digest does not reach a caller.
 */
#include "util/hmac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace tf {

std::optional<Sha256Digest> HmacSha256(std::string_view key,
                                       std::string_view message) {
  Sha256Digest out{};
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()),
           message.size(), out.data(), &size) == nullptr ||
      size != out.size()) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> Sha256Hex(std::string_view message) {
  Sha256Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(message.data(), message.size(), digest.data(), &size,
                 EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    return std::nullopt;
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size());
  for (const unsigned char byte : digest) {
    // High half first: 0xBA gives index 11, 'b', then index 10, 'a'.
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty views are equal; their data() may be null, so it is not passed on.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tf

#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tf::store {

// Seals upstream secrets for storage with AES-256-GCM under one 32-byte key.
// A sealed value reads "tfsec:v2:" followed by the standard base64 (with
// padding) of nonce (12 bytes) || ciphertext || tag (16 bytes); the name of
// the upstream it belongs to is the associated data, so a value moved to
// another upstream's row does not open. Values of earlier releases read
// "tfsec:v1:" in the same layout without associated data and still open.
// Every seal draws a fresh random nonce. Immutable once made, so safe to
// share between threads.
class SecretBox {
 public:
  // The visible marker of the values Seal makes; plain secrets never carry
  // it.
  static constexpr std::string_view kPrefix = "tfsec:v2:";
  // The marker of values sealed without associated data (earlier releases).
  static constexpr std::string_view kUnboundPrefix = "tfsec:v1:";

  // A box for the key given as base64 of exactly 32 bytes; fails otherwise.
  [[nodiscard]] static Result<std::shared_ptr<const SecretBox>> FromBase64Key(
      std::string_view key_b64);

  // A box for the key in UPSTREAM_SECRET_KEY, or in the file named by
  // UPSTREAM_SECRET_KEY_FILE (one trailing line feed dropped); a null pointer
  // (and no error) when neither is set (or both are empty); fails on a
  // malformed key, a file that cannot be read, or both set.
  [[nodiscard]] static Result<std::shared_ptr<const SecretBox>>
  FromEnvironment();

  // The sealed form of `plain`, bound to the upstream `name`. Fails only
  // when the crypto library does.
  [[nodiscard]] Result<std::string> Seal(std::string_view plain,
                                         std::string_view name) const;

  // The plain text of a value made by Seal under the same key for the same
  // `name` (any name for a "tfsec:v1:" value). Fails on a value that is not
  // sealed, is malformed, was altered, was sealed for another name or under
  // another key. Error texts never contain the secret.
  [[nodiscard]] Result<std::string> Open(std::string_view stored,
                                         std::string_view name) const;

  // The sealed-value marker `stored` begins with ("tfsec:v1:" or
  // "tfsec:v2:"), or empty when it carries none.
  static std::string_view MarkerOf(std::string_view stored);
  // Whether `stored` carries a sealed-value marker.
  static bool IsSealed(std::string_view stored);

  SecretBox(const SecretBox&) = delete;
  SecretBox& operator=(const SecretBox&) = delete;
  ~SecretBox();

 private:
  static constexpr std::size_t kKeySize = 32;
  explicit SecretBox(const std::array<unsigned char, kKeySize>& key);
  std::array<unsigned char, kKeySize> key_;
};

}  // namespace tf::store

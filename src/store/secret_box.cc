/*
 * Encrypts secrets into marked base64 text and decrypts them again, under a key taken from a
 * base64 string, an environment variable or a file. FromEnvironment picks the source and hands its
 * text to FromBase64Key, which checks the length and makes the box. Seal lays nonce, ciphertext
 * and tag in one buffer, encodes it and puts the marker in front. Open reads the marker first,
 * because it decides whether the name takes part in authentication, and then undoes those steps.
 * The cipher context is local to each call, so the key is the only state that calls share.
 */
#include "store/secret_box.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>

#include "util/base64.h"
#include "util/io.h"

namespace tf::store {
namespace {

constexpr std::size_t kNonceSize = 12;
// With the nonce this makes 28 bytes the least a sealed value can hold, which is what an empty
// secret gives.
constexpr std::size_t kTagSize = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept {
    EVP_CIPHER_CTX_free(ctx);
  }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The reason of the latest crypto library failure, for error texts.
std::string CryptoReason() {
  // Takes the oldest queued error; the rest of this thread's queue is dropped so that it cannot
  // turn up in the text of a later failure.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

unsigned char* Bytes(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}
const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

SecretBox::SecretBox(const std::array<unsigned char, kKeySize>& key)
    : key_(key) {}

// A plain memset on a dying object may be optimized away; OPENSSL_cleanse is not.
SecretBox::~SecretBox() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<std::shared_ptr<const SecretBox>> SecretBox::FromBase64Key(
    std::string_view key_b64) {
  std::optional<std::string> raw = Base64Decode(key_b64);
  if (!raw) return Fail("secret key is not valid base64");
  const std::size_t got = raw->size();
  std::array<unsigned char, kKeySize> key{};
  // Copied only at the exact length: a longer text would run past the array.
  if (got == kKeySize) std::copy(raw->begin(), raw->end(), key.begin());
  // Wiped before the length check returns, so a key of the wrong size is cleared as well.
  OPENSSL_cleanse(raw->data(), raw->size());
  if (got != kKeySize) {
    return Fail(
        fmt::format("secret key must be {} bytes, got {}", kKeySize, got));
  }
  // The constructor is private, out of reach of make_shared.
  auto box = std::shared_ptr<const SecretBox>(new SecretBox(key));
  // The box holds its own copy by now.
  OPENSSL_cleanse(key.data(), key.size());
  return box;
}

Result<std::shared_ptr<const SecretBox>> SecretBox::FromEnvironment() {
  const char* value = std::getenv("UPSTREAM_SECRET_KEY");
  const char* path = std::getenv("UPSTREAM_SECRET_KEY_FILE");
  const bool has_value = value != nullptr && *value != '\0';
  const bool has_path = path != nullptr && *path != '\0';
  if (has_value && has_path) {
    return Fail(
        "UPSTREAM_SECRET_KEY and UPSTREAM_SECRET_KEY_FILE are both set: set "
        "only one of them");
  }
  if (has_value) {
    auto box = FromBase64Key(value);
    if (!box) return Fail("UPSTREAM_SECRET_KEY: " + box.error().message);
    return box;
  }
  // Success with a null box means no sealing, which RowParams and ServerFromRow both accept.
  if (!has_path) return std::shared_ptr<const SecretBox>();
  std::expected<std::string, ReadError> text = ReadWholeFile(path);
  if (!text) {
    return Fail(fmt::format("UPSTREAM_SECRET_KEY_FILE \"{}\": cannot {} it: {}",
                            path, text.error().opening ? "open" : "read",
                            ErrnoText(text.error().err)));
  }
  // As `base64` and systemd's credentials write it: one line.
  if (text->ends_with('\n')) text->pop_back();
  // Wiped ahead of the error check, so the text is cleared on either outcome.
  auto box = FromBase64Key(*text);
  OPENSSL_cleanse(text->data(), text->size());
  if (!box) {
    return Fail(fmt::format("UPSTREAM_SECRET_KEY_FILE \"{}\": {}", path,
                            box.error().message));
  }
  return box;
}

// The result views one of the two constants, not `stored`, so it stays valid after the argument is
// gone.
std::string_view SecretBox::MarkerOf(std::string_view stored) {
  for (std::string_view marker : {kPrefix, kUnboundPrefix}) {
    if (stored.starts_with(marker)) return marker;
  }
  return {};
}

bool SecretBox::IsSealed(std::string_view stored) {
  return !MarkerOf(stored).empty();
}

Result<std::string> SecretBox::Seal(std::string_view plain,
                                    std::string_view name) const {
  // OpenSSL takes lengths as int; the casts below rely on this check.
  if (plain.size() > static_cast<std::size_t>(INT_MAX) - kTagSize ||
      name.size() > static_cast<std::size_t>(INT_MAX)) {
    return Fail("secret too long to seal");
  }
  // GCM does not pad, so the ciphertext is as long as the text: "s3cret" takes 12 + 6 + 16 = 34
  // bytes, with the tag at offset 18.
  std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
  unsigned char* nonce = Bytes(sealed);
  unsigned char* body = nonce + kNonceSize;
  // A nonce must not repeat under one key, so a failed draw ends the seal instead of going on with
  // the buffer's zeros.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
    return Fail("Unable to seal secret: " + CryptoReason());
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int aad_len = 0;
  int final_len = 0;
  // The order matters: key and nonce, then the name, then the text, and the tag only after the
  // final step has computed it. A null output pointer marks the name as associated data, which is
  // authenticated but not stored.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(),
                         nonce) != 1 ||
      (!name.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &aad_len, Bytes(name),
                         static_cast<int>(name.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), body, &len, Bytes(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG,
                          static_cast<int>(kTagSize),
                          body + plain.size()) != 1) {
    return Fail("Unable to seal secret: " + CryptoReason());
  }
  std::string out(kPrefix);
  out += Base64Encode(sealed);
  return out;
}

Result<std::string> SecretBox::Open(std::string_view stored,
                                    std::string_view name) const {
  const std::string_view marker = MarkerOf(stored);
  if (marker.empty()) return Fail("value is not a sealed secret");
  // Earlier releases bound nothing: their values open for any name.
  const std::string_view aad = marker == kPrefix ? name : std::string_view();
  std::optional<std::string> raw = Base64Decode(stored.substr(marker.size()));
  if (!raw) return Fail("sealed secret is not valid base64");
  // The lower bound also keeps the subtraction below from wrapping: 34 bytes leave a body of 6,
  // and 28 leave 0.
  if (raw->size() < kNonceSize + kTagSize ||
      raw->size() > static_cast<std::size_t>(INT_MAX) ||
      aad.size() > static_cast<std::size_t>(INT_MAX)) {
    return Fail("sealed secret has an invalid length");
  }
  const std::size_t body_size = raw->size() - kNonceSize - kTagSize;
  unsigned char* nonce = Bytes(*raw);
  unsigned char* body = nonce + kNonceSize;
  unsigned char* tag = body + body_size;
  std::string plain(body_size, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int aad_len = 0;
  int final_len = 0;
  // Decryption writes text to `plain` before the tag is checked, so the buffer must not leave this
  // function until the final step succeeds.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(),
                         nonce) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(ctx.get(), nullptr, &aad_len, Bytes(aad),
                         static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), Bytes(plain), &len, body,
                        static_cast<int>(body_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG,
                          static_cast<int>(kTagSize), tag) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Fail("Unable to open sealed secret: " + CryptoReason());
  }
  // GCM reports a tag mismatch (another key or name, altered bytes) only
  // here.
  if (EVP_DecryptFinal_ex(ctx.get(), Bytes(plain) + len, &final_len) != 1) {
    // The message below is fixed, so the queue is emptied here rather than by CryptoReason.
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    return Fail(
        "sealed secret failed authentication (wrong key or altered value)");
  }
  return plain;
}

}  // namespace tf::store

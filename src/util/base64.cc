#include "util/base64.h"

#include <openssl/evp.h>

#include <algorithm>

#include "util/ascii.h"

namespace tf {
namespace {

// Input bytes per library call: whole groups of three, so that chunks join
// without padding in between, and few enough for the library's int lengths.
constexpr std::size_t kChunkBytes = 3 * (1 << 20);
constexpr std::size_t kChunkText = kChunkBytes / 3 * 4;

bool IsAlphabet(char c) {
  return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '+' || c == '/';
}

unsigned char* Bytes(std::string& s, std::size_t at) {
  return reinterpret_cast<unsigned char*>(s.data() + at);
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  // The library ends its output with a NUL byte: room for it, cut after.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kChunkBytes) {
    const std::string_view chunk = bytes.substr(at, kChunkBytes);
    written += static_cast<std::size_t>(EVP_EncodeBlock(
        Bytes(out, written), Bytes(chunk), static_cast<int>(chunk.size())));
  }
  out.resize(written);
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // The library's decoder is more lenient than this function promises: it
  // trims blanks and line breaks at both ends and reads "=" anywhere as zero
  // bits. So the text is checked here, and the library only turns groups of
  // four characters into bytes. The bytes go straight into the result: they
  // may be a key, which must not be left behind in a buffer of our own.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') {
    ++pad;
  }
  if (!std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(pad),
                   IsAlphabet)) {
    return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t written = 0;
  for (std::size_t at = 0; at < text.size(); at += kChunkText) {
    const std::string_view chunk = text.substr(at, kChunkText);
    const int n = EVP_DecodeBlock(Bytes(out, written), Bytes(chunk),
                                  static_cast<int>(chunk.size()));
    if (n < 0) return std::nullopt;
    written += static_cast<std::size_t>(n);
  }
  // Padding decodes as zero bytes that are no part of the data.
  out.resize(written - pad);
  return out;
}

}  // namespace tf

/*
 * Judges whether a request's body has one undisputed end, and whether the text after a chunk's
 * size is free of control bytes. FramingFault flattens the Transfer-Encoding values into one list
 * of codings, then tests for the 400 faults before the 501, so a request with both gets 400. Both
 * functions are stateless and depend on their arguments alone.
 */
#include "http/framing.h"

#include <algorithm>
#include <vector>

namespace tf::http {
namespace {

bool IsListSpace(char c) { return c == ' ' || c == '\t'; }

char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsChunked(std::string_view coding) {
  constexpr std::string_view kChunked = "chunked";
  // "chunked;q=1" fails here, with 11 characters against 7.
  if (coding.size() != kChunked.size()) return false;
  for (std::size_t i = 0; i < coding.size(); ++i) {
    if (AsciiLower(coding[i]) != kChunked[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> FramingFault(
    std::span<const std::string_view> transfer_encodings,
    std::size_t content_length_fields, unsigned version) {
  if (transfer_encodings.empty()) return std::nullopt;
  std::vector<std::string_view> codings;
  for (std::string_view rest : transfer_encodings) {
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      // Without a comma, `comma` is npos and substr takes the whole rest.
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view()
                                             : rest.substr(comma + 1);
      while (!item.empty() && IsListSpace(item.front())) item.remove_prefix(1);
      while (!item.empty() && IsListSpace(item.back())) item.remove_suffix(1);
      if (!item.empty()) codings.push_back(item);  // lists may hold empty items
    }
  }
  constexpr std::string_view kBadRequest = "400 Bad Request";
  // HTTP/1.0 has no transfer codings: a client that sends one speaks
  // neither version.
  if (version < 11) return kBadRequest;
  if (content_length_fields > 0) return kBadRequest;
  // The empty test must come first, since back() on an empty vector is undefined; the value " , "
  // gets here with no codings.
  if (codings.empty() || !IsChunked(codings.back())) return kBadRequest;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (IsChunked(codings[i])) return kBadRequest;
  }
  // Sound framing, but a coding below the chunks that nothing here undoes.
  if (codings.size() > 1) return "501 Not Implemented";
  return std::nullopt;
}

bool ChunkExtensionsSound(std::string_view extensions) {
  return std::none_of(extensions.begin(), extensions.end(), [](char c) {
    // Where char is signed, 0xff is -1 and would pass for a control byte; as unsigned it is 255.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && c != '\t') || b == 0x7f;
  });
}

}  // namespace tf::http

/*
 * Packs a byte string into one gzip member with zlib and unpacks one or more members back. Both
 * directions refuse oversized input, then open a stream, run it over the caller's bytes in place
 * and close it once the result or error has been built. Packing needs a single deflate call into a
 * buffer sized beforehand; unpacking loops, as the output size is not known.
 */
#include "util/gzip.h"

#include <zlib.h>

#include <limits>
#include <string>

namespace tf {
namespace {

constexpr int kLevel = 6;
constexpr int kGzipWindowBits = 15 + 16;  // +16: a gzip wrapper, not zlib's

Error ZlibError(const z_stream& s, std::string_view what) {
  return Error{std::string(what) + ": " +
               (s.msg != nullptr ? s.msg : "zlib failed")};
}

}  // namespace

Result<std::string> Gzip(std::string_view bytes) {
  // zlib counts in uInt: a document past it (4 GiB) is refused, never cut.
  if (bytes.size() > std::numeric_limits<uInt>::max() / 2) {
    return std::unexpected(Error{"gzip: document too large"});
  }
  z_stream s{};
  if (deflateInit2(&s, kLevel, Z_DEFLATED, kGzipWindowBits, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(ZlibError(s, "gzip"));
  }
  // deflateBound is at least the final size, so one Z_FINISH call can complete; with the input
  // held to half of uInt's range, the bound still fits avail_out.
  std::string out(deflateBound(&s, static_cast<uLong>(bytes.size())), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  s.avail_in = static_cast<uInt>(bytes.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  Result<std::string> result = std::move(out);
  if (rc != Z_STREAM_END) result = std::unexpected(ZlibError(s, "gzip"));
  deflateEnd(&s);
  return result;
}

Result<std::string> Gunzip(std::string_view compressed) {
  if (compressed.size() > std::numeric_limits<uInt>::max() / 2) {
    return std::unexpected(Error{"gunzip: input too large"});
  }
  z_stream s{};
  if (inflateInit2(&s, kGzipWindowBits) != Z_OK) {
    return std::unexpected(ZlibError(s, "gunzip"));
  }
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  s.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  while (true) {
    s.next_out = reinterpret_cast<Bytef*>(chunk);
    s.avail_out = sizeof chunk;
    rc = inflate(&s, Z_NO_FLUSH);
    // Appended before rc is looked at, since the call that ends a member also delivers its last
    // bytes.
    out.append(chunk, sizeof chunk - s.avail_out);
    if (rc == Z_STREAM_END) {
      if (s.avail_in == 0) break;
      // Another member follows, as gzip(1) writes for concatenated files.
      if (inflateReset(&s) != Z_OK) break;
      continue;
    }
    if (rc != Z_OK) break;
    // A full chunk may leave output pending inside zlib, so used-up input counts as truncation
    // only when room was left.
    if (s.avail_in == 0 && s.avail_out != 0) {
      rc = Z_BUF_ERROR;  // the input ended inside a member
      break;
    }
  }
  Result<std::string> result = std::move(out);
  if (rc != Z_STREAM_END) {
    result =
        std::unexpected(rc == Z_BUF_ERROR ? Error{"gunzip: truncated input"}
                                          : ZlibError(s, "gunzip"));
  }
  inflateEnd(&s);
  return result;
}

}  // namespace tf

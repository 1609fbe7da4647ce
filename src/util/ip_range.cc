/*
 * Reads addresses and CIDR lists into a 16-byte form and tests membership bit by bit. A list is
 * split at commas, each entry trimmed, its address parsed and its prefix length moved to the
 * 128-bit scale, so that Contains needs no case for the family. The first bad entry ends the parse
 * with its error.
 */
#include "util/ip_range.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

#include "util/ascii.h"
#include "util/quote.h"

namespace tf {
namespace {

constexpr std::array<unsigned char, 12> kMappedPrefix = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

Result<IpRange> ParseRange(std::string_view entry) {
  const std::size_t slash = entry.find('/');
  // With no slash, substr(0, npos) is the whole entry, and the range keeps its 128 bits: a single
  // address.
  Result<IpAddress> address = ParseIpAddress(entry.substr(0, slash));
  if (!address) return std::unexpected(address.error());
  // By its spelling: ::ffff:10.0.0.0/104 is a range of 128-bit form.
  const int width =
      entry.substr(0, slash).find(':') == std::string_view::npos ? 32 : 128;
  IpRange range{*address, 128};
  if (slash != std::string_view::npos) {
    const std::string_view digits = entry.substr(slash + 1);
    int bits = 0;
    // Three digits at most keep bits under 1000, so it cannot overflow.
    bool ok = !digits.empty() && digits.size() <= 3;
    for (const char c : digits) {
      ok = ok && IsAsciiDigit(c);
      if (ok) bits = bits * 10 + (c - '0');
    }
    if (!ok || bits > width) {
      return Fail(
          fmt::format("{}: the prefix length is not a number from 0 "
                      "to {}",
                      Quote(entry), width));
    }
    range.bits = bits + (128 - width);
  }
  for (int i = range.bits; i < 128; ++i) {
    range.first.bytes[static_cast<std::size_t>(i / 8)] &=
        static_cast<unsigned char>(~(0x80u >> (i % 8)));
  }
  return range;
}

}  // namespace

bool IpAddress::IsV4() const {
  return std::memcmp(bytes.data(), kMappedPrefix.data(),
                     kMappedPrefix.size()) == 0;
}

// Compares the leading bits one at a time; with bits at 0 the loop does not run and every address
// matches.
bool IpRange::Contains(const IpAddress& address) const {
  for (int i = 0; i < bits; ++i) {
    const auto byte = static_cast<std::size_t>(i / 8);
    const unsigned mask = 0x80u >> (i % 8);
    if ((address.bytes[byte] & mask) != (first.bytes[byte] & mask)) {
      return false;
    }
  }
  return true;
}

Result<IpAddress> ParseIpAddress(std::string_view text) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string owned(text);
  IpAddress address;
  in_addr v4{};
  if (inet_pton(AF_INET, owned.c_str(), &v4) == 1) {
    std::memcpy(address.bytes.data(), kMappedPrefix.data(),
                kMappedPrefix.size());
    // inet_pton gives network byte order, so the four bytes go after the prefix unchanged.
    std::memcpy(address.bytes.data() + kMappedPrefix.size(), &v4, 4);
    return address;
  }
  if (inet_pton(AF_INET6, owned.c_str(), address.bytes.data()) == 1) {
    return address;
  }
  return Fail(fmt::format("{} is not an IPv4 or IPv6 address", Quote(text)));
}

Result<std::vector<IpRange>> ParseIpRanges(std::string_view text) {
  std::vector<IpRange> out;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = Trimmed(text.substr(0, comma));
    if (entry.empty()) return Fail("an entry is empty");
    Result<IpRange> range = ParseRange(entry);
    if (!range) return std::unexpected(range.error());
    out.push_back(*range);
    // Tested after the entry is stored, so a trailing comma leads to one more pass, which fails on
    // the empty rest.
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

std::string IpText(const IpAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.IsV4()) {
    inet_ntop(AF_INET, address.bytes.data() + kMappedPrefix.size(), text,
              sizeof text);
  } else {
    inet_ntop(AF_INET6, address.bytes.data(), text, sizeof text);
  }
  return text;
}

}  // namespace tf

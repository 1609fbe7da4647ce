/*
 * Reads values out of a libpq result in binary format. Rows shares ownership of the result, while
 * Row and Field carry only a raw pointer and indexes, so both depend on a living Rows. The typed
 * readers check the column's type OID before decoding bytes, and answer nullopt when the type
 * doesn't fit. Timestamps pass through DecodeTimestamp, then UnixNanos, then Timestamp.
 */
#include "db/rows.h"

#include <libpq-fe.h>

#include <limits>

namespace tf::db {
namespace {

// Type OIDs of the server's catalog.
constexpr std::uint32_t kInt8Oid = 20;
constexpr std::uint32_t kInt2Oid = 21;
constexpr std::uint32_t kInt4Oid = 23;
constexpr std::uint32_t kTimestampOid = 1114;
constexpr std::uint32_t kTimestamptzOid = 1184;
constexpr std::uint32_t kJsonbOid = 3802;

// PostgreSQL counts timestamps from 2000-01-01T00:00:00Z.
constexpr Wide kPgEpochUnixMicros = Wide{946'684'800} * 1'000'000;

// A big-endian two's complement integer of `bytes`' length.
std::int64_t BigEndianSigned(std::string_view bytes) {
  std::uint64_t bits = 0;
  for (const char byte : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(byte);
  }
  const auto width = static_cast<unsigned>(bytes.size() * 8);
  // Bytes FF FE give bits 0xFFFE and width 16; the top bit is set, so the upper 48 bits are filled
  // and the result is -2. At width 64 the shift below would be undefined, and no extension is
  // needed.
  if (width < 64 && (bits >> (width - 1)) != 0) {
    bits |= ~std::uint64_t{0} << width;  // sign extension
  }
  return static_cast<std::int64_t>(bits);
}

}  // namespace

bool Field::is_null() const { return PQgetisnull(result_, row_, column_) != 0; }

std::uint32_t Field::type() const {
  return static_cast<std::uint32_t>(PQftype(result_, column_));
}

std::string_view Field::bytes() const {
  // The view points into the result's own memory; Text() makes a copy that can outlive it.
  return std::string_view(
      PQgetvalue(result_, row_, column_),
      static_cast<std::size_t>(PQgetlength(result_, row_, column_)));
}

std::optional<std::string> Field::Text() const {
  if (is_null()) return std::nullopt;
  return std::string(bytes());
}

std::optional<std::int64_t> Field::Int64() const {
  const std::uint32_t t = type();
  // Width 0 marks any other type, so an 8-byte timestamp is not mistaken for an int8.
  const std::size_t width = t == kInt2Oid   ? 2
                            : t == kInt4Oid ? 4
                            : t == kInt8Oid ? 8
                                            : 0;
  if (is_null() || width == 0 || bytes().size() != width) return std::nullopt;
  return BigEndianSigned(bytes());
}

std::optional<std::int64_t> Field::UnixNanos() const {
  const std::uint32_t t = type();
  if (is_null() || (t != kTimestampOid && t != kTimestamptzOid)) {
    return std::nullopt;
  }
  const std::optional<std::int64_t> micros = DecodeTimestamp(bytes());
  if (!micros) return std::nullopt;
  // The sum and product are formed in Wide because microseconds that fit 64 bits may not fit once
  // multiplied by 1000. A stored 0 becomes 946'684'800'000'000'000.
  return Clamp((Wide{*micros} + kPgEpochUnixMicros) * 1000);
}

std::optional<Time> Field::Timestamp() const {
  const std::optional<std::int64_t> nanos = UnixNanos();
  if (!nanos) return std::nullopt;
  // A zone-less timestamp holds UTC wall-clock time; a timestamptz is an
  // instant, shown in the service's own zone.
  return type() == kTimestampOid ? InUtc(*nanos) : InLocalZone(*nanos);
}

std::optional<std::string> Field::Json() const {
  std::optional<std::string> v = Text();
  // The type is checked too, so a character column starting with this byte keeps it.
  if (v && type() == kJsonbOid && v->starts_with('\x01')) v->erase(0, 1);
  return v;
}

std::size_t Row::size() const {
  return static_cast<std::size_t>(PQnfields(result_));
}

Field Row::operator[](std::size_t column) const {
  return Field(result_, row_, static_cast<int>(column));
}

std::size_t Rows::size() const {
  return result_ ? static_cast<std::size_t>(PQntuples(result_.get())) : 0;
}

std::size_t Rows::columns() const {
  return result_ ? static_cast<std::size_t>(PQnfields(result_.get())) : 0;
}

std::uint32_t Rows::column_type(std::size_t c) const {
  return static_cast<std::uint32_t>(
      PQftype(result_.get(), static_cast<int>(c)));
}

Row Rows::operator[](std::size_t r) const {
  return Row(result_.get(), static_cast<int>(r));
}

std::optional<std::int64_t> DecodeTimestamp(std::string_view binary) {
  if (binary.size() != 8) return std::nullopt;
  const std::int64_t micros = BigEndianSigned(binary);
  // The server sends infinity and -infinity as these two extremes, which are not instants to
  // calculate with.
  if (micros == std::numeric_limits<std::int64_t>::max() ||
      micros == std::numeric_limits<std::int64_t>::min()) {
    return std::nullopt;
  }
  return micros;
}

}  // namespace tf::db

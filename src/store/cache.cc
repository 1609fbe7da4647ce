// The response cache: upstream answers kept as JSON rows of `requestlog` and
// `ticketlog`, served while younger than five minutes.

#include "store/cache.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "feed/pipeline.h"
#include "log/log.h"
#include "store/config.h"
#include "store/pool.h"
#include "whmcs/records.h"
#include "whmcs/server.h"

namespace tf::store {
namespace {

// Time differences are taken exactly before they are clamped to 64 bits.
__extension__ typedef __int128 Wide;

// PostgreSQL counts timestamps from 2000-01-01T00:00:00Z.
constexpr Wide kPgEpochUnixMicros = Wide{946'684'800} * 1'000'000;

constexpr std::uint32_t kTimestampOid = 1114;
constexpr std::uint32_t kTimestamptzOid = 1184;
constexpr std::uint32_t kJsonbOid = 3802;

constexpr std::string_view kSelectTicketList =
    "SELECT response,lastupdated FROM requestlog WHERE server = $1 "
    "ORDER BY lastupdated DESC LIMIT 1";

// The ticket id lives only inside the stored document. PostgreSQL's JSON
// operators (and the cast to jsonb) decode every string escape of the
// document, not just the member asked for, and fail on \u0000, which text
// cannot hold; our writer emits \u0000 for a NUL in a reply. So each \u0000
// escape becomes \u0001 before the document is read. Escaped backslashes are
// set aside first as the raw byte 0x01, which no JSON text holds, so that the
// characters \\u0000 (a backslash, then "u0000") are left alone. Going
// through the text form works whether `response` is json, jsonb or text.
// Both statements use exactly the expression the ticketlog index of
// db/schema.sql is built on, so they are index scans.
constexpr std::string_view kSelectTicket =
    R"sql(SELECT lastupdated, response FROM ticketlog WHERE server = $1 )sql"
    R"sql(AND (replace(replace(replace(response::text, '\\', E'\x01'), )sql"
    R"sql('\u0000', '\u0001'), E'\x01', '\\')::json ->> 'ticketid') = $2 )sql"
    R"sql(ORDER BY lastupdated DESC LIMIT 1)sql";

constexpr std::string_view kDeleteTicketRows =
    R"sql(DELETE FROM ticketlog WHERE server = $1 )sql"
    R"sql(AND (replace(replace(replace(response::text, '\\', E'\x01'), )sql"
    R"sql('\u0000', '\u0001'), E'\x01', '\\')::json ->> 'ticketid') = $2)sql";

std::int64_t Clamp(Wide v) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (v < kMin) return kMin;
  if (v > kMax) return kMax;
  return static_cast<std::int64_t>(v);
}

// Unix nanoseconds of a binary timestamp/timestamptz value; nullopt for NULL,
// infinity, or a column of another type.
std::optional<std::int64_t> ReadUnixNanos(std::uint32_t type,
                                          const std::optional<std::string>& v) {
  if (!v || (type != kTimestampOid && type != kTimestamptzOid)) {
    return std::nullopt;
  }
  const std::optional<std::int64_t> micros = DecodeTimestamp(*v);
  if (!micros) return std::nullopt;
  return Clamp((Wide{*micros} + kPgEpochUnixMicros) * 1000);
}

// A zone-less timestamp holds UTC wall-clock time; a timestamptz is an
// instant, shown in the service's own zone.
Time ToTime(std::uint32_t type, std::int64_t unix_nanos) {
  return type == kTimestampOid ? InUtc(unix_nanos) : InLocalZone(unix_nanos);
}

Status CheckInsertCount(const QueryResult& res) {
  if (res.error) return std::unexpected(*res.error);
  if (res.rows_affected != 1) {
    return Fail(
        fmt::format("Invalid number of rows affected ({})", res.rows_affected));
  }
  return {};
}

// Stores a ticket's details and drops the older rows of the same ticket in
// one transaction, so `ticketlog` holds one row per ticket instead of growing
// on every refetch. The older rows go first: the new row then needs no
// marking to survive the delete, and both steps commit or neither does.
Status StoreTicketRow(Pool& pool, const std::string& insert,
                      std::span<const std::string> params,
                      std::int64_t ticketid) {
  auto lease = pool.Acquire();
  if (!lease) return std::unexpected(lease.error());
  // Any way out before COMMIT leaves the transaction open; the lease rolls
  // it back when it returns the connection.
  if (QueryResult res = lease->Exec("BEGIN", {}); res.error) {
    return std::unexpected(*res.error);
  }
  const std::array<std::string, 2> match = {params[0],
                                            std::to_string(ticketid)};
  if (QueryResult res = lease->Exec(kDeleteTicketRows, match); res.error) {
    return std::unexpected(*res.error);
  }
  if (Status st = CheckInsertCount(lease->Exec(insert, params)); !st) {
    return st;
  }
  if (QueryResult res = lease->Exec("COMMIT", {}); res.error) {
    return std::unexpected(*res.error);
  }
  return {};
}

}  // namespace

std::string ReadDocument(std::uint32_t type, std::string bytes) {
  if (type == kJsonbOid && !bytes.empty() && bytes.front() == '\x01') {
    bytes.erase(0, 1);
  }
  return bytes;
}

std::optional<Time> ReadTime(std::uint32_t type,
                             const std::optional<std::string>& value) {
  const std::optional<std::int64_t> nanos = ReadUnixNanos(type, value);
  if (!nanos) return std::nullopt;
  return ToTime(type, *nanos);
}

std::string_view TableName(CacheTable table) {
  switch (table) {
    case CacheTable::kRequestLog:
      return "requestlog";
    case CacheTable::kTicketLog:
      return "ticketlog";
  }
  return "requestlog";
}

bool IsFresh(const Time& now,
             std::optional<std::int64_t> lastupdated_unix_nanos) {
  return feed::IsFresh(now, lastupdated_unix_nanos
                                ? std::optional<Time>(
                                      InUtc(*lastupdated_unix_nanos))
                                : std::nullopt);
}

template <class Record>
Status StoreServerResponse(Pool& pool, const Record& record,
                           std::string_view server, CacheTable table) {
  auto doc = whmcs::EncodeJson(record);
  if (!doc) return std::unexpected(doc.error());
  const std::string insert = fmt::format(
      "INSERT INTO {} (server,response) VALUES ($1, $2)", TableName(table));
  const std::array<std::string, 2> params = {std::string(server),
                                             std::move(*doc)};
  if constexpr (std::is_same_v<Record, whmcs::GetTicketResponse>) {
    if (table == CacheTable::kTicketLog) {
      return StoreTicketRow(pool, insert, params, record.Ticketid);
    }
  }
  return CheckInsertCount(pool.Exec(insert, params));
}

template Status StoreServerResponse<whmcs::GetTicketsResponse>(
    Pool&, const whmcs::GetTicketsResponse&, std::string_view, CacheTable);
template Status StoreServerResponse<whmcs::GetTicketResponse>(
    Pool&, const whmcs::GetTicketResponse&, std::string_view, CacheTable);

Result<std::int64_t> ClearServerResponses(Pool& pool, std::string_view server,
                                          CacheTable table) {
  return ClearServerResponses(
      [&pool](std::string_view sql, std::span<const std::string> params) {
        return pool.Exec(sql, params);
      },
      server, table);
}

Result<std::int64_t> ClearServerResponses(const Runner& run,
                                          std::string_view server,
                                          CacheTable table) {
  log::Info("Clearing cache responses",
            {{"table", TableName(table)}, {"server", server}});
  const std::array<std::string, 1> params = {std::string(server)};
  QueryResult res = run(
      fmt::format("DELETE FROM {} WHERE server = $1", TableName(table)),
      params);
  if (res.error) return std::unexpected(*res.error);
  return res.rows_affected;
}

std::optional<CachedTicketList> LookupTicketList(Pool& pool,
                                                 std::string_view server,
                                                 const Time& now) {
  const std::array<std::string, 1> params = {std::string(server)};
  QueryResult res = pool.Exec(kSelectTicketList, params);
  if (res.error || res.rows.empty() || res.column_types.size() != 2) {
    return std::nullopt;
  }
  auto& row = res.rows.front();
  if (row.size() != 2 || !row[0]) return std::nullopt;
  CachedTicketList out;
  out.response = ReadDocument(res.column_types[0], std::move(*row[0]));
  const std::optional<std::int64_t> nanos =
      ReadUnixNanos(res.column_types[1], row[1]);
  if (nanos) out.lastupdated = ToTime(res.column_types[1], *nanos);
  out.fresh = IsFresh(now, nanos);
  return out;
}

}  // namespace tf::store

namespace tf {

Result<whmcs::GetTicketResponse> Config::GetCachedTicket(
    std::int64_t id, const Server& srv) const {
  if (!dbpool) return Fail("no database pool");
  const std::array<std::string, 2> params = {srv.Name, std::to_string(id)};
  store::QueryResult res = dbpool->Exec(store::kSelectTicket, params);
  if (res.error) return std::unexpected(*res.error);
  if (res.rows.empty()) return feed::ReadCachedTicket(std::nullopt, Now());
  auto& row = res.rows.front();
  if (row.size() != 2 || res.column_types.size() != 2) {
    return Fail("unexpected number of columns in ticketlog row");
  }
  feed::TicketRow found;
  found.lastupdated = store::ReadTime(res.column_types[0], row[0]);
  if (row[1]) {
    found.response = store::ReadDocument(res.column_types[1], std::move(*row[1]));
  }
  return feed::ReadCachedTicket(found, Now());
}

}  // namespace tf

// The response cache: upstream answers kept as JSON rows of `requestlog` and
// `ticketlog`, served while younger than five minutes.

#include "store/cache.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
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

// Stores a ticket's details and drops the older rows of the same ticket in
// one transaction, so `ticketlog` holds one row per ticket instead of growing
// on every refetch. The older rows go first: the new row then needs no
// marking to survive the delete, and both steps commit or neither does.
Status StoreTicketRow(Pool& pool, const std::string& insert,
                      std::span<const std::string> params,
                      std::int64_t ticketid) {
  auto lease = pool.Acquire();
  if (!lease) return std::unexpected(lease.error());
  auto tx = Transaction::Begin(*lease);
  if (!tx) return std::unexpected(tx.error());
  const std::array<std::string, 2> match = {params[0],
                                            std::to_string(ticketid)};
  if (auto deleted = tx->Exec(kDeleteTicketRows, match); !deleted) {
    return std::unexpected(deleted.error());
  }
  if (Status st = CheckAffected(tx->Exec(insert, params), 1); !st) return st;
  return tx->Commit();
}

}  // namespace

std::string_view TableName(CacheTable table) {
  return table == CacheTable::kTicketLog ? "ticketlog" : "requestlog";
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
  return CheckAffected(pool.Exec(insert, params), 1);
}

template Status StoreServerResponse<whmcs::GetTicketsResponse>(
    Pool&, const whmcs::GetTicketsResponse&, std::string_view, CacheTable);
template Status StoreServerResponse<whmcs::GetTicketResponse>(
    Pool&, const whmcs::GetTicketResponse&, std::string_view, CacheTable);

template <class Db>
Result<std::int64_t> ClearServerResponses(Db& db, std::string_view server,
                                          CacheTable table) {
  log::Info("Clearing cache responses",
            {{"table", TableName(table)}, {"server", server}});
  const std::array<std::string, 1> params = {std::string(server)};
  DbResult<Rows> res =
      db.Exec(fmt::format("DELETE FROM {} WHERE server = $1", TableName(table)),
              params);
  if (!res) return std::unexpected(res.error());
  return res->affected();
}

template Result<std::int64_t> ClearServerResponses(Pool&, std::string_view,
                                                   CacheTable);
template Result<std::int64_t> ClearServerResponses(Lease&, std::string_view,
                                                   CacheTable);

Status CheckAffected(const DbResult<Rows>& res, std::int64_t want) {
  if (!res) return std::unexpected(res.error());
  if (res->affected() != want) {
    return Fail(
        fmt::format("Invalid number of rows affected ({})", res->affected()));
  }
  return {};
}

std::optional<CachedTicketList> LookupTicketList(Pool& pool,
                                                 std::string_view server,
                                                 const Time& now) {
  const std::array<std::string, 1> params = {std::string(server)};
  DbResult<Rows> res = pool.Exec(kSelectTicketList, params);
  if (!res) {
    log::Error("Unable to read cached ticket list",
               {{"server", server}, {"error", res.error().message}});
    return std::nullopt;
  }
  if (res->empty() || res->columns() != 2) return std::nullopt;
  const Row row = res->front();
  std::optional<std::string> response = row[0].Json();
  if (!response) return std::nullopt;
  CachedTicketList out;
  out.response = std::move(*response);
  out.lastupdated = row[1].Timestamp();
  out.fresh = feed::IsFresh(now, out.lastupdated);
  return out;
}

}  // namespace tf::store

namespace tf {

Result<whmcs::GetTicketResponse> Config::GetCachedTicket(
    std::int64_t id, const Server& srv) const {
  if (!dbpool) return Fail("no database pool");
  const std::array<std::string, 2> params = {srv.Name, std::to_string(id)};
  store::DbResult<store::Rows> res = dbpool->Exec(store::kSelectTicket, params);
  if (!res) return std::unexpected(res.error());
  if (res->empty()) return feed::ReadCachedTicket(std::nullopt, Now());
  if (res->columns() != 2) {
    return Fail("unexpected number of columns in ticketlog row");
  }
  const store::Row row = res->front();
  feed::TicketRow found;
  found.lastupdated = row[0].Timestamp();
  found.response = row[1].Json();
  return feed::ReadCachedTicket(found, Now());
}

}  // namespace tf

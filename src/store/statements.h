#pragma once

// Every statement the store sends on the application's tables (upstream,
// requestlog, ticketlog), each written out whole as SQL. Parameters are
// named per statement.
//
// The ticket id as stored inside a ticketlog document is read by one
// expression, always the same:
//   (replace(replace(replace(response::text, '\\', E'\x01'),
//            '\u0000', '\u0001'), E'\x01', '\\')::json ->> 'ticketid')
// PostgreSQL's JSON operators (and the cast to jsonb) decode every string
// escape of the document, not just the member asked for, and fail on
// \u0000, which text cannot hold; our writer emits \u0000 for a NUL in a
// reply. So each \u0000 escape becomes \u0001 before the document is read.
// Escaped backslashes are set aside first as the raw byte 0x01, which no
// JSON text holds, so that the characters \\u0000 (a backslash, then
// "u0000") are left alone. Going through the text form works whether
// `response` is json, jsonb or text. It is exactly the expression the
// ticketlog index of db/schema.sql is built on, so the statements that use
// it are index scans; an edit here is an edit there.
//
// A row's identity is `ctid::text || '/' || xmin::text`: it differs for a
// row registered anew under the same name, and changes with every update.

#include <string_view>

namespace tf::store {

// clang-format off

// The upstream row of $1: server, backend, endpoint, identifier, secret,
// the row's identity and its zone. The zone is read through the row's JSON
// form: NULL when none is set and on tables made before the column, so one
// statement serves both.
inline constexpr std::string_view kSelectServer = R"sql(
SELECT server, backend, endpoint, identifier, secret,
       ctid::text || '/' || xmin::text, to_jsonb(u) ->> 'timezone'
  FROM upstream u
 WHERE server = $1;
)sql";

// Whether the table `upstream` (as the search path finds it) has the column
// `timezone`: "true" or "false", and NULL while there is no such table.
inline constexpr std::string_view kHasZoneColumn = R"sql(
SELECT CASE WHEN to_regclass('upstream') IS NOT NULL THEN
       EXISTS (SELECT 1 FROM pg_attribute
                WHERE attrelid = to_regclass('upstream')
                  AND attname = 'timezone' AND attnum > 0
                  AND NOT attisdropped)::text END
)sql";

// Every upstream: server, endpoint, backend and the time of its newest list
// row (NULL when none), by name in byte order. Never the credentials.
inline constexpr std::string_view kListUpstreams = R"sql(
SELECT u.server, u.endpoint, u.backend,
       (SELECT max(r.lastupdated) FROM requestlog r WHERE r.server = u.server)
  FROM upstream u
 ORDER BY u.server COLLATE "C"
)sql";

// Registers an upstream: $1 server, $2 endpoint, $3 identifier, $4 secret,
// $5 backend.
inline constexpr std::string_view kInsertServer = R"sql(
INSERT INTO upstream (server, endpoint, identifier, secret, backend)
VALUES ($1, $2, $3, $4, $5)
)sql";

// kInsertServer with $6 the zone ('' for none) on a table that has the
// column.
inline constexpr std::string_view kInsertServerWithZone = R"sql(
INSERT INTO upstream (server, endpoint, identifier, secret, backend, timezone)
VALUES ($1, $2, $3, $4, $5, NULLIF($6, ''))
)sql";

// Whether upstream $1 is registered: one row when it is.
inline constexpr std::string_view kUpstreamExists = R"sql(
SELECT 1 FROM upstream WHERE server = $1
)sql";

// Replaces the values of upstream $1: $2 endpoint, $3 identifier, $4 secret,
// $5 backend (its cache rows go with kDelete*LogRows). The row's identity
// changes, so a fetch begun with the old values stores nothing.
inline constexpr std::string_view kUpdateServer = R"sql(
UPDATE upstream SET endpoint = $2, identifier = $3, secret = $4, backend = $5
 WHERE server = $1
)sql";

// kUpdateServer with $6 the zone ('' clears it) on a table that has the
// column.
inline constexpr std::string_view kUpdateServerWithZone = R"sql(
UPDATE upstream SET endpoint = $2, identifier = $3, secret = $4, backend = $5,
                    timezone = NULLIF($6, '')
 WHERE server = $1
)sql";

// Removes the upstream $1 (its cache rows go with kDelete*LogRows).
inline constexpr std::string_view kDeleteServer = R"sql(
DELETE FROM upstream WHERE server = $1
)sql";

// The newest list row of $1: its identity, time and document.
inline constexpr std::string_view kNewestList = R"sql(
SELECT ctid::text || '/' || xmin::text AS version, lastupdated, response
  FROM requestlog
 WHERE server = $1
 ORDER BY lastupdated DESC
 LIMIT 1
)sql";

// The probe of upstream $1, run only while the database's snapshot differs
// from $4; then the snapshot (and the server's start, so that another
// server's equal snapshot cannot pass for it). A snapshot lists the
// transactions that had ended when it was taken; while it stays the same, no
// write has been committed anywhere in the database since, and the probe
// would read the same rows.
//
// The probe: the upstream, the identity of its newest list row with the
// row's document unless its identity is $2, of the ticket rows of $1
// stored at or after $3 their count and a sum of hashes of their
// identities, and the zone. A format string: {zone} is one of the zone
// expressions below, chosen once the table's columns are known.
inline constexpr std::string_view kProbe = R"sql(
SELECT p.*, s.snapshot
  FROM (SELECT pg_current_snapshot()::text || ' ' ||
               pg_postmaster_start_time()::text AS snapshot) s
  LEFT JOIN LATERAL (
    SELECT u.server, u.backend, u.endpoint, u.identifier, u.secret,
           u.ctid::text || '/' || u.xmin::text,
           r.version, r.lastupdated,
           CASE WHEN r.version IS DISTINCT FROM $2 THEN r.response END,
           (SELECT count(*) || '/' ||
                   coalesce(sum(hashtext(f.ctid::text || '/' || f.xmin::text)), 0)
              FROM ticketlog f
             WHERE f.server = $1 AND f.lastupdated >= $3),
           {zone}
      FROM upstream u
      LEFT JOIN LATERAL (
        SELECT ctid::text || '/' || xmin::text AS version, lastupdated, response
          FROM requestlog
         WHERE server = $1
         ORDER BY lastupdated DESC
         LIMIT 1) r ON true
     WHERE u.server = $1 AND s.snapshot IS DISTINCT FROM $4) p ON true
)sql";

// kProbe without the ticket rows (their fingerprint is ''); the snapshot
// known is $3.
inline constexpr std::string_view kProbeNoTickets = R"sql(
SELECT p.*, s.snapshot
  FROM (SELECT pg_current_snapshot()::text || ' ' ||
               pg_postmaster_start_time()::text AS snapshot) s
  LEFT JOIN LATERAL (
    SELECT u.server, u.backend, u.endpoint, u.identifier, u.secret,
           u.ctid::text || '/' || u.xmin::text,
           r.version, r.lastupdated,
           CASE WHEN r.version IS DISTINCT FROM $2 THEN r.response END,
           '', {zone}
      FROM upstream u
      LEFT JOIN LATERAL (
        SELECT ctid::text || '/' || xmin::text AS version, lastupdated, response
          FROM requestlog
         WHERE server = $1
         ORDER BY lastupdated DESC
         LIMIT 1) r ON true
     WHERE u.server = $1 AND s.snapshot IS DISTINCT FROM $3) p ON true
)sql";

// The zone of the probes' upstream row `u`: read through the row's JSON
// form while it is not known whether the table has the column (it reads as
// NULL then), else the column itself or NULL.
inline constexpr std::string_view kZoneFromJson = "to_jsonb(u) ->> 'timezone'";
inline constexpr std::string_view kZoneColumn = "u.timezone";
inline constexpr std::string_view kNoZone = "NULL::text";

// The newest row of each ticket of $1 whose id is in the array $2, the
// oldest time among them, and of the ticket rows of $1 stored since then
// their count and a sum of hashes of their identities (as kProbe).
inline constexpr std::string_view kLookupTickets = R"sql(
WITH newest AS (
  SELECT DISTINCT ON (k) k, lastupdated, response
    FROM (SELECT (replace(replace(replace(response::text, '\\', E'\x01'),
                          '\u0000', '\u0001'), E'\x01', '\\')::json ->> 'ticketid') AS k,
                 lastupdated, response
            FROM ticketlog
           WHERE server = $1
             AND (replace(replace(replace(response::text, '\\', E'\x01'),
                          '\u0000', '\u0001'), E'\x01', '\\')::json ->> 'ticketid')
                 = ANY($2::text[])) s
   ORDER BY k, lastupdated DESC),
since AS (SELECT min(lastupdated) AS t FROM newest)
SELECT n.k, n.lastupdated, n.response, s.t::text,
       (SELECT count(*) || '/' ||
               coalesce(sum(hashtext(f.ctid::text || '/' || f.xmin::text)), 0)
          FROM ticketlog f
         WHERE f.server = $1 AND f.lastupdated >= s.t)
  FROM newest n, since s
)sql";

// Cache rows are written only while the upstream row they were fetched for
// exists (not another registered under the same name since), and it cannot
// go before the write commits: locks the upstream row of $1 whose identity
// is $2, or any when $2 is ''.
inline constexpr std::string_view kLockUpstream = R"sql(
SELECT 1
  FROM upstream
 WHERE server = $1 AND ($2 = '' OR ctid::text || '/' || xmin::text = $2)
   FOR KEY SHARE
)sql";

// Stores the list document $2 of $1 while its upstream row is there (as
// kLockUpstream, with the identity $3). It replaces the upstream's older
// list rows (readers only ever take the newest), so rows do not pile up.
inline constexpr std::string_view kInsertList = R"sql(
WITH ok AS (
  SELECT 1
    FROM upstream
   WHERE server = $1 AND ($3 = '' OR ctid::text || '/' || xmin::text = $3)
     FOR KEY SHARE),
gone AS (
  DELETE FROM requestlog WHERE server = $1 AND EXISTS (SELECT 1 FROM ok))
INSERT INTO requestlog (server, response)
SELECT $1, $2 WHERE EXISTS (SELECT 1 FROM ok)
)sql";

// The start of a write of documents $2, $3, ... of $1: the code appends one
// "($1, $n)" per document, separated by commas.
inline constexpr std::string_view kInsertRequestLogRows = R"sql(
INSERT INTO requestlog (server, response) VALUES )sql";
inline constexpr std::string_view kInsertTicketLogRows = R"sql(
INSERT INTO ticketlog (server, response) VALUES )sql";

// Appended to kInsertTicketLogRows's rows when their stored time is wanted.
inline constexpr std::string_view kReturningTime = R"sql(
RETURNING lastupdated)sql";

// Removes the ticket rows of $1 whose ticket id is in the array $2.
inline constexpr std::string_view kDeleteTickets = R"sql(
DELETE FROM ticketlog
 WHERE server = $1
   AND (replace(replace(replace(response::text, '\\', E'\x01'),
                '\u0000', '\u0001'), E'\x01', '\\')::json ->> 'ticketid')
       = ANY($2::text[])
)sql";

// Removes every cache row of $1 from one table.
inline constexpr std::string_view kDeleteRequestLogRows = R"sql(
DELETE FROM requestlog WHERE server = $1
)sql";
inline constexpr std::string_view kDeleteTicketLogRows = R"sql(
DELETE FROM ticketlog WHERE server = $1
)sql";

// Fetches of one upstream by several processes wait for each other on a
// session-level advisory lock: class id "tf", then the name's hash. One
// statement takes (without waiting) or releases the locks of every name in
// the text array $1; kTryLocks gives each name's place in $1 (from 1) and
// 1 when its lock was granted, else 0.
inline constexpr std::string_view kTryLocks = R"sql(
SELECT t.i, pg_try_advisory_lock(29798, hashtext(t.n))::int
  FROM unnest($1::text[]) WITH ORDINALITY AS t(n, i)
 ORDER BY t.i
)sql";
inline constexpr std::string_view kUnlocks = R"sql(
SELECT count(*) FILTER (WHERE pg_advisory_unlock(29798, hashtext(t.n)))
  FROM unnest($1::text[]) AS t(n)
)sql";

// clang-format on

}  // namespace tf::store

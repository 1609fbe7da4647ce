-- Tables of ticketfeed. Safe to apply repeatedly: every statement is
-- conditional. Statements end with a semicolon at the end of a line.

-- Registered upstreams. `secret` holds either the plain secret or its sealed
-- form ("tfsec:v1:" + base64) when the service runs with UPSTREAM_SECRET_KEY.
-- `timezone` is the IANA zone whose local times the installation's ticket
-- dates are (NULL: UTC).
CREATE TABLE IF NOT EXISTS upstream (
    server     text PRIMARY KEY,
    backend    text NOT NULL,
    endpoint   text NOT NULL,
    identifier text NOT NULL,
    secret     text NOT NULL,
    timezone   text
);

-- Tables made before the column (db/migrations/0001_timezone.sql).
ALTER TABLE upstream ADD COLUMN IF NOT EXISTS timezone text;

-- Cached answers. `json` keeps the stored document byte for byte (jsonb would
-- rewrite numbers, escapes and key order). `timestamptz` denotes an instant
-- whatever the session's time zone.
CREATE TABLE IF NOT EXISTS requestlog (
    server      text NOT NULL,
    response    json NOT NULL,
    lastupdated timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS ticketlog (
    server      text NOT NULL,
    response    json NOT NULL,
    lastupdated timestamptz NOT NULL DEFAULT now()
);

-- Every cache read takes the newest row of one upstream.
CREATE INDEX IF NOT EXISTS requestlog_server_lastupdated_idx
    ON requestlog (server, lastupdated DESC);

CREATE INDEX IF NOT EXISTS ticketlog_server_lastupdated_idx
    ON ticketlog (server, lastupdated DESC);

-- The cached-ticket lookup and the pruning of a ticket's older rows match the
-- ticket id stored inside the document. The expression must stay exactly the
-- one those statements use, or the planner cannot use this index. It reads
-- the document only after turning each \u0000 escape into \u0001 (escaped
-- backslashes set aside meanwhile as a byte no JSON text holds): PostgreSQL
-- refuses to read any member of a document holding \u0000, which a reply
-- with a NUL character is stored with.
CREATE INDEX IF NOT EXISTS ticketlog_server_ticket_idx
    ON ticketlog (server, ((replace(replace(replace(response::text, '\\', E'\x01'), '\u0000', '\u0001'), E'\x01', '\\')::json ->> 'ticketid')), lastupdated DESC);

-- The index of earlier versions, on response::jsonb, which a stored \u0000
-- made fail.
DROP INDEX IF EXISTS ticketlog_server_ticketid_idx;

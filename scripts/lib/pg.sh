# Private PostgreSQL clusters for the run and test commands. Source this file.
# The cluster listens only on a Unix socket inside its own directory, so it
# cannot clash with any other server on the machine. initdb refuses to run as
# root, so the cluster belongs to the `postgres` account. A test cluster
# (pg_ensure) trusts whoever reaches its socket; scripts/run's, which stays,
# uses pg_ensure_private.

PG_BIN=${PG_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)}

# as_pg CMD...: runs CMD as the cluster's owner (or as ourselves when not root).
as_pg() {
  if [[ $(id -u) -eq 0 ]]; then
    (cd / && runuser -u postgres -- "$@")
  else
    "$@"
  fi
}

# pg_ensure DIR PORT: creates the cluster in DIR/data unless it exists, and
# starts it with its socket in DIR/sock. Prints nothing on success.
pg_ensure() {
  pg_init "$1" && pg_start "$1" "$2"
}

# pg_ensure_private DIR PORT: pg_ensure for a cluster that outlives the
# command (scripts/run's): no other local account may reach it. Its socket
# directory is the owner's alone (0700; root passes anyway), and every
# connection authenticates by peer, mapped to the role postgres only for the
# account running this and the cluster's owner. Applied before every start,
# so a cluster made before, trusting everyone, is sealed too (reloaded when
# it runs already). Prints nothing on success.
pg_ensure_private() {
  local dir=$1 port=$2 owner me
  pg_init "$dir" || return 1
  me=$(id -un)
  owner=$me
  if [[ $(id -u) -eq 0 ]]; then owner=postgres; fi
  # The directory holds the server's log too.
  as_pg chmod 0700 "$dir" "$dir/sock"
  as_pg sh -c 'umask 077 && cat >"$1/pg_hba.conf"' sh "$dir/data" <<HBA || return 1
# Written by scripts/lib/pg.sh (pg_ensure_private): local peers mapped in
# pg_ident.conf only; nothing over TCP.
local all all peer map=run
HBA
  as_pg sh -c 'umask 077 && cat >"$1/pg_ident.conf"' sh "$dir/data" <<IDENT || return 1
# Written by scripts/lib/pg.sh (pg_ensure_private).
run $me postgres
run $owner postgres
IDENT
  if as_pg "$PG_BIN/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
    as_pg "$PG_BIN/pg_ctl" -D "$dir/data" reload >/dev/null || {
      echo "pg.sh: the cluster in $dir/data did not reload its authentication" >&2
      return 1
    }
    return 0
  fi
  PG_EXTRA_OPTS="${PG_EXTRA_OPTS:-} -c unix_socket_permissions=0700" pg_start "$dir" "$port"
}

# pg_init DIR: creates the cluster in DIR/data unless it exists; it trusts
# every connection.
pg_init() {
  local dir=$1
  mkdir -p "$dir"
  if [[ $(id -u) -eq 0 ]]; then chown postgres: "$dir"; fi
  if [[ ! -f $dir/data/PG_VERSION ]]; then
    as_pg "$PG_BIN/initdb" -D "$dir/data" --locale=C.UTF-8 -E UTF8 -A trust \
      -U postgres >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; return 1; }
    as_pg mkdir -p "$dir/sock"
  fi
}

# pg_start DIR PORT: starts the cluster in DIR/data unless it runs.
pg_start() {
  local dir=$1 port=$2
  if ! as_pg "$PG_BIN/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
    as_pg "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-p $port -k $dir/sock -c listen_addresses='' -c timezone=UTC ${PG_EXTRA_OPTS:-}" \
      start >/dev/null || { cat "$dir/server.log" >&2; return 1; }
  fi
}

# pg_stop DIR: stops the cluster in DIR if it runs.
pg_stop() {
  local dir=$1
  if [[ -f $dir/data/postmaster.pid ]]; then
    as_pg "$PG_BIN/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
}

# pg_dbstring DIR PORT DB: the connection string of database DB.
pg_dbstring() {
  local host="$1/sock"
  case $host in
    *\'* | *\\*)
      echo "pg.sh: a path holding quotes or backslashes cannot be used: $host" >&2
      return 1
      ;;
    *[[:space:]]*) host="'$host'" ;;  # a path with blanks is quoted
  esac
  echo "host=$host port=$2 user=postgres dbname=$3"
}

# pg_psql DIR PORT DB ARGS...: psql against database DB, stopping on errors.
pg_psql() {
  local dir=$1 port=$2 db=$3
  shift 3
  PGOPTIONS='-c client_min_messages=warning' \
    psql -X -q -v ON_ERROR_STOP=1 -h "$dir/sock" -p "$port" -U postgres -d "$db" "$@"
}

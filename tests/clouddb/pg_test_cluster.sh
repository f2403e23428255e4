#!/usr/bin/env bash
# A throw-away PostgreSQL cluster for the tests of the PostgreSQL cloud backend.
#
#   pg_test_cluster.sh start <folder>   initdb into <folder>/data (a new, private 0700 folder),
#                                       start the server on a Unix socket in <folder> only (no
#                                       TCP port) and print the environment the tests read
#   pg_test_cluster.sh restart <folder> stop it at once and start it again
#   pg_test_cluster.sh stop <folder>    stop it at once and remove the folder
#
# For the tests that need TCP and TLS: PG_TEST_TCP_PORT=<port> listens on 127.0.0.1:<port> as
# well; PG_TEST_TLS_DIR=<folder with server.crt and server.key> turns TLS on.
#
# The server writes as a real one does (fsync on, every commit on disk before it is answered),
# which the benchmarks measure. PG_TEST_FSYNC=off, for the tests only, lets it leave the writing
# to the kernel: quicker, and a crash of the machine would lose the cluster, which a throw-away
# one may.
#
# initdb refuses to run as root: as root the cluster belongs to the unprivileged "postgres"
# system user (or "nobody" when there is none). The administrator role "brimwald_admin" may
# log in without a password over the socket, which only the folder's owner (and root) can reach;
# every other role logs in with a SCRAM password.
set -euo pipefail

cmd="${1:-}"
dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop <folder>" >&2; exit 64; }

bindir=""
for candidate in /usr/lib/postgresql/*/bin; do
  [ -x "$candidate/initdb" ] && bindir="$candidate"
done
if [ -z "$bindir" ] && command -v pg_config >/dev/null 2>&1; then bindir="$(pg_config --bindir)"; fi

owner=""
as_owner() {
  if [ -n "$owner" ]; then
    if command -v runuser >/dev/null 2>&1; then runuser -u "$owner" -- "$@"; else setpriv --reuid="$owner" --regid="$(id -g "$owner")" --clear-groups -- "$@"; fi
  else
    "$@"
  fi
}
if [ "$(id -u)" -eq 0 ]; then
  if id postgres >/dev/null 2>&1; then owner=postgres; else owner=nobody; fi
fi

case "$cmd" in
  start)
    [ -x "$bindir/initdb" ] || { echo "PostgreSQL server programs not found (install postgresql-15)" >&2; exit 1; }
    [ ! -e "$dir" ] || { echo "$dir already exists" >&2; exit 1; }
    mkdir -m 0700 "$dir"
    [ -n "$owner" ] && chown "$owner" "$dir"
    as_owner "$bindir/initdb" -D "$dir/data" -U brimwald_admin --auth-local=trust --auth-host=scram-sha-256 \
      -E UTF8 --locale=C --no-sync >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    as_owner sh -c "cat > '$dir/data/pg_hba.conf'" <<HBA
local all brimwald_admin trust
local all all scram-sha-256
host all all 127.0.0.1/32 scram-sha-256
HBA
    port=5432
    listen=""
    if [ -n "${PG_TEST_TCP_PORT:-}" ]; then port="$PG_TEST_TCP_PORT"; listen="127.0.0.1"; fi
    fsync="${PG_TEST_FSYNC:-on}"
    case "$fsync" in on|off) ;; *) echo "PG_TEST_FSYNC must be on or off" >&2; exit 64 ;; esac
    tls=""
    if [ -n "${PG_TEST_TLS_DIR:-}" ]; then
      cp "$PG_TEST_TLS_DIR/server.crt" "$PG_TEST_TLS_DIR/server.key" "$dir/data/"
      chmod 0600 "$dir/data/server.key"
      [ -n "$owner" ] && chown "$owner" "$dir/data/server.crt" "$dir/data/server.key"
      tls="-c ssl=on -c ssl_cert_file=server.crt -c ssl_key_file=server.key"
    fi
    as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-c listen_addresses='$listen' -c unix_socket_directories='$dir' -c port=$port -c fsync=$fsync -c max_connections=400 -c password_encryption=scram-sha-256 $tls" \
      start >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
    echo "export BRIMWALD_TEST_PGHOST='$dir'"
    echo "export BRIMWALD_TEST_PGPORT=$port"
    echo "export BRIMWALD_TEST_PGADMIN=brimwald_admin"
    echo "export BRIMWALD_TEST_PGDATA='$dir/data'"
    echo "export BRIMWALD_TEST_PGBIN='$bindir'"
    echo "export BRIMWALD_TEST_PGFSYNC=$fsync"
    ;;
  restart)
    as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 restart -m immediate >/dev/null
    ;;
  stop)
    if [ -f "$dir/data/postmaster.pid" ]; then as_owner "$bindir/pg_ctl" -D "$dir/data" stop -m immediate >/dev/null 2>&1 || true; fi
    rm -rf "$dir"
    ;;
  *)
    echo "usage: $0 start|stop <folder>" >&2
    exit 64
    ;;
esac

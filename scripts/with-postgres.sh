#!/usr/bin/env bash
# Runs a command with a throwaway PostgreSQL cluster: initdb into a temporary folder, a free
# port, its socket in that folder. The command finds the cluster's maintenance database in
# PROVAR_TEST_PG_URI (tests create their own databases in it). The cluster is always stopped and
# removed afterwards, also when the command fails or is interrupted.
#   scripts/with-postgres.sh COMMAND [ARGS...]
# PostgreSQL refuses to run as root: as root, the cluster runs as the system user provar-pg
# (created when missing).
set -euo pipefail
if (($# == 0)); then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi

bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ -z "$bindir" ] || [ ! -x "$bindir/initdb" ]; then
  echo "with-postgres: PostgreSQL server programs not found (install the package postgresql)" >&2
  exit 1
fi

as_owner=()
if [ "$(id -u)" -eq 0 ]; then
  if ! id provar-pg >/dev/null 2>&1; then
    useradd --system --no-create-home --shell /usr/sbin/nologin provar-pg
  fi
  as_owner=(runuser -u provar-pg --)
fi

dir=$(mktemp -d /tmp/provar-pg-XXXXXX)
chmod 755 "$dir"
[ ${#as_owner[@]} -gt 0 ] && chown provar-pg "$dir"
started=0
cleanup() {
  if [ "$started" = 1 ]; then
    "${as_owner[@]}" "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A free port: ask the kernel for one, then let PostgreSQL take it.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

"${as_owner[@]}" "$bindir/initdb" -D "$dir/data" -U provar --auth=trust -E UTF8 --no-locale \
  >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
# Only the socket in the folder, no TCP listener; fsync stays on (the tests check durability).
started=1
"${as_owner[@]}" "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
  -o "-p $port -k $dir -c listen_addresses='' -c max_connections=300" start >/dev/null \
  || { cat "$dir/server.log" >&2; exit 1; }

export PROVAR_TEST_PG_URI="postgresql:///postgres?host=$dir&port=$port&user=provar"
set +e
"$@"
status=$?
set -e
exit $status

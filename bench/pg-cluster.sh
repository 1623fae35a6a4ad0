#!/usr/bin/env bash
# Starts a throwaway PostgreSQL cluster on 127.0.0.1 for corvane-bench's
# --compare-postgres, runs a command against it, and stops and removes it.
#
#   bench/pg-cluster.sh [COMMAND ARGS...]
#
# COMMAND runs with PGCONNINFO set to the cluster's connection string;
# without a command the tool runs as
#   build/bin/corvane-bench --compare-postgres "$PGCONNINFO"
# The cluster keeps PostgreSQL's durable defaults (fsync on,
# synchronous_commit on) and lives in a temporary directory on the same
# disk as the default data directory of the tool (/tmp). Installs Debian's
# postgresql package when it is missing (the build and the tests never
# need it). As root, the server runs as the postgres system user.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"

if ! ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1; then
  echo "Installing postgresql"
  sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends postgresql
fi
bindir="$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)"

run_as=()
if [ "$(id -u)" -eq 0 ]; then
  id postgres >/dev/null 2>&1 || useradd --system --no-create-home postgres
  run_as=(runuser -u postgres --)
fi

dir="$(mktemp -d /tmp/corvane-pg-XXXXXX)"
chmod 755 "$dir"
[ ${#run_as[@]} -eq 0 ] || chown postgres "$dir"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"

stop() {
  "${run_as[@]}" "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap stop EXIT

"${run_as[@]}" "$bindir/initdb" -D "$dir/data" -U bench --auth=trust >/dev/null
"${run_as[@]}" "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w \
  -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$dir -c max_connections=100 -c shared_buffers=256MB" \
  start >/dev/null
export PGCONNINFO="host=127.0.0.1 port=$port user=bench dbname=postgres"
echo "PostgreSQL $("$bindir/postgres" --version | awk '{print $3}') on 127.0.0.1:$port"

if [ $# -eq 0 ]; then
  "$repo/build/bin/corvane-bench" --compare-postgres "$PGCONNINFO"
else
  "$@"
fi

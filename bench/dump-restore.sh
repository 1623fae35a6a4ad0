#!/usr/bin/env bash
# The dump and restore round trip, timed: N documents (default 1,000,000) of
# every value type are restored into a fresh server A, dumped, restored into
# a fresh server B and dumped again; the two dumps must be identical. Prints
# each tool's summary line (with its rate) and its peak memory.
#
#   bench/dump-restore.sh [N]      # after `make build`
set -euo pipefail
N=${1:-1000000}
BIN=${BIN:-$(cd "$(dirname "$0")/.." && pwd)/build/bin}
WORK=$(mktemp -d /tmp/corvane-dump-bench-XXXXXX)
cleanup() {
  for pidfile in "$WORK"/*.pid; do
    [ -e "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

start_server() {  # start_server NAME: prints the port
  local port; port=$(free_port)
  mkdir -p "$WORK/$1"
  printf '[server]\nlisten_addr = 127.0.0.1:%s\n[storage]\ndata_dir = %s/%s/data\n' \
    "$port" "$WORK" "$1" > "$WORK/$1.ini"
  # Run in a command substitution: the PID goes to a file for cleanup.
  "$BIN/corvane" -config "$WORK/$1.ini" > "$WORK/$1.out" 2> "$WORK/$1.err" < /dev/null &
  echo $! > "$WORK/$1.pid"
  for _ in $(seq 100); do grep -q 'Listening on' "$WORK/$1.err" && break; sleep 0.05; done
  echo "$port"
}

timed() { /usr/bin/time -f '  peak memory %M KB' "$@"; }

python3 - "$N" "$WORK/gen/bench" <<'PY'
import base64, json, os, random, sys
n, out = int(sys.argv[1]), sys.argv[2]
os.makedirs(out)
random.seed(1)
cities = ["Oslo", "Lima", "Pune", "Graz", "Kobe", "Cork", "Nice", "Bern"]
with open(out + "/docs.jsonl", "w") as f:
    for i in range(n):
        d = {"_id": {"$oid": "%024x" % (0x65a1f0c2e4b0a1b2c3000000 + i * 7)},
             "name": "user%07d" % i, "age": random.randint(0, 99), "city": random.choice(cities),
             "score": round(random.random() * 1000, 3), "active": i % 3 == 0, "note": None,
             "joined": {"$date": "2024-%02d-%02dT10:20:30.5Z" % (1 + i % 12, 1 + i % 28)},
             "tags": ["a%d" % (i % 10), "b%d" % (i % 7)],
             "raw": {"$binary": base64.b64encode(bytes([i % 256, (i >> 8) % 256, 7])).decode()},
             "addr": {"street": "Main %d" % (i % 500), "zip": "%05d" % (i % 99999)}}
        if d["score"].is_integer():  # written as the server writes it
            d["score"] = int(d["score"])
        f.write(json.dumps(d, separators=(",", ":"), sort_keys=True) + "\n")
with open(out + "/docs.indexes.json", "w") as f:
    json.dump({"collection": "docs", "database": "bench", "indexes": [
        {"keys": {"age": 1}, "name": "age_idx", "unique": False},
        {"keys": {"name": 1}, "name": "name_idx", "unique": True}]}, f)
PY

A=$(start_server a)
B=$(start_server b)
echo "restore of $N generated documents into A:"
timed "$BIN/corvane-restore" -port "$A" -dir "$WORK/gen"
echo "dump of A:"
timed "$BIN/corvane-dump" -port "$A" -out "$WORK/one"
echo "restore of that dump into B:"
timed "$BIN/corvane-restore" -port "$B" -dir "$WORK/one"
echo "dump of B:"
timed "$BIN/corvane-dump" -port "$B" -out "$WORK/two"
if diff -r "$WORK/one" "$WORK/two" > /dev/null && \
   cmp -s <(sort "$WORK/gen/bench/docs.jsonl") <(sort "$WORK/one/bench/docs.jsonl"); then
  echo "identical: the generated documents, the dump of A and the dump of B"
else
  echo "DIFFERENT dumps (kept in $WORK)" >&2; KEEP=1
  exit 1
fi

#!/usr/bin/env bash
# Memory the server gives back after large requests: 8 concurrent
# POST /v1/nodes/bulk of 10,000 nodes with ~4 KB texts each (80,000 nodes,
# about 330 MB of text), then the server's resident size (VmRSS) once the
# requests have ended, after a checkpoint, and that of a fresh server opened
# on the same database. Target: after the requests, within 1.5x of the fresh
# open. Runs the Release veloradb_server on loopback; CI does not run this.
#
#   bench/server_bulk_memory.sh
#   SERVER=path/to/veloradb_server bench/server_bulk_memory.sh   (another build)
set -euo pipefail
cd "$(dirname "$0")/.."
clients=${CLIENTS:-8}
count=${COUNT:-10000}

server=${SERVER:-}
if [ -z "$server" ]; then
  cmake -S . -B build-release -G Ninja -DVELORADB_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
    -DVELORADB_BUILD_TESTS=OFF -DVELORADB_BUILD_BENCH=OFF >/dev/null
  cmake --build build-release -j "${JOBS:-3}" --target veloradb_server >/dev/null
  server=build-release/server/veloradb_server
fi

work=$(mktemp -d)
pid=
stop_server() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  pid=
}
trap 'stop_server; rm -rf "$work"' EXIT

port=$((20000 + RANDOM % 40000))
start_server() {
  "$server" "$work/db" 16 "$port" --rate-limit-rps 0 --max-bulk-nodes "$count" \
    --socket-timeout-seconds 600 2>/dev/null >/dev/null &
  pid=$!
  for _ in $(seq 1 600); do
    if curl -fsS "http://127.0.0.1:$port/v1/health" >/dev/null 2>&1; then return; fi
    sleep 0.1
  done
  echo "server did not start" >&2
  exit 1
}
rss_mb() { awk '/^VmRSS:/ {printf "%.0f", $2 / 1024}' "/proc/$pid/status"; }

# A 4,080-byte prefix: with " <i>" each text is about 4 KB.
prefix=$(head -c 4080 /dev/zero | tr '\0' 'x')
printf '{"count":%d,"prefix":"%s"}' "$count" "$prefix" >"$work/bulk.json"

start_server
idle=$(rss_mb)
for c in $(seq 1 "$clients"); do
  curl -fsS -m 600 -H 'Content-Type: application/json' --data-binary "@$work/bulk.json" \
    "http://127.0.0.1:$port/v1/nodes/bulk" >"$work/answer.$c" &
done
wait $(jobs -p | grep -v "^$pid\$") 2>/dev/null || true
for c in $(seq 1 "$clients"); do
  grep -q "\"inserted\":$count" "$work/answer.$c" || { echo "bulk write $c failed: $(cat "$work/answer.$c")" >&2; exit 1; }
done
sleep 1
after=$(rss_mb)
curl -fsS -X POST -H 'Content-Type: application/json' --data-binary '{}' \
  "http://127.0.0.1:$port/v1/admin/checkpoint" >/dev/null
sleep 1
checkpointed=$(rss_mb)
stop_server

start_server
fresh=$(rss_mb)
stop_server

printf 'nodes written        %d (%d clients x %d)\n' $((clients * count)) "$clients" "$count"
printf 'RSS idle             %6s MB\n' "$idle"
printf 'RSS after requests   %6s MB\n' "$after"
printf 'RSS after checkpoint %6s MB\n' "$checkpointed"
printf 'RSS fresh open       %6s MB\n' "$fresh"
awk -v a="$after" -v c="$checkpointed" -v f="$fresh" \
  'BEGIN { printf "after/fresh %.2fx, checkpoint/fresh %.2fx (target <= 1.5x)\n", a / f, c / f }'

#!/usr/bin/env bash
# Load on loopback: requests/s and p99 latency of GET /v1/health and
# GET /v1/metrics at 1, 16 and 256 connections, measured with wrk against
# the Release veloradb_server (rate limiting off). Installs Debian's wrk when
# it is missing; CI does not run this.
#
#   bench/server_load.sh [seconds per run, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}

if ! command -v wrk >/dev/null 2>&1; then
  sudo=
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q wrk
fi

cmake -S . -B build-release -G Ninja -DVELORADB_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
  -DVELORADB_BUILD_TESTS=OFF >/dev/null
cmake --build build-release -j "${JOBS:-3}" --target veloradb_server >/dev/null
server=build-release/server/veloradb_server

work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$((20000 + RANDOM % 40000))
"$server" "$work/db" 16 "$port" --rate-limit-rps 0 --queue-capacity 4096 2>/dev/null &
pid=$!
for _ in $(seq 1 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done

printf '%-14s %6s %12s %10s\n' path conns requests/s p99
for path in /v1/health /v1/metrics; do
  for conns in 1 16 256; do
    threads=$((conns < 4 ? conns : 4))
    out=$(wrk -t "$threads" -c "$conns" -d "${seconds}s" --latency "http://127.0.0.1:$port$path")
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
    printf '%-14s %6s %12s %10s\n' "$path" "$conns" "$rps" "$p99"
  done
done

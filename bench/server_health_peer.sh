#!/usr/bin/env bash
# GET /v1/health requests/s with Connection: close at 1, 16 and 256
# connections, side by side in one run: the Release veloradb_server (rate
# limiting off, default workers) against nginx with 4 workers serving the
# same body as a static file on another loopback port. Target: at least
# 1.0x nginx at every concurrency. Installs Debian's nginx-light and wrk when
# missing (needs root or sudo); CI does not run this.
#
#   bench/server_health_peer.sh [seconds per run, default 5] [rounds, default 1]
#   VELORADB_SERVER=path/to/veloradb_server bench/server_health_peer.sh  (no build)
# With several rounds the two servers take turns at every concurrency, round
# after round, and the medians close the report: a machine shared with other
# work then weighs on both alike.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
rounds=${2:-1}

need=()
command -v wrk >/dev/null 2>&1 || need+=(wrk)
[ -x /usr/sbin/nginx ] || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
  sudo=
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${need[@]}" >/dev/null
fi
# 256 connections, each reopened per request, and nginx's own descriptors.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

server=${VELORADB_SERVER:-}
if [ -z "$server" ]; then
  cmake -S . -B build-release -G Ninja -DVELORADB_WERROR=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build-release -j "${JOBS:-3}" --target veloradb_server >/dev/null
  server=build-release/server/veloradb_server
fi

work=$(mktemp -d)
chmod 755 "$work"
pid=
nginx_pid=
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then kill -QUIT "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

wait_port() {
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

port=$((20000 + RANDOM % 20000))
peer_port=$((port + 20000))
"$server" "$work/db" 16 "$port" --rate-limit-rps 0 --queue-capacity 4096 2>/dev/null &
pid=$!
wait_port "$port"

# The same body, served as a file with the same content type.
mkdir -p "$work/www/v1" "$work/nginx"
body=$( { exec 3<>"/dev/tcp/127.0.0.1/$port"; printf 'GET /v1/health HTTP/1.1\r\n\r\n' >&3; cat <&3; } | sed '1,/^\r$/d')
printf '%s' "$body" >"$work/www/v1/health"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 4;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log /dev/null;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$peer_port;
    root $work/www;
    default_type application/json;
  }
}
EOF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
wait_port "$peer_port"

rps() {  # port conns
  local threads=$(($2 < 4 ? $2 : 4))
  wrk -t "$threads" -c "$2" -d "${seconds}s" -H 'Connection: close' "http://127.0.0.1:$1/v1/health" |
    awk '/^Requests\/sec:/ {print $2}'
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "GET /v1/health, Connection: close, ${seconds}s per run, $(nproc) CPUs, $rounds round(s)"
printf '%6s %14s %14s %7s\n' conns veloradb/s nginx/s ratio
declare -A all_ours all_theirs
for round in $(seq 1 "$rounds"); do
  for conns in 1 16 256; do
    ours=$(rps "$port" "$conns")
    theirs=$(rps "$peer_port" "$conns")
    all_ours[$conns]+="$ours "
    all_theirs[$conns]+="$theirs "
    printf '%6s %14s %14s %7s\n' "$conns" "$ours" "$theirs" "$(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.2f", a / b}')"
  done
done
if [ "$rounds" -gt 1 ]; then
  echo "medians of $rounds rounds"
  for conns in 1 16 256; do
    ours=$(printf '%s\n' ${all_ours[$conns]} | median)
    theirs=$(printf '%s\n' ${all_theirs[$conns]} | median)
    printf '%6s %14.2f %14.2f %7s\n' "$conns" "$ours" "$theirs" "$(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.2f", a / b}')"
  done
fi

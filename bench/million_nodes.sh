#!/usr/bin/env bash
# A million small nodes: imports 1,000,000 nodes (dimension 8, about 40-byte
# content, two metadata entries, chained by lattice bonds) with the real
# `veloradb_cli import-tsv`, reporting its wall time and peak resident size,
# then opens the database in a fresh process (bench/million_nodes_bench.cc):
# open time, VmRSS after open, VmHWM, and the estimated bytes per node of
# each table and index. Targets: resident after open <= 500 MB, import peak
# <= 1.5x that, open >= 2.5x faster than before. Figures are noisy on a busy
# machine. CI does not run this.
#
#   bench/million_nodes.sh                  (Release build in build-release)
#   BUILD=build COUNT=200000 bench/million_nodes.sh
set -euo pipefail
cd "$(dirname "$0")/.."
count=${COUNT:-1000000}
build=${BUILD:-}
if [ -z "$build" ]; then
  build=build-release
  cmake -S . -B "$build" -G Ninja -DVELORADB_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
    -DVELORADB_BUILD_TESTS=OFF -DVELORADB_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j "${JOBS:-3}" --target veloradb_cli million_nodes_bench >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

awk -v n="$count" 'BEGIN {
  for (i = 0; i < n; i++) {
    v = ""
    for (d = 0; d < 8; d++) v = v (d ? "," : "") sprintf("%.4f", ((i * 31 + d * 7) % 101) / 101.0 - 0.5)
    role = i % 10 == 0 ? "root" : (i % 10 == 1 ? "symptom" : (i % 10 == 2 ? "impact" : "node"))
    printf "event %07d observed at the north gate\t%s\t%d\t%d\t%s\n", i, v, (i * 7919) % 100003 + 1, i % 100 + 1, role
  }
}' > "$work/nodes.tsv"

/usr/bin/time -f "import_seconds=%e import_peak_rss_kb=%M" \
  "$build/cli/veloradb_cli" import-tsv "$work/db" 8 "$work/nodes.tsv" 2>&1 >/dev/null | grep import_
echo "wal_bytes=$(stat -c %s "$work/db/velora.wal")"
VELORADB_BENCH_DB="$work/db" VELORADB_BENCH_DIM=8 "$build/bench/million_nodes_bench" --benchmark_counters_tabular=false |
  tr ' ' '\n' | grep '='

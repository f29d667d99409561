#!/usr/bin/env bash
# A short veloradb_cli session over the example incident data.
#
#   examples/demo.sh <path to veloradb_cli> <database directory>
#
# The database directory and its backup (<database directory>-backup) are
# removed first, so every run starts from nothing.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <veloradb_cli> <database-dir>" >&2
  exit 2
fi
CLI=$1
DB=$2
BACKUP=$DB-backup
DIM=8
HERE=$(cd "$(dirname "$0")" && pwd)

rm -rf "$DB" "$BACKUP"

step() {
  printf '\n== %s\n' "$1"
  shift
  printf '$ veloradb_cli'
  printf ' %s' "$@"
  printf '\n'
}

# Runs one command; long lists of node ids are cut short.
cli() {
  "$CLI" "$@" | awk '/^node=/ { if (++n <= 3) print; next } { print }
                     END { if (n > 3) printf "... %d node= lines in all\n", n }'
}

step "Import the incident log: 8 incidents, each root -> symptoms -> impact" \
  import-tsv "$DB" $DIM examples/incidents.tsv
cli import-tsv "$DB" $DIM "$HERE/incidents.tsv"

step "Extract postmortem 2024-031 as one source, keyed by external ids" \
  extract-tsv "$DB" $DIM postmortem-2024-031 examples/postmortem.tsv
cli extract-tsv "$DB" $DIM postmortem-2024-031 "$HERE/postmortem.tsv"

step "Extract it again: the ingest is idempotent and reuses every node" \
  extract-tsv "$DB" $DIM postmortem-2024-031 examples/postmortem.tsv
cli extract-tsv "$DB" $DIM postmortem-2024-031 "$HERE/postmortem.tsv"

step "Search: checkout fails and postgres reports write errors (storage, database, customer bits)" \
  search "$DB" $DIM 0.9,0,0,0,1,0,0,1.5 145
cli search "$DB" $DIM 0.9,0,0,0,1,0,0,1.5 145
echo "(node 0 is the root of incident 1: \"disk full on db-primary data volume\")"

step "Search: admin console logins fail (tls/auth, deploy, customer bits)" \
  search "$DB" $DIM 0,0,0,0,0,1,0.9,1.6 224
cli search "$DB" $DIM 0,0,0,0,0,1,0.9,1.6 224
echo "(node 31 is the postmortem's root: \"vault token for the rotation job expired\")"

step "Reason: one governed, read-only run over the same question (status, answer, receipt hashes, Lyapunov certificate)" \
  reason "$DB" $DIM 0,0,0,0,0,1,0.9,1.6 224 --mode empirical
cli reason "$DB" $DIM 0,0,0,0,0,1,0.9,1.6 224 --mode empirical
echo "(provisionally resolved: one evidence family only, so the answer is not promoted)"

step "Nodes within 2 lattice steps of node 0, along the import's bonds" \
  neighbors "$DB" $DIM 0 2
cli neighbors "$DB" $DIM 0 2

step "Inspect the database" inspect "$DB" $DIM
cli inspect "$DB" $DIM

step "Validate it" validate "$DB" $DIM
cli validate "$DB" $DIM

step "Compact: checkpoint into the data file and empty the log" compact "$DB" $DIM --json
cli compact "$DB" $DIM --json

step "Back up and prove the copy by opening and validating it" backup "$DB" $DIM "$BACKUP" --verify
cli backup "$DB" $DIM "$BACKUP" --verify

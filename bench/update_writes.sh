#!/usr/bin/env bash
# An update that writes only what changed: over an installed copy 1% of whose bytes differ
# from the payload, against the full update over a copy that differs in every file, each
# timed from a dropped page cache (when it can be dropped) and with the cache kept.
# Targets: <= 0.2 x the full update cold, <= 0.1 x warm.
set -euo pipefail
BUILD=${BUILD:-$(cd "$(dirname "$0")/.." && pwd)/build-bench}
exe=$BUILD/bench_update_writes
[ -x "$exe" ] || { echo "build first: $exe" >&2; exit 1; }
# The flows run in process in test mode, so their walk lines come too: left out here.
"$exe" "${FILES:-20000}" "${MEGABYTES:-240}" "${ROUNDS:-5}" | grep -v "^walk: "

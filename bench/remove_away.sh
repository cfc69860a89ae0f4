#!/usr/bin/env bash
# Deleting an app bundle for good (removeAway) against `rm -rf` on identical 50,000-entry
# trees, laid out afresh for each round:
#   ./x bench        (or: BUILD=/path/to/build bash bench/remove_away.sh)
# Target: removeAway at most 1.0 times rm -rf's median time.
set -euo pipefail
BUILD=${BUILD:-$(cd "$(dirname "$0")/.." && pwd)/build-bench}
exe=$BUILD/bench_remove_away
[ -x "$exe" ] || { echo "build first: $exe" >&2; exit 1; }
scratch=$(mktemp -d /tmp/hv-bench-remove-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
"$exe" "${ENTRIES:-50000}" "${ROUNDS:-9}" "$scratch"

#!/usr/bin/env bash
# Sizing and lock-checking an app bundle against `du -sb` on the same 50,000-entry tree:
#   ./x bench        (or: BUILD=/path/to/build bash bench/dir_bytes.sh)
# Targets: dirBytes and blocked each within du's median time (ratio 1.00 or less).
set -euo pipefail
BUILD=${BUILD:-$(cd "$(dirname "$0")/.." && pwd)/build}
exe=$BUILD/bench_dir_bytes
[ -x "$exe" ] || { echo "build first: $exe" >&2; exit 1; }
scratch=$(mktemp -d /tmp/hv-bench-dirbytes-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
"$exe" "${ENTRIES:-50000}" "${ROUNDS:-15}" "$scratch"

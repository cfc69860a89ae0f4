#!/usr/bin/env bash
# `halvik-setup install --if-needed` on a current copy against the install it saves.
# Target: at most 0.2 times the install's time.
set -euo pipefail
BUILD=${BUILD:-$(cd "$(dirname "$0")/.." && pwd)/build-bench}
exe=$BUILD/bench_if_needed
[ -x "$exe" ] || { echo "build first: $exe" >&2; exit 1; }
"$exe" "${FILES:-5000}" "${ROUNDS:-5}"

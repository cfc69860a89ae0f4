#!/usr/bin/env bash
# What the launcher entry, icon, favourite and Dock record add to an install and an
# uninstall, in a scratch home with a private settings store:
#   ./x bench        (or: BUILD=/path/to/build bash bench/register.sh)
# Target: under 50 ms for each, install and uninstall.
set -euo pipefail
BUILD=${BUILD:-$(cd "$(dirname "$0")/.." && pwd)/build-bench}
exe=$BUILD/bench_register
[ -x "$exe" ] || { echo "build first: $exe" >&2; exit 1; }
scratch=$(mktemp -d /tmp/hv-bench-register-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
"$exe" "${ROUNDS:-15}" "$scratch"

#!/usr/bin/env bash
# halvikPids against pgrep, with a thousand extra processes on the machine.
# ./x bench runs this with BUILD pointing at the optimised build.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build-bench}
exec "$build/bench_halvik_pids"

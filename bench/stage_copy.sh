#!/usr/bin/env bash
# The install's staged copy and swap against `cp -a` on the same app bundle (about 20,000
# files, 300 MB), alternating rounds from a dropped page cache (warm when it can't be
# dropped, or with WARM=1):
#   ./x bench        (or: BUILD=/path/to/build bash bench/stage_copy.sh)
# Targets: stageAndSwap (copy in process, durable: every file and folder flushed before
# the swap, and the swap flushed) at most 1.0 times `cp -a` followed by `sync`, warm and
# cold; the durable copy at most 1.0 times the same copy without its flushes, then sync; a stop half
# way within 50 ms; the copy's peak memory under 64 MB.
set -euo pipefail
BUILD=${BUILD:-$(cd "$(dirname "$0")/.." && pwd)/build-bench}
exe=$BUILD/bench_stage_copy
[ -x "$exe" ] || { echo "build first: $exe" >&2; exit 1; }
scratch=$(mktemp -d /tmp/hv-bench-stage-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
"$exe" "${FILES:-20000}" "${MEGABYTES:-300}" "${ROUNDS:-7}" "$scratch" "${MODES:-cold,warm}"

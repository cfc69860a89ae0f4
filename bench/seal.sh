#!/usr/bin/env bash
# The seal's cost: the verified, durable install against `cp -a && sync` and against the
# same install unverified; `status --verify` against sha256sum over the same files.
# Cold when the page cache can be dropped (WARM=1 keeps it).
# Targets: <= 0.8 x cp -a && sync, <= 1.05 x unverified, <= 0.6 x sha256sum.
set -euo pipefail
BUILD=${BUILD:-$(cd "$(dirname "$0")/.." && pwd)/build-bench}
exe=$BUILD/bench_seal
[ -x "$exe" ] || { echo "build first: $exe" >&2; exit 1; }
# The flows run in process in test mode, so their walk lines come too: left out here.
"$exe" "${FILES:-20000}" "${MEGABYTES:-240}" "${ROUNDS:-5}" | grep -v "^walk: "

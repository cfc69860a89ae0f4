#!/usr/bin/env bash
# `halvik-setup status` against the window program's start to its first page: time and
# peak memory, side by side. Run under a display (./x bench provides one).
set -euo pipefail
BUILD=${BUILD:-$(cd "$(dirname "$0")/.." && pwd)/build}
exec "$BUILD/bench_status_vs_window"

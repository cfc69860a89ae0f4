#!/usr/bin/env bash
# An install through `halvik-setup install` against one through the window, side by side.
# Run under a display (./x bench provides one).
# Target: the command line takes no longer than the window.
set -euo pipefail
BUILD=${BUILD:-$(cd "$(dirname "$0")/.." && pwd)/build}
exec "$BUILD/bench_install_cli_vs_window"

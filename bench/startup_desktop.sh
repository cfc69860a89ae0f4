#!/usr/bin/env bash
# Start-up under a real desktop: the same side-by-side timing as startup.sh, on a private
# X server with openbox and the picom compositor, the setup window shown as a person sees
# it (HV_SETUP_TEST_SEEN). Target: at most 0.9 times the bare WebKitGTK window.
#   ./x bench        (or: BUILD=/path/to/build bash bench/startup_desktop.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for tool in Xvfb openbox picom; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 0; }
done
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
exec 5< <(Xvfb -displayfd 1 -noreset -screen 0 1920x1080x24 -nolisten tcp 2>/dev/null)
pids+=($!)
read -r -t 20 number <&5 || { echo "Xvfb did not start within 20 s" >&2; exit 1; }
export DISPLAY=:$number
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.1; done
picom --backend xrender --config /dev/null >/dev/null 2>&1 &
pids+=($!)
sleep 1
echo "under openbox and picom on $DISPLAY"
HV_SETUP_TEST_SEEN=1 MEMORY=0 bash "$here/startup.sh"

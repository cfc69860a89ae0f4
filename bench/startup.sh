#!/usr/bin/env bash
# Start-up of the setup program against the least a WebKitGTK program needs to show the
# same page: time from launch to the first sign of a loaded page, and memory (PSS of the
# program and its web engine processes) once the page is up. Run under a display:
#   ./x bench        (or: BUILD=/path/to/build xvfb-run -a bash bench/startup.sh)
set -euo pipefail
BUILD=${BUILD:-$(cd "$(dirname "$0")/.." && pwd)/build}
RUNS=${RUNS:-10}
setup=$BUILD/HalvikSetup.app/Contents/MacOS/HalvikSetup
minimal=$BUILD/bench_startup_minimal
[ -x "$setup" ] && [ -x "$minimal" ] || { echo "build first: $setup, $minimal" >&2; exit 1; }

scratch=$(mktemp -d /tmp/hv-bench-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/Applications" "$scratch/home"
# Logs at once when the page has loaded, then ends (timing) or stays (memory).
printf '%s\n' "window.webkit.messageHandlers.hv.postMessage({id: 0, op: 'log', args: ['up']});" \
  "window.webkit.messageHandlers.hv.postMessage({id: 0, op: 'quit', args: []});" \
  > "$scratch/quit.js"
printf '%s\n' "window.webkit.messageHandlers.hv.postMessage({id: 0, op: 'log', args: ['up']});" \
  > "$scratch/stay.js"

# The same page with the same data: the minimal program's stand-in bridge answers what the
# setup program answers here (its payload's version and size, the scratch Applications
# folder and the room on it).
payload=$BUILD/HalvikSetup.app/Contents/SharedSupport/Halvik.app
version=$(sed -n '/CFBundleShortVersionString/{n;s/.*<string>\(.*\)<\/string>.*/\1/p}' "$payload/Contents/Info.plist")
info=$(printf '{"version": "%s", "sizeBytes": %s, "defaultDir": "%s", "platform": "mac", "minOS": "13", "free": %s}' \
  "${version:-1.0}" "$(du -sb "$payload" | cut -f1)" "$scratch/Applications" \
  "$(df -B1 --output=avail "$scratch/Applications" | tail -1 | tr -d ' ')")

# Each replaces the shell it runs in, so that its process id is the program's.
run_minimal() { exec "$minimal" --info "$info" "$@"; }
run_setup() {  # walk script
  HOME=$scratch/home HV_SETUP_TEST_APPS=$scratch/Applications HV_SETUP_WALK=$1 exec "$setup"
}

# Reads lines from descriptor $1 until the one that says the page is up ("loaded" from
# the minimal program, "walk: up" from the setup program, which says other things first).
until_up() {
  local line
  while IFS= read -r line <&"$1"; do
    case $line in loaded | "walk: up") return 0 ;; esac
  done
  return 1
}

# The process and every process below it.
tree() {
  local all=("$1") i=0 p
  while [ $i -lt ${#all[@]} ]; do
    for p in $(pgrep -P "${all[$i]}" 2>/dev/null); do all+=("$p"); done
    i=$((i + 1))
  done
  echo "${all[@]}"
}

# Waits (at most 10 s) until none of the given processes is left: a program's web engine
# processes end after it, and a run that started while the last one's were still winding
# down would share the machine with them.
gone() {
  local p alive
  for _ in $(seq 200); do
    alive=0
    for p in "$@"; do kill -0 "$p" 2>/dev/null && alive=1 && break; done
    [ "$alive" = 0 ] && return 0
    sleep 0.05
  done
}

# Milliseconds from launch to the page being up.
first_line_ms() {
  local t0 t1 pid all
  t0=$(date +%s%N)
  exec 3< <("$@" 2>/dev/null)
  pid=$!
  until_up 3 || true
  t1=$(date +%s%N)
  all=$(tree "$pid")
  exec 3<&-
  wait "$pid" 2>/dev/null || true
  # shellcheck disable=SC2086
  gone $all
  echo $(( (t1 - t0) / 1000000 ))
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

# Proportional set size (kB) of a process tree, once its page is up.
pss_kb() {
  local pid sum=0 v
  exec 4< <("$@" 2>/dev/null)
  pid=$!
  until_up 4 || true
  sleep 2
  for p in $(tree "$pid"); do
    v=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    sum=$((sum + ${v:-0}))
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  exec 4<&-
  sleep 0.5
  echo "$sum"
}

# One warm-up of each, so that both start from a warm file cache.
first_line_ms run_minimal >/dev/null
first_line_ms run_setup "$scratch/quit.js" >/dev/null

# Runs `measure` for each program `rounds` times, interleaved, and prints both medians.
side_by_side() {  # measure rounds unit [argument for the minimal program...]
  local measure=$1 rounds=$2 unit=$3; shift 3
  : >"$scratch/min.$unit"
  : >"$scratch/setup.$unit"
  for _ in $(seq "$rounds"); do
    "$measure" run_minimal "$@" >>"$scratch/min.$unit"
    "$measure" run_setup "$scratch/$SETUP_WALK" >>"$scratch/setup.$unit"
  done
  echo "$(median <"$scratch/min.$unit") $(median <"$scratch/setup.$unit")"
}

SETUP_WALK=quit.js
read -r min_ms setup_ms < <(side_by_side first_line_ms "$RUNS" ms)
echo "start-up, median of $RUNS runs: minimal WebKitGTK page ${min_ms} ms, HalvikSetup ${setup_ms} ms"
awk -v s="$setup_ms" -v m="$min_ms" \
  'BEGIN {printf "start-up ratio %.2f (target 0.90 or less)  %s\n", s / m, s <= 0.9 * m ? "met" : "MISSED"}'

# Where the time goes, step by step, in the same scratch home.
steps=$BUILD/bench_startup_steps
if [ -x "$steps" ]; then
  printf '%s\n' "(function () {" \
    "  const n = performance.getEntriesByType('navigation')[0] || {};" \
    "  const end = Math.max(n.loadEventEnd || 0, n.loadEventStart || 0);" \
    "  window.webkit.messageHandlers.hv.postMessage({id: 0, op: 'log', args: [" \
    "    'timing ' + (n.responseStart || 0) + ' ' + (n.domContentLoadedEventEnd || 0) + ' ' +" \
    "    end + ' ' + performance.now()]});" \
    "})();" >"$scratch/steps.js"
  HOME=$scratch/home HV_SETUP_TEST_APPS=$scratch/Applications HV_SETUP_WALK=$scratch/steps.js \
    "$steps" "$RUNS"
fi

[ "${MEMORY:-1}" = 1 ] || exit 0
SETUP_WALK=stay.js
read -r min_kb setup_kb < <(side_by_side pss_kb 3 kb --stay)
echo "memory (PSS, program and web engine processes), median of 3: minimal ${min_kb} kB, HalvikSetup ${setup_kb} kB"
awk -v s="$setup_kb" -v m="$min_kb" \
  'BEGIN {printf "memory ratio %.2f (target 1.05 or less)  %s\n", s / m, s <= 1.05 * m ? "met" : "MISSED"}'

#!/usr/bin/env bash
# Start-up of the desktop program: time from exec to the window being mapped and to the page's
# first get_state call, and the memory of the program and its web-view helper processes once
# started. Runs headless under Xvfb (software drawing) unless DISPLAY is already set.
# Needs a build with the test hooks (the dev preset): the trace comes from PXL_TEST_TRACE.
#   bench/startup.sh [path/to/pictrel] [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
exe=${1:-$here/build/dev/desktop/pictrel}
runs=${2:-3}
[ -x "$exe" ] || { echo "no program at $exe (build the dev preset first)" >&2; exit 2; }

work=$(mktemp -d)
xvfb_pid=""
wm_pid=""
app_pid=""
cleanup() {
  for p in $app_pid $wm_pid $xvfb_pid; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
  export DISPLAY=":$(head -n1 "$work/display")"
  openbox --sm-disable >/dev/null 2>&1 &
  wm_pid=$!
  export GSK_RENDERER=cairo WEBKIT_DISABLE_COMPOSITING_MODE=1
  sleep 1
fi

# The program and every process below it (the web-view helpers run inside bubblewrap).
family() {
  local todo=("$1") p
  while ((${#todo[@]})); do
    p=${todo[0]}
    todo=("${todo[@]:1}")
    echo "$p"
    todo+=($(cat /proc/"$p"/task/*/children 2>/dev/null || true))
  done
}

# Sum of a field of /proc/<pid>/status or smaps_rollup (kB) over the program's processes.
mem_kb() {
  local file=$1 field=$2 total=0 v
  for p in $(family "$app_pid"); do
    v=$(awk -v f="$field:" '$1 == f { print $2 }' "/proc/$p/$file" 2>/dev/null || true)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

echo "program: $exe ($runs runs, DISPLAY=$DISPLAY)"
printf '%-5s %12s %14s %14s %16s %14s\n' run "mapped ms" "get_state ms" "own peak MiB" "all peak MiB" "all PSS MiB"
for run in $(seq "$runs"); do
  dir="$work/run$run"
  mkdir -p "$dir/home"
  trace="$dir/trace"
  start_ns=$(date +%s%N)
  env HOME="$dir/home" APPDATA="$dir/appdata" LOCALAPPDATA="$dir/local" USERPROFILE="$dir/profile" \
    PXL_NO_ENGINE=1 PXL_DOWNLOAD_HOST=http://127.0.0.1:9 PXL_RELEASES_API=http://127.0.0.1:9 \
    PXL_TEST_TRACE="$trace" GDK_BACKEND=x11 NO_AT_BRIDGE=1 \
    "$exe" >/dev/null 2>&1 &
  app_pid=$!
  for _ in $(seq 600); do grep -q '^get_state ' "$trace" 2>/dev/null && break; sleep 0.05; done
  if ! grep -q '^get_state ' "$trace" 2>/dev/null; then
    echo "run $run: the page never called get_state (is the page in the program?)" >&2
    exit 1
  fi
  sleep 2  # let the first frame and the start-up events settle before reading memory
  mapped_us=$(awk '$1 == "window-mapped" { print $2 }' "$trace")
  state_us=$(awk '$1 == "get_state" { print $2 }' "$trace")
  own_hwm=$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$app_pid/status")
  all_hwm=$(mem_kb status VmHWM)
  all_pss=$(mem_kb smaps_rollup Pss)
  awk -v r="$run" -v m=$(((mapped_us - start_ns / 1000) / 1000)) \
    -v g=$(((state_us - start_ns / 1000) / 1000)) -v o="$own_hwm" -v a="$all_hwm" -v p="$all_pss" \
    'BEGIN { printf "%-5s %12d %14d %14.1f %16.1f %14.1f\n", r, m, g, o / 1024, a / 1024, p / 1024 }'
  kill "$app_pid"
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
done

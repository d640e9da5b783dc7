#!/usr/bin/env bash
# What the window costs, measured from outside as a user would see it: the real program under
# Xvfb with software drawing (no GPU) and no environment switches.
#   - launch -> window mapped and -> page drawn (pixels on the screen, watched by frame_watch),
#     and the colour of the first frame with the light and with a stored dark theme;
#   - CPU of every Pictrel process over 20 s with nothing happening (window focused);
#   - PSS of every process while idle and its peak during a 50-file batch.
# Figures only: nothing here asserts a time.
#   bench/desktop.sh [path/to/pictrel] [runs]
# The program defaults to the release build, else the installed /usr/bin/pictrel.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
exe=${1:-}
if [ -z "$exe" ]; then
  exe=$here/build/release/desktop/pictrel
  [ -x "$exe" ] || exe=/usr/bin/pictrel
fi
runs=${2:-3}
[ -x "$exe" ] || { echo "no program at $exe (bash scripts/build.sh release)" >&2; exit 2; }
idle_seconds=${PXL_BENCH_IDLE_SECONDS:-20}
batch_files=50

work=$(mktemp -d)
xvfb_pid="" wm_pid="" app_pid="" watch_pid=""
cleanup() {
  for p in $watch_pid $app_pid $wm_pid $xvfb_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The watcher: built next to the program's build when there is one, else compiled here.
watch=$here/build/release/bench/frame_watch
if [ ! -x "$watch" ]; then
  watch=$work/frame_watch
  cc -O2 -o "$watch" "$here/bench/frame_watch.c" -lX11
fi

# A private X server with a black root (so the window's first pixels are visible) and openbox.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -br -nolisten tcp 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"
unset WAYLAND_DISPLAY GSK_RENDERER WEBKIT_DISABLE_COMPOSITING_MODE WEBKIT_DISABLE_DMABUF_RENDERER \
  LIBGL_ALWAYS_SOFTWARE PXL_RENDERING
openbox --sm-disable >/dev/null 2>&1 &
wm_pid=$!
sleep 1
gl=$(glxinfo -B 2>/dev/null | awk -F': ' '/OpenGL renderer string/ { print $2 }' || true)
echo "program: $exe"
echo "display: Xvfb $DISPLAY, 1600x1000, GL renderer: ${gl:-none (glxinfo missing or no GLX)}"

# The program and every process below it (the web view's helpers may run inside bubblewrap).
family() {
  local todo=("$1") p
  while ((${#todo[@]})); do
    p=${todo[0]}
    todo=("${todo[@]:1}")
    [ -d "/proc/$p" ] && echo "$p"
    todo+=($(cat /proc/"$p"/task/*/children 2>/dev/null || true))
  done
}

# "name pss_kb" for each process of the family (bubblewrap's own processes are left out: they
# hold next to nothing and only wrap the helpers).
pss_by_process() {
  local p name pss
  for p in $(family "$app_pid"); do
    name=$(cat /proc/"$p"/comm 2>/dev/null || true)
    [ "$name" = bwrap ] && continue
    pss=$(awk '$1 == "Pss:" { print $2 }' /proc/"$p"/smaps_rollup 2>/dev/null || true)
    [ -n "$pss" ] && echo "$name $pss"
  done
}

# Clock ticks of CPU (user + system) used so far by the whole family.
cpu_ticks() {
  local p total=0 t
  for p in $(family "$app_pid"); do
    t=$(awk '{ print $14 + $15 }' /proc/"$p"/stat 2>/dev/null || echo 0)
    total=$((total + t))
  done
  echo "$total"
}

start_app() {  # start_app DIR [VAR=VALUE ...]
  local dir=$1
  shift
  mkdir -p "$dir/home" "$dir/appdata/Pictrel" "$dir/local" "$dir/profile/Pictures"
  env HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" XDG_DATA_HOME="$dir/home/.local/share" \
    XDG_CACHE_HOME="$dir/home/.cache" APPDATA="$dir/appdata" LOCALAPPDATA="$dir/local" \
    USERPROFILE="$dir/profile" PXL_NO_ENGINE=1 PXL_DOWNLOAD_HOST=http://127.0.0.1:9 \
    PXL_RELEASES_API=http://127.0.0.1:9 NO_AT_BRIDGE=1 "$@" "$exe" >"$dir/stdout" 2>"$dir/stderr" &
  app_pid=$!
}

stop_app() {
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
  sleep 0.5
}

focus_app() {
  local wid
  wid=$(xdotool search --sync --pid "$app_pid" 2>/dev/null | tail -n1 || true)
  [ -n "$wid" ] && xdotool windowactivate "$wid" 2>/dev/null || true
}

# One start: prints "<mapped ms> <drawn ms> <first colour>".
measure_start() {  # measure_start DIR THEME
  local dir=$1 theme=$2 t0 mapped drawn colour
  mkdir -p "$dir/appdata/Pictrel"
  [ "$theme" = light ] || printf '{"theme": "%s"}\n' "$theme" >"$dir/appdata/Pictrel/settings.json"
  "$watch" 90000 >"$dir/frames" &
  watch_pid=$!
  sleep 0.3
  t0=$(date +%s%N)
  start_app "$dir"
  wait "$watch_pid" || true
  watch_pid=""
  mapped=$(awk '$1 == "mapped" { print $2 }' "$dir/frames")
  colour=$(awk '$1 == "mapped" { print $3 }' "$dir/frames")
  drawn=$(awk '$1 == "drawn" { print $2 }' "$dir/frames")
  awk -v t0="$t0" -v m="${mapped:-0}" -v d="${drawn:-0}" -v c="${colour:-none}" 'BEGIN {
    printf "%10s %10s %12s\n", (m ? sprintf("%.0f", (m - t0) / 1e6) : "never"),
      (d ? sprintf("%.0f", (d - t0) / 1e6) : "never"), c }'
}

echo
echo "Start (ms from exec; first colour is the window's first frame):"
printf '%-12s %10s %10s %12s\n' run mapped drawn "first frame"
for theme in light dark; do
  for run in $(seq "$runs"); do
    printf '%-12s ' "$theme $run"
    measure_start "$work/start-$theme-$run" "$theme"
    stop_app
  done
done

echo
echo "Idle: empty Convert page, window focused, ${idle_seconds} s after 5 s to settle"
start_app "$work/idle"
sleep 3
focus_app
sleep 5
ticks=$(getconf CLK_TCK)
c0=$(cpu_ticks)
sleep "$idle_seconds"
c1=$(cpu_ticks)
awk -v a="$c0" -v b="$c1" -v hz="$ticks" -v s="$idle_seconds" \
  'BEGIN { printf "CPU, all processes: %.2f %% of one core\n", (b - a) / hz / s * 100 }'
gl_users=""
for p in $(family "$app_pid"); do
  grep -qE 'dri/[a-z0-9_]+_dri\.so|libgallium|libLLVM' /proc/"$p"/maps 2>/dev/null &&
    gl_users="$gl_users $(cat /proc/"$p"/comm)"
done
echo "GL driver loaded in:${gl_users:- no process}"
echo "PSS while idle (MiB):"
pss_by_process | awk '{ printf "  %-24s %8.1f\n", $1, $2 / 1024; t += $2 } END { printf "  %-24s %8.1f\n", "all", t / 1024 }'
stop_app

echo
echo "Batch: $batch_files photos of 4000x3000 to JPG, the default (PXL_ADD + PXL_AUTOCONVERT), PSS peak"
photos=$work/photos
mkdir -p "$photos"
src=$here/desktop/tests/data/jpeg/image-rs-progressive-cat.jpg
convert "$src" -resize 4000x3000! -attenuate 0.3 +noise Gaussian -quality 90 "$photos/photo-00.jpg"
for i in $(seq -w 1 $((batch_files - 1))); do cp "$photos/photo-00.jpg" "$photos/photo-$i.jpg"; done
dir=$work/batch
start_app "$dir" PXL_ADD="$photos" PXL_AUTOCONVERT=1 PXL_LOG="$dir/log"
out=$dir/profile/Pictures/Pictrel
declare -A peak=()
peak_all=0
began=$(date +%s%N)
while :; do
  total=0
  while read -r name kb; do
    total=$((total + kb))
    [ "${peak[$name]:-0}" -lt "$kb" ] && peak[$name]=$kb
  done < <(pss_by_process)
  [ "$total" -gt "$peak_all" ] && peak_all=$total
  grep -q '"batch_done"' "$dir/log" 2>/dev/null && break
  [ $(($(date +%s%N) - began)) -gt 600000000000 ] && { echo "the batch did not end in 10 minutes" >&2; break; }
  sleep 0.25
done
done_files=$(find "$out" -name '*.jpg' 2>/dev/null | wc -l)
awk -v t="$(($(date +%s%N) - began))" -v n="$done_files" \
  'BEGIN { printf "%d outputs, %.1f s from start\n", n, t / 1e9 }'
echo "PSS peak during the batch (MiB):"
for name in "${!peak[@]}"; do printf '  %-24s %8.1f\n' "$name" "$(awk -v k="${peak[$name]}" 'BEGIN { print k / 1024 }')"; done | sort
awk -v t="$peak_all" 'BEGIN { printf "  %-24s %8.1f\n", "all (peak of the sum)", t / 1024 }'
stop_app

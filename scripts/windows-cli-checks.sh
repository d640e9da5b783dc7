#!/usr/bin/env bash
# pictrel-cli.exe under Wine beside the Linux build's pictrel-cli, as the Windows port is checked:
#   1. Every fixture of the repository (desktop/tests/data) converted into each of the 12 built-in
#      formats by both programs, one file at a time: the same files succeed and fail with the same
#      texts, the same output files come out, and every lossless output decodes to the same pixels
#      as the Linux one (pxl_pixel_compare; JPEG, WebP and GIF are lossy and only reported).
#   2. Ctrl-C ends a conversion while the engine runs (the fake engine and the child it starts), a
#      conversion in the middle of a built-in decode, and a probe: status 130, a "cancelled" line
#      for the file, no ".part" left, no engine process left. A terminal's Ctrl-C reaches a program
#      under Wine as SIGINT, which Wine hands to the program's console handler as CTRL_C_EVENT;
#      that is what is sent here (Wine has no console events for GenerateConsoleCtrlEvent to give,
#      so the suite's own Ctrl-C tests stop there under Wine).
#
# Usage: scripts/windows-cli-checks.sh [WINDOWS_BUILD [LINUX_BUILD]]
#   WINDOWS_BUILD  the windows preset's build folder (default build/windows), with its Wine prefix
#   LINUX_BUILD    a Linux build holding desktop/pictrel-cli and desktop/tests/pxl_pixel_compare
#                  (default build/ci)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
win_build=$(realpath "${1:-build/windows}")
linux_build=$(realpath "${2:-build/ci}")
win_cli=$win_build/desktop/pictrel-cli.exe
fake_engine=$win_build/desktop/tests/pxl_fake_engine.exe
linux_cli=$linux_build/desktop/pictrel-cli
compare=$linux_build/desktop/tests/pxl_pixel_compare
for f in "$win_cli" "$fake_engine" "$linux_cli" "$compare"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "windows-cli-checks: $f is missing (build it first)" >&2; exit 2; }
done
export PXL_WINEPREFIX=${PXL_WINEPREFIX:-$win_build/wineprefix}
wine_run=$root/cmake/wine-run.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/pxl-windows-checks-XXXXXX")
trap 'rm -rf "$work"' EXIT
# Drive Z: is the build machine's root under Wine.
win() { printf 'Z:%s' "$1"; }

# Each program with data folders of its own and no engine (formats that need it fail alike).
run_linux() {
  env HOME="$work/linux-home" XDG_CONFIG_HOME="$work/linux-home/config" \
    XDG_DATA_HOME="$work/linux-home/data" XDG_CACHE_HOME="$work/linux-home/cache" \
    XDG_RUNTIME_DIR="$work/linux-home/run" APPDATA="$work/linux-home/appdata" \
    LOCALAPPDATA="$work/linux-home/localappdata" PXL_MAGICK="$work/no-engine/magick" \
    "$linux_cli" "$@"
}
run_windows() {
  env APPDATA="$(win "$work/win-home/appdata")" LOCALAPPDATA="$(win "$work/win-home/localappdata")" \
    USERPROFILE="$(win "$work/win-home")" PXL_MAGICK="$(win "$work/no-engine/magick.exe")" \
    "$wine_run" "$win_cli" "$@"
}
mkdir -p "$work/linux-home/run" "$work/win-home"
chmod 700 "$work/linux-home/run"

failed=0
fail() {
  echo "FAILED: $*" >&2
  failed=1
}

# ---- 1. the fixtures into every built-in format -------------------------------------------
# Folder by folder, so that a file which ends a program takes only its own folder's results.
formats=(jpg png webp gif ico bmp tiff tga qoi ppm hdr exr)
lossless=(png ico bmp tiff tga qoi ppm hdr exr)
data=$root/desktop/tests/data
folders=()
for d in "$data"/*/; do folders+=("$(basename "$d")"); done
t=$SECONDS
for fmt in "${formats[@]}"; do
  for folder in "${folders[@]}"; do
    linux_status=0
    windows_status=0
    run_linux convert --json --parallel 1 --to "$fmt" --out "$work/linux/$fmt/$folder" "$data/$folder" \
      >"$work/linux-$fmt-$folder.jsonl" 2>/dev/null || linux_status=$?
    # pictrel-cli.exe never fails without a word: a run that failed and printed nothing at all
    # never reached it (Wine failing by itself, see cmake/wine-run.sh) and is started again.
    for attempt in 1 2 3; do
      windows_status=0
      run_windows convert --json --parallel 1 --to "$fmt" --out "$(win "$work/windows/$fmt/$folder")" \
        "$(win "$data/$folder")" >"$work/windows-$fmt-$folder.jsonl" 2>"$work/windows.err" ||
        windows_status=$?
      if [ "$windows_status" -eq 0 ] || [ -s "$work/windows-$fmt-$folder.jsonl" ] ||
        [ -s "$work/windows.err" ] || [ "$attempt" -eq 3 ]; then
        break
      fi
      echo "windows-cli-checks: $fmt from $folder: pictrel-cli.exe ended with status" \
        "$windows_status before printing anything; starting it again" >&2
    done
    [ "$linux_status" = "$windows_status" ] ||
      fail "$fmt from $folder: exit status $linux_status on Linux, $windows_status on Windows"
  done
done
echo "Converted the fixtures into ${#formats[@]} formats on both systems in $((SECONDS - t)) s"

# The event lines of both runs, with each path relative to its tree, must agree file by file.
# Also written: $work/shrunk.txt, the ICO outputs (ICO holds 256 x 256 at most) of larger pictures.
python3 - "$work" "$data" "$linux_cli" "${#folders[@]}" "${folders[@]}" "${formats[@]}" <<'EOF' || failed=1
import json, subprocess, sys
work, data, linux_cli, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
folders, formats = sys.argv[5:5 + n], sys.argv[5 + n:]
bad = False

def outcomes(system, fmt, folder, data_root, out_root):
    global bad
    def rel(p, base):
        p, base = p.replace("\\", "/"), base.replace("\\", "/")
        return p[len(base) + 1:] if p.startswith(base + "/") else "outside the tree: " + p
    result, outs = {}, {}
    for line in open(f"{work}/{system}-{fmt}-{folder}.jsonl", encoding="utf-8", errors="replace"):
        line = line.strip()
        if not line:
            continue
        try:
            e = json.loads(line)
        except ValueError:
            print(f"{system}, {fmt} from {folder}: not an event line: {line[:120]}")
            bad = True
            continue
        if e["type"] == "start":
            outs[e["id"]] = rel(e["out"], out_root)
        elif e["type"] != "batch_done":
            result[rel(e["path"], data_root)] = (e["type"], outs.get(e.get("id")) if e["type"] == "done" else e.get("error"))
    return result

shrunk = []
for fmt in formats:
    files = converted = 0
    for folder in folders:
        linux = outcomes("linux", fmt, folder, data, f"{work}/linux/{fmt}/{folder}")
        windows = outcomes("windows", fmt, folder, "Z:" + data, f"Z:{work}/windows/{fmt}/{folder}")
        for src in sorted(set(linux) | set(windows)):
            if linux.get(src) != windows.get(src):
                print(f"{fmt}: {src}: Linux {linux.get(src)}, Windows {windows.get(src)}")
                bad = True
        files += len(linux)
        done = {src: v[1] for src, v in linux.items() if v[0] == "done" and windows.get(src) == v}
        converted += len(done)
        if fmt == "ico" and done:
            probe = subprocess.run([linux_cli, "probe", "--json"] + [f"{data}/{s}" for s in done],
                                   capture_output=True, text=True)
            for line in probe.stdout.splitlines():
                item = json.loads(line)
                src = item["path"][len(f"{data}/"):]
                if max(item.get("w", 0), item.get("h", 0)) > 256:
                    shrunk.append(f"ico/{folder}/{done[src]}")
    print(f"{fmt:5} {files} files, {converted} converted alike by both")
with open(f"{work}/shrunk.txt", "w") as f:
    f.write("".join(p + "\n" for p in shrunk))
sys.exit(1 if bad else 0)
EOF
# Where the two builds may differ, and why (each such file is printed with its difference):
near=(
  # DWAA is OpenEXR's lossy compression; the two builds of its decoder give this picture's
  # floats a little apart (less than one step of a half float), and every output inherits that.
  "*/exr/oiio-out-dwaa.*=0.00098"
)
# ICO pictures shrunk to 256 x 256, whose Lanczos weights come from each C library's sin():
# a sample may land one 8-bit step apart.
while read -r shrunk; do
  [ -n "$shrunk" ] && near+=("$shrunk=0.0040")
done <"$work/shrunk.txt"
"$compare" "$work/linux" "$work/windows" "${lossless[@]}" "${near[@]}" || fail "the decoded pixels differ"

# ---- 2. Ctrl-C ----------------------------------------------------------------------------
# The Unix processes still running (neither ended nor zombies) whose command line names `program`.
alive() {
  local pid state
  for pid in $(pgrep -f -- "$1" || true); do
    state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null || echo gone)
    if [ "$state" != Z ] && [ "$state" != gone ]; then echo "$pid"; fi
  done
}

# Starts the Windows program with the arguments after the first three, waits until $ready (a
# command; $pid is the program's process) holds, sends the program's own process SIGINT and
# checks the end: status 130, and the lines of a cancel of `source` (none at all for a probe,
# whose `source` is "").
interrupt_check() {
  local name=$1 magick=$2 source=$3
  shift 3
  local out=$work/interrupt-$name.jsonl err=$work/interrupt-$name.err
  # Its own process: wine-run.sh and Wine's loader replace themselves with the program.
  (exec env APPDATA="$(win "$work/win-home/appdata")" LOCALAPPDATA="$(win "$work/win-home/localappdata")" \
    USERPROFILE="$(win "$work/win-home")" PXL_MAGICK="$magick" "$wine_run" "$win_cli" "$@" >"$out" 2>"$err") &
  pid=$!
  local i
  for ((i = 0; i < 600; ++i)); do
    if "$ready"; then break; fi
    sleep 0.05
  done
  "$ready" || fail "$name: never got going: $(cat "$out" "$err")"
  local sent=$SECONDS status=0
  kill -INT "$pid"
  wait "$pid" || status=$?
  echo "$name: status $status, $((SECONDS - sent)) s after Ctrl-C"
  [ "$status" = 130 ] || fail "$name: exit status $status, not 130: $(cat "$err")"
  python3 - "$out" "$source" <<'EOF' || fail "$name: its lines are not those of a cancel"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8") if l.strip()]
source = sys.argv[2]
if not source:
    sys.exit(f"a probe printed {lines}" if lines else 0)
types = [l["type"] for l in lines]
if types != ["start", "cancelled", "batch_done"] or lines[1]["path"] != source:
    sys.exit(f"lines: {lines}")
EOF
}

# While the engine and the child it started run.
engine=$work/engine/magick.exe
mkdir -p "$work/engine" "$work/in" "$work/out-engine" "$work/out-decode"
cp "$fake_engine" "$engine"
printf 'QUICK_LISTS=1\nSLEEP=30\nPID=%s\n' "$(win "$work/engine/pids")" >"$engine.fake.txt"
echo x >"$work/in/a.heic"
engine_running() { [ -f "$work/engine/pids" ] && [ "$(wc -l <"$work/engine/pids")" -ge 2 ]; }
ready=engine_running
interrupt_check engine-run "$(win "$engine")" "$(win "$work/in/a.heic")" \
  convert --json --to jpg --out "$(win "$work/out-engine")" "$(win "$work/in/a.heic")"
[ -z "$(ls -A "$work/out-engine")" ] || fail "engine-run: left $(ls -A "$work/out-engine")"
for ((i = 0; i < 50; ++i)); do [ -z "$(alive "$(win "$engine")")" ] && break; sleep 0.1; done
[ -z "$(alive "$(win "$engine")")" ] || fail "engine-run: the engine still runs"

# In the middle of a built-in decode: a 20000 x 20000 grey PNG (400 MB of samples), once the
# program holds a good part of its picture.
python3 - "$work/in/big.png" <<'EOF'
import struct, sys, zlib
w = h = 20000
row = b"\0" + b"\x80" * w
z = zlib.compressobj(1)
body = b"".join(z.compress(row) for _ in range(h)) + z.flush()
def chunk(kind, payload):
    return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))
with open(sys.argv[1], "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", body) + chunk(b"IEND", b""))
EOF
decoding() {
  local rss
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
  [ "${rss:-0}" -gt $((160 * 1024)) ]
}
ready=decoding
interrupt_check decode "$(win "$work/no-engine/magick.exe")" "$(win "$work/in/big.png")" \
  convert --json --to png --out "$(win "$work/out-decode")" "$(win "$work/in/big.png")"
[ -z "$(ls -A "$work/out-decode")" ] || fail "decode: left $(ls -A "$work/out-decode")"
interrupt_check probe "$(win "$work/no-engine/magick.exe")" "" probe --json "$(win "$work/in/big.png")"

if [ "$failed" -ne 0 ]; then
  echo "windows-cli-checks: FAILED" >&2
  exit 1
fi
echo "windows-cli-checks: passed"

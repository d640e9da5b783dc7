#!/usr/bin/env bash
# The Windows build and its tests: installs what is missing (scripts/packages-windows.txt), builds
# the cross-built libraries or takes the cached ones (scripts/windows-deps.sh), cross-builds the
# windows preset, checks that the programs need no DLL but Windows' own, runs the suite under Wine
# and scripts/windows-cli-checks.sh, ending with the counts and every skipped test with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/windows
# The preset's own Wine prefix (CMakePresets.json), used here for the checks outside CTest.
export PXL_WINEPREFIX=$build/wineprefix
times=()
t=$SECONDS
phase() {
  times+=("$(printf '%-14s %4d s' "$1" $((SECONDS - t)))")
  t=$SECONDS
}

bash scripts/deps.sh scripts/packages-windows.txt
phase packages

prefix=$(bash scripts/windows-deps.sh)
# cmake/wine-run.sh takes the Wine prefix's tar.exe from here.
export PXL_WINDOWS_PREFIX=$prefix
phase libraries

# Cached find results name the prefix they were found in: another prefix is configured afresh.
fresh=()
if [ -f "$build/CMakeCache.txt" ] && ! grep -qxF "PXL_WINDOWS_PREFIX:PATH=$prefix" "$build/CMakeCache.txt"; then
  fresh=(--fresh)
fi
cmake --preset windows "${fresh[@]}" -DPXL_WINDOWS_PREFIX="$prefix" >/dev/null
cmake --build --preset windows
phase build

bash scripts/windows-imports.sh "$PXL_WINEPREFIX" "$build/desktop/pictrel-cli.exe" \
  "$build/tools/pictrel-bridge.exe" "$build/desktop/tests/pictrel_tests.exe"

# One Wine session for the whole run (every test is a program of its own), started as
# cmake/wine-run.sh starts one, with its streams on /dev/null, so that it holds none of CTest's;
# it ends by itself 10 s after the last program.
bash cmake/wine-run.sh cmd.exe /c exit 0 </dev/null >/dev/null 2>&1 || true
# The reference tools the codec tests compare with (ImageMagick, Pillow, dcmtk) are Linux programs,
# which a Windows program cannot start under Wine: one service runs them for the whole run
# (desktop/tests/reference_tools/service.py; CTest's fixture takes this one instead of its own).
tools=$root/desktop/tests/reference_tools/service.py
tools_state=$build/reference-tools
while IFS='=' read -r key value; do
  export "$key=$value"
done < <(python3 "$tools" start --state "$tools_state" --owner test-windows)
[ -n "${PXL_REFERENCE_TOOLS:-}" ] || { echo "the reference tool service did not start" >&2; exit 1; }
trap 'python3 "$tools" stop --state "$tools_state" --owner test-windows' EXIT
junit=$build/ctest-junit.xml
rm -f "$junit"
status=0
ctest --preset windows --output-junit "$junit" || status=$?
phase tests

# The checks of pictrel-cli.exe beside the Linux build's pictrel-cli: the fixtures in
# every built-in format, and Ctrl-C. The Linux side is the README's test build (build/ci), which
# CI has just made; only its two programs are brought up to date here.
bash scripts/deps.sh
[ -f build/ci/CMakeCache.txt ] || cmake --preset ci >/dev/null
cmake --build --preset ci -j4 --target pictrel-cli pxl_pixel_compare >/dev/null
checks_status=0
bash scripts/windows-cli-checks.sh "$build" "$root/build/ci" || checks_status=$?
phase cli-checks

# Counts and skip reasons from CTest's JUnit report (GoogleTest prints the reason after
# "Skipped"; a script test that skips exits 77).
python3 - "$junit" <<'EOF'
import re, sys
import xml.etree.ElementTree as ET
cases = ET.parse(sys.argv[1]).getroot().iter("testcase")
passed, failed, skipped = [], [], []
# The reference tool service's start and stop are CTest's set-up, not tests (unless they fail).
FIXTURES = {"reference_tools_start", "reference_tools_stop"}
for c in cases:
    name, status = c.get("name"), c.get("status")
    if name in FIXTURES and status == "run":
        continue
    out = c.findtext("system-out") or ""
    if status == "run":
        passed.append(name)
    elif status in ("notrun", "disabled") or c.find("skipped") is not None:
        m = re.search(r": Skipped\n(.*?)\n\[  SKIPPED \]", out, re.S)
        reason = m.group(1).strip().replace("\n", " ") if m else (out.strip().splitlines() or ["(no reason given)"])[-1]
        skipped.append((name, reason))
    else:
        failed.append((name, out))
if skipped:
    print("Skipped on Windows:")
    for name, reason in skipped:
        print(f"  {name}: {reason}")
if failed:
    # What each failed test printed, last here, where a log cut to its end still shows it.
    print("Failed:")
    for name, out in failed:
        print(f"  {name}")
        lines = out.rstrip().splitlines() or ["(it printed nothing)"]
        for line in lines[-40:]:
            print(f"    | {line}")
print(f"Windows: {len(passed)} passed, {len(failed)} failed, {len(skipped)} skipped")
EOF
printf '%s\n' "Windows phases:" "${times[@]/#/  }"
[ "$checks_status" -eq 0 ] || echo "scripts/windows-cli-checks.sh failed (exit $checks_status)" >&2
if [ "$status" -eq 0 ]; then status=$checks_status; fi
exit "$status"

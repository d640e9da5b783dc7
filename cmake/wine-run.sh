#!/usr/bin/env bash
# Runs a Windows program under Wine for CMake and CTest (CMAKE_CROSSCOMPILING_EMULATOR):
# headless, silent, in a private Wine prefix made on first use.
#
#   PXL_WINEPREFIX  the prefix (the windows preset puts it in its build folder); default
#                   ${XDG_CACHE_HOME:-~/.cache}/pictrel-wine
#   PXL_WINDOWS_PREFIX  the cross-built libraries (scripts/windows-deps.sh), whose tools/tar.exe
#                   becomes the prefix's System32\tar.exe; default the last one built
#   PXL_REFERENCE_TOOLS_STATE  the folder of a reference tool service whose address and token
#                   the program gets (PXL_REFERENCE_TOOLS, PXL_REFERENCE_TOOLS_TOKEN)
set -euo pipefail
export WINEPREFIX=${PXL_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/pictrel-wine}
export WINEDEBUG=-all
export WINEARCH=win64
# No Mono or Gecko installer, no menu entries or file associations on the build machine.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# No window may open: a program that wanted one fails instead of waiting for a display.
unset DISPLAY WAYLAND_DISPLAY
wine=${PXL_WINE:-/usr/lib/wine/wine64}
# Debian's Wine comes without its preloader, which would reserve the address ranges Windows
# programs need before Linux puts anything there. Without it the kernel places the loader's heap
# anywhere in the gigabyte above the loader (0x7d000000), and a few starts in ten thousand the
# heap lies over the page Wine must map at 0x7ffe0000: Wine then ends at once with status 1 and,
# under WINEDEBUG=-all, without a word (seen in CI, and found with strace: the mmap of that page
# fails with EEXIST). Without address randomisation the heap starts right after the loader, 48 MB
# below that page; the programs Wine starts from there inherit it.
run=("$wine")
if [ ! -e "$wine-preloader" ] && setarch -R true 2>/dev/null; then
  run=(setarch -R "$wine")
fi

# Made once, by one caller at a time (CTest starts several tests at once).
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 8>"$WINEPREFIX.lock"
  flock 8
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "${run[@]}" wineboot --init >/dev/null 2>&1
    "${wine%/*}/wineserver" -w
  fi
  exec 8>&-
fi

# Windows 10 and later have System32\tar.exe (libarchive's bsdtar), which the engine install
# unpacks with; Wine has none, so the prefix gets the one scripts/windows-deps.sh cross-built
# from Debian's libarchive (copied whole under another name, then renamed, so that a test
# starting meanwhile never runs half a file).
system_tar=$WINEPREFIX/drive_c/windows/system32/tar.exe
if [ ! -f "$system_tar" ]; then
  deps=${PXL_WINDOWS_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/pictrel-windows-deps/current}
  if [ -f "$deps/tools/tar.exe" ] && [ -d "${system_tar%/*}" ]; then
    cp "$deps/tools/tar.exe" "$system_tar.$$" && mv -f "$system_tar.$$" "$system_tar"
  fi
fi

# The first program of a Wine session hands its standard streams to everything the session
# starts for itself (the Wine server, services.exe, rpcss.exe, ...), which keep them until the
# session ends; CTest, which reads a test's output to its end, would then wait for the session
# rather than for the test. So the session is started here, by a program with its streams on
# /dev/null, one caller at a time; its server stays 10 s after its last program. When a server
# runs already, `wineserver -p10` ends at once with a non-zero status.
exec 8>"$WINEPREFIX.lock"
flock 8
# (The server and the session outlive this script: they must not hold the lock.)
if "${wine%/*}/wineserver" -p10 </dev/null >/dev/null 2>&1 8>&-; then
  "${run[@]}" cmd.exe /c exit 0 </dev/null >/dev/null 2>&1 8>&- || true
fi
exec 8>&-

# The reference tool service CTest started (desktop/tests/CMakeLists.txt), unless the caller
# names one: its address and token, for the tests that compare with the Linux tools.
if [ -z "${PXL_REFERENCE_TOOLS:-}" ] && [ -n "${PXL_REFERENCE_TOOLS_STATE:-}" ] &&
  [ -r "$PXL_REFERENCE_TOOLS_STATE/endpoint" ]; then
  while IFS='=' read -r key value; do
    case $key in
      PXL_REFERENCE_TOOLS | PXL_REFERENCE_TOOLS_TOKEN) export "$key=$value" ;;
    esac
  done <"$PXL_REFERENCE_TOOLS_STATE/endpoint"
fi

# GoogleTest's list of tests comes through the Windows C runtime with CRLF line ends, which
# CMake's test discovery would keep in the suite names.
for arg in "$@"; do
  if [ "$arg" = --gtest_list_tests ]; then
    "${run[@]}" "$@" | tr -d '\r'
    exit "${PIPESTATUS[0]}"
  fi
done

# Where the randomisation cannot be switched off (a container may refuse the personality call),
# a test program's start can still fail as above. The test program makes the file
# PXL_WINE_STARTED names as it starts (desktop/tests/unit/system_support.cpp); a failed run without
# that file never reached the program and is started again, twice at most, saying so. A run that
# reached it is never repeated: a test's own failure stays a failure.
if [ "${1##*/}" = pictrel_tests.exe ]; then
  started=$(mktemp -d)
  trap 'rm -rf "$started"' EXIT
  export PXL_WINE_STARTED="Z:${started//\//\\}\\started"
  for attempt in 1 2 3; do
    status=0
    "${run[@]}" "$@" || status=$?
    if [ "$status" -eq 0 ] || [ -e "$started/started" ] || [ "$attempt" -eq 3 ]; then
      exit "$status"
    fi
    echo "cmake/wine-run.sh: Wine ended with status $status before $1 started; starting it again" >&2
  done
fi
exec "${run[@]}" "$@"

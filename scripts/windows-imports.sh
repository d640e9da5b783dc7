#!/usr/bin/env bash
# Checks that Windows programs are self-contained: every DLL they import is Windows' own (one
# that a Windows system folder holds, as Wine's prefix mirrors it), none of mingw's runtime
# (libstdc++-6, libgcc_s, libwinpthread-1) or of a library. Prints each program's DLLs.
#   windows-imports.sh WINEPREFIX PROGRAM.exe...
set -euo pipefail
system32=$1/drive_c/windows/system32
shift
[ -d "$system32" ] || { echo "no Wine prefix at ${system32%/drive_c/*}" >&2; exit 1; }
status=0
for exe in "$@"; do
  mapfile -t dlls < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n -E 's/^[[:space:]]*DLL Name: (.*)$/\1/p')
  echo "$(basename "$exe"): ${dlls[*]}"
  for dll in "${dlls[@]}"; do
    lower=${dll,,}
    if [[ $lower == lib* ]] || [ -z "$(find "$system32" -maxdepth 1 -iname "$lower")" ]; then
      echo "  $dll is not a Windows DLL: $(basename "$exe") would need it beside it" >&2
      status=1
    fi
  done
done
exit "$status"

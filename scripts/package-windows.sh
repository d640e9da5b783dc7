#!/usr/bin/env bash
# Makes build/package/pictrel-cli-<version>-windows-x64.zip: the release pictrel-cli.exe (one
# self-contained program) and the licence texts of everything linked into it, taken from the
# Debian source packages it was built from (scripts/windows-deps.sh keeps their copyright files)
# and, for the compiler's runtime (libgcc, libstdc++, winpthreads, the mingw-w64 C runtime),
# from the cross compiler's own packages.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/deps.sh scripts/packages-windows.txt
prefix=$(bash scripts/windows-deps.sh)

version=$(sed -n -E 's/^project\(pictrel VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "no version in CMakeLists.txt" >&2; exit 1; }
build=$root/build/windows-release
fresh=()
if [ -f "$build/CMakeCache.txt" ] && ! grep -qxF "PXL_WINDOWS_PREFIX:PATH=$prefix" "$build/CMakeCache.txt"; then
  fresh=(--fresh)
fi
cmake --preset windows-release "${fresh[@]}" -DPXL_WINDOWS_PREFIX="$prefix" >/dev/null
cmake --build --preset windows-release --target pictrel-cli

name=pictrel-cli-$version-windows-x64
stage=$root/build/package/$name
rm -rf "$stage" "$stage.zip"
mkdir -p "$stage/licenses"
x86_64-w64-mingw32-strip -o "$stage/pictrel-cli.exe" "$build/desktop/pictrel-cli.exe"

# What pictrel_core links (desktop/CMakeLists.txt's pkg_check_modules list and GIF), with the
# libraries those pull in, and the JSON library compiled into Pictrel's own code.
linked=(libjpeg-turbo libpng1.6 giflib libimagequant libwebp tiff lcms2 libdeflate imath openexr
  libsodium curl libde265 dav1d aom libheif nlohmann-json3 zlib)
for p in "${linked[@]}"; do
  cp "$prefix/share/licenses/$p.copyright" "$stage/licenses/$p.txt"
done
cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$stage/licenses/mingw-w64.txt"
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$stage/licenses/gcc-runtime.txt"
# Pictrel's own terms, with those of what is compiled into its code (the JSON library, the CMYK
# profile), as the Debian package states them, less that package's note on its dynamic linking.
awk 'done || /^$/ { done = 1 } done' packaging/copyright | sed -e '1{/^$/d}' \
  -e 's|^Files: usr/bin/pictrel usr/bin/pictrel-cli$|Files: pictrel-cli.exe|' >"$stage/licenses/pictrel.txt"
grep -q '^Files: pictrel-cli.exe$' "$stage/licenses/pictrel.txt"
{
  echo "pictrel-cli.exe $version for 64-bit Windows."
  echo
  echo "Pictrel's own code is proprietary (licenses/pictrel.txt). Linked into the program, each"
  echo "under its own licence (the copyright file of the Debian source package it was built from):"
  echo
  while read -r p v; do
    for l in "${linked[@]}"; do
      [ "$p" = "$l" ] && printf '  %-16s %-28s licenses/%s.txt\n' "$p" "$v" "$p"
    done
  done <"$prefix/VERSIONS"
  printf '  %-16s %-28s licenses/%s\n' mingw-w64 "$(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev)" mingw-w64.txt
  printf '  %-16s %-28s licenses/%s\n' gcc-runtime "$(dpkg-query -W -f='${Version}' gcc-mingw-w64-x86-64-posix)" gcc-runtime.txt
} >"$stage/README.txt"
sed -i 's/$/\r/' "$stage/README.txt"

(cd "$stage/.." && zip -q -X -r "$name.zip" "$name")
echo "$stage.zip"
unzip -l "$stage.zip"

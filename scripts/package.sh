#!/usr/bin/env bash
# Builds the Debian package build/package/pictrel_<version>_<arch>.deb: a release build installed
# under /usr and packed by CPack (library dependencies from dpkg-shlibdeps), then checks the
# packed desktop entry and metainfo with their validators.
#   --install-check   also installs the package for real (dpkg -i, then apt-get -f install for
#                     missing dependencies; needs root or sudo), runs /usr/bin/pictrel-cli
#                     --version, and removes it again with dpkg -r unless Pictrel was installed
#                     before.
set -euo pipefail
cd "$(dirname "$0")/.."
install_check=0
for arg in "$@"; do
  case "$arg" in
    --install-check) install_check=1 ;;
    *) echo "usage: bash scripts/package.sh [--install-check]" >&2; exit 2 ;;
  esac
done

bash scripts/deps.sh
build=build/package-build
out=build/package
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DPXL_BUILD_TESTS=OFF -DPXL_BUILD_BENCH=OFF -DPXL_TEST_HOOKS=OFF >/dev/null
cmake --build "$build"
rm -rf "$build/cpack"
cpack --config "$build/CPackConfig.cmake" -B "$PWD/$build/cpack" >/dev/null
mkdir -p "$out"
version=$(sed -n 's/^project(pictrel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb="$out/pictrel_${version}_$(dpkg --print-architecture).deb"
mv "$build/cpack/$(basename "$deb")" "$deb"
echo "package: $deb"
dpkg-deb --field "$deb" Package Version Architecture Depends Recommends

# What the package holds is what the validators see.
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
for f in usr/bin/pictrel usr/bin/pictrel-cli usr/share/icons/hicolor/scalable/apps/com.torvane.pictrel.svg \
    usr/share/icons/hicolor/256x256/apps/com.torvane.pictrel.png; do
  [ -e "$unpacked/$f" ] || { echo "package.sh: /$f is missing from the package" >&2; exit 1; }
done
desktop-file-validate "$unpacked/usr/share/applications/com.torvane.pictrel.desktop"
appstreamcli validate --no-net "$unpacked/usr/share/metainfo/com.torvane.pictrel.metainfo.xml"

if [ "$install_check" = 1 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  installed_before=0
  dpkg-query -W -f='${Status}' pictrel 2>/dev/null | grep -q 'install ok installed' && installed_before=1
  if ! "${sudo_cmd[@]}" dpkg -i "$deb"; then
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -f install -y -qq --no-install-recommends
  fi
  /usr/bin/pictrel-cli --version
  [ -x /usr/bin/pictrel ] || { echo "package.sh: /usr/bin/pictrel was not installed" >&2; exit 1; }
  if [ "$installed_before" = 0 ]; then
    "${sudo_cmd[@]}" dpkg -r pictrel >/dev/null
    echo "installed, ran /usr/bin/pictrel-cli --version, removed again"
  fi
fi

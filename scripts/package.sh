#!/usr/bin/env bash
# Builds the Debian package build/package/pictrel_<version>_<arch>.deb: a release build of just
# what the package holds (the two programs and the manual pages) installed under /usr and packed
# by CPack (library dependencies from dpkg-shlibdeps), then checks the packed desktop entry and
# metainfo with their validators.
#   --install-check   also installs the package for real (dpkg -i, then apt-get -f install for
#                     missing dependencies; needs root or sudo), runs the installed programs
#                     (with the system's ImageMagick, and with none on the search path), and
#                     removes it again with dpkg -r unless Pictrel was installed before.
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
  -DPXL_BUILD_TESTS=OFF -DPXL_BUILD_BENCH=OFF -DPXL_TEST_HOOKS=OFF -DPXL_DEB_PACKAGE=ON >/dev/null
cmake --build "$build" --target pictrel pictrel-cli pictrel-man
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
    usr/share/icons/hicolor/256x256/apps/com.torvane.pictrel.png usr/share/doc/pictrel/copyright \
    usr/share/man/man1/pictrel.1.gz usr/share/man/man1/pictrel-cli.1.gz \
    usr/share/pictrel/installed-by-package; do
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
  /usr/bin/pictrel --help | grep -q 'FILE' || { echo "package.sh: pictrel --help names no FILE" >&2; exit 1; }
  # As a user sees it, in a fresh home: the system's ImageMagick is the engine, PDF is not offered
  # where the policy forbids it, and no engine folder appears; without ImageMagick on the search
  # path, a file that needs it says which package to install.
  home=$(mktemp -d)
  trap 'rm -rf "$unpacked" "$home"' EXIT
  printf '<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>' >"$home/a.svg"
  as_user() {
    env -u APPDATA -u LOCALAPPDATA -u USERPROFILE -u XDG_CONFIG_HOME -u XDG_DATA_HOME \
      -u PXL_MAGICK HOME="$home" "$@"
  }
  as_user /usr/bin/pictrel-cli formats
  as_user /usr/bin/pictrel-cli probe "$home/a.svg"
  missing=$(as_user PATH=/nonexistent /usr/bin/pictrel-cli probe "$home/a.svg")
  echo "$missing"
  echo "$missing" | grep -q 'install the imagemagick package' \
    || { echo "package.sh: without ImageMagick the probe does not say what to install" >&2; exit 1; }
  [ ! -e "$home/.local/share/Pictrel/engine" ] \
    || { echo "package.sh: the installed program made an engine folder" >&2; exit 1; }
  if [ "$installed_before" = 0 ]; then
    "${sudo_cmd[@]}" dpkg -r pictrel >/dev/null
    echo "installed, ran /usr/bin/pictrel-cli --version, removed again"
  fi
fi

#!/usr/bin/env bash
# Remakes desktop/profiles/CoatedFOGRA39.icc, the CMYK profile compiled into Pictrel for CMYK
# files that carry none. It is built with ArgyllCMS's colprof from the FOGRA39L characterization
# data (coated offset paper, ISO 12647-2) that Debian's icc-profiles-free ships under the zlib
# licence. Not part of the build: run it by hand (as root, or with the two packages installed).
set -euo pipefail
cd "$(dirname "$0")/.."
for pkg in argyll icc-profiles-free; do
  dpkg -s "$pkg" >/dev/null 2>&1 || apt-get install -y --no-install-recommends "$pkg"
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp /usr/share/color/icc/FOGRA39L.ti3 "$work/"
(cd "$work" && colprof -qm -l330 \
  -D "Coated FOGRA39 (Pictrel, from FOGRA39L data)" \
  -C "Made with ArgyllCMS colprof from FOGRA39L.ti3 (icc-profiles-free, zlib licence)" \
  -O CoatedFOGRA39.icc FOGRA39L >/dev/null)
cp "$work/CoatedFOGRA39.icc" desktop/profiles/CoatedFOGRA39.icc
echo "desktop/profiles/CoatedFOGRA39.icc: $(stat -c %s desktop/profiles/CoatedFOGRA39.icc) bytes"

#!/usr/bin/env bash
# Cross-builds, statically for 64-bit Windows, every library the core, the CLI and the tests link,
# from Debian 12's own source packages (with Debian's patches), into a prefix cached outside the
# work tree: ${XDG_CACHE_HOME:-~/.cache}/pictrel-windows-deps/<key>, where the key is a hash of
# this script, the toolchain files, the compiler and the source package versions. A second run
# takes the cache; a changed script or a new package version builds a new prefix.
#
# Prints the prefix (and nothing else) on stdout; progress and timings go to stderr. The
# prefix's "current" link beside it names the last one built, which cmake/mingw-w64-x86_64.cmake
# uses when PXL_WINDOWS_PREFIX is not set.
#
# Before a new prefix is kept, scripts/windows-probe (every library linked into one program, its
# tests run under Wine) must pass; `--probe` runs it again against the cached prefix.
#
#   PXL_JOBS      parallel jobs per build step (default 4; the machine is shared)
#   PXL_KEEP_BUILD=1  keep the build folder (sources, objects, logs) after a successful build
set -euo pipefail
probe_again=0
[ "${1:-}" = --probe ] && probe_again=1
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
jobs=${PXL_JOBS:-4}
triplet=x86_64-w64-mingw32
cc=$triplet-gcc-posix
cxx=$triplet-g++-posix
toolchain=$root/cmake/mingw-w64-x86_64.cmake
started=$(date +%s)
log() { echo "windows-deps: $*" >&2; }

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)

# Source packages, in build order (each finds the ones before it in the prefix). openssl is for
# the tests' HTTPS servers (cpp-httplib's SSLServer) only: libcurl speaks TLS through Schannel.
# x265 and aom's encoder are the HEIF tests' encoders, also for the tests only (see build_x265).
# xz-utils and libarchive make bsdtar, the tar.exe that Windows has and Wine lacks (see
# build_bsdtar).
sources=(libjpeg-turbo libpng1.6 giflib libimagequant libwebp tiff lcms2 libdeflate imath openexr
  libsodium curl libde265 dav1d aom libheif x265 googletest nlohmann-json3 cpp-httplib openssl
  xz-utils libarchive)

# apt-get source needs a deb-src line for bookworm main; add one (beside the machine's own
# lists) when none is there.
# (Outputs are captured whole: grep -q closing a pipe early would fail it under pipefail.)
have_deb_src() {
  local lines
  lines=$(grep -rhsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' /etc/apt/sources.list \
    /etc/apt/sources.list.d/ || true)
  [ -n "$lines" ] && [[ $(apt-cache showsrc --only-source zlib 2>/dev/null) == *$'\nVersion:'* ]]
}
if ! have_deb_src; then
  log "adding deb-src lines for bookworm main (/etc/apt/sources.list.d/pictrel-deb-src.sources)"
  "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/pictrel-deb-src.sources >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  "${sudo_cmd[@]}" apt-get update -qq
fi

# The newest version apt knows of each source package; exactly these are fetched.
declare -A version
for p in "${sources[@]}"; do
  v=$(apt-cache showsrc --only-source "$p" | awk '/^Version:/ {print $2}' | sort -V | tail -n 1)
  [ -n "$v" ] || { log "no source package $p (apt-get update?)"; exit 1; }
  version[$p]=$v
done

key=$( {
  cat "$0" "$toolchain" "$root/cmake/mingw-w64-static-rules.cmake"
  for p in "${sources[@]}"; do echo "$p=${version[$p]}"; done
  dpkg-query -W -f='${Package}=${Version}\n' gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix \
    mingw-w64-x86-64-dev libz-mingw-w64-dev nasm meson
} | sha256sum | cut -c1-16)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/pictrel-windows-deps
prefix=$cache/$key
mkdir -p "$cache"

# One build at a time per cache (two work trees may ask at once); the second waits, then takes it.
exec 9>"$cache/.lock"
flock 9

# Builds scripts/windows-probe against the prefix in $1 and runs it under Wine.
probe() {
  local dir=$1
  cmake -S "$here/windows-probe" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DPXL_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$root/cmake/wine-run.sh" &&
    cmake --build "$dir" -j"$jobs" &&
    bash "$here/windows-imports.sh" "${PXL_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/pictrel-wine}" "$dir/windows_probe.exe" &&
    ctest --test-dir "$dir" -j"$jobs" --output-on-failure
}

if [ -f "$prefix/.complete" ]; then
  ln -sfn "$key" "$cache/current"
  if [ "$probe_again" = 1 ]; then
    rm -rf "$cache/probe"
    probe "$cache/probe" >&2
  fi
  log "cached prefix $prefix (took $(($(date +%s) - started)) s)"
  echo "$prefix"
  exit 0
fi

# Folders left by a build that was stopped are of no use.
rm -rf "$cache"/build-*
build=$cache/build-$key
rm -rf "$prefix"
mkdir -p "$prefix"/{lib/pkgconfig,include,share/licenses} "$build"/{src,logs}
cd "$build"
log "building into $prefix (logs in $build/logs)"

# Each step's output goes to its log; a failing step shows the end of it.
step() {
  local name=$1
  shift
  local t0=$SECONDS
  if ! "$@" >"$build/logs/$name.log" 2>&1; then
    log "$name failed; the end of $build/logs/$name.log:"
    tail -n 40 "$build/logs/$name.log" >&2
    exit 1
  fi
  log "$(printf '%-18s %4d s' "$name" $((SECONDS - t0)))"
}

# Fetches and unpacks one source package (Debian's patches applied); sets $src.
fetch() {
  local p=$1
  (cd "$build/src" && apt-get source -qq "$p=${version[$p]}") || return 1
  src=$(find "$build/src" -mindepth 1 -maxdepth 1 -type d -name "$p-*" | head -n 1)
  [ -d "$src" ]
}

# The licence texts of what the programs link, for scripts/package-windows.sh.
keep_licence() {
  local p=$1
  cp "$src/debian/copyright" "$prefix/share/licenses/$p.copyright"
}

cmake_lib() {
  local name=$1 dir=$2
  shift 2
  cmake -S "$dir" -B "$build/$name" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DPXL_WINDOWS_PREFIX="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF \
    -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include" "$@" &&
    cmake --build "$build/$name" -j"$jobs" &&
    cmake --install "$build/$name"
}

autotools_lib() {
  local name=$1 dir=$2
  shift 2
  # A source package without a generated configure (libsodium's) gets one first.
  { [ -x "$dir/configure" ] || (cd "$dir" && autoreconf -fi); } &&
    mkdir -p "$build/$name" && cd "$build/$name" &&
    "$dir/configure" --host=$triplet --prefix="$prefix" --libdir="$prefix/lib" \
      --disable-shared --enable-static CC=$cc CXX=$cxx "$@" &&
    make -j"$jobs" && make install && cd "$build"
}

# Adds a compile definition to a .pc file's Cflags (static builds need the headers told so).
pc_add_cflag() {
  sed -i -E "s|^(Cflags:.*)$|\1 $2|" "$prefix/lib/pkgconfig/$1"
  grep -q -- "$2" "$prefix/lib/pkgconfig/$1"
}

export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig:$prefix/share/pkgconfig" PKG_CONFIG_PATH=

# zlib: Debian's mingw package, copied in so the prefix holds no DLL import library to pick up.
zlib() {
  local sys=/usr/$triplet
  cp "$sys/lib/libz.a" "$prefix/lib/" && cp "$sys/include/zlib.h" "$sys/include/zconf.h" "$prefix/include/" &&
    zv=$(sed -n -E 's/^#define ZLIB_VERSION "([^"]+)"/\1/p' "$sys/include/zlib.h") &&
    cat >"$prefix/lib/pkgconfig/zlib.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: zlib
Description: zlib compression library
Version: $zv
Libs: -L\${libdir} -lz
Cflags: -I\${includedir}
EOF
  cp /usr/share/doc/libz-mingw-w64-dev/copyright "$prefix/share/licenses/zlib.copyright"
}
step zlib zlib

build_libjpeg_turbo() {
  fetch libjpeg-turbo && keep_licence libjpeg-turbo &&
    cmake_lib libjpeg-turbo "$src" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF \
      -DWITH_SIMD=ON -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm
}
step libjpeg-turbo build_libjpeg_turbo

build_libpng() {
  fetch libpng1.6 && keep_licence libpng1.6 &&
    cmake_lib libpng "$src" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF
}
step libpng build_libpng

# giflib ships a plain Makefile for Unix shared libraries; its library is these few files.
build_giflib() {
  fetch giflib && keep_licence giflib && mkdir -p "$build/giflib" && cd "$build/giflib" &&
    for f in dgif_lib egif_lib gifalloc gif_err gif_font gif_hash openbsd-reallocarray quantize; do
      $cc -O2 -Wall -c "$src/$f.c" -o "$f.o" || return 1
    done &&
    $triplet-ar rcs "$prefix/lib/libgif.a" ./*.o && cp "$src/gif_lib.h" "$prefix/include/" && cd "$build"
}
step giflib build_giflib

# libimagequant 2 (C): its CMake file installs only the shared library; the static one is these
# files, built like Debian's but without OpenMP (no libgomp to carry into a static program).
build_libimagequant() {
  fetch libimagequant && keep_licence libimagequant && mkdir -p "$build/libimagequant" &&
    cd "$build/libimagequant" &&
    for f in libimagequant blur mediancut mempool nearest pam kmeans; do
      $cc -std=c99 -O3 -DNDEBUG -DUSE_SSE=1 -msse2 -c "$src/$f.c" -o "$f.o" || return 1
    done &&
    $triplet-ar rcs "$prefix/lib/libimagequant.a" ./*.o &&
    cp "$src/libimagequant.h" "$prefix/include/" &&
    sed -e "s|@PREFIX@|$prefix|" -e "s|@VERSION@|$(cat "$src/version.txt")|" "$src/imagequant.pc.in" \
      >"$prefix/lib/pkgconfig/imagequant.pc" && cd "$build"
}
step libimagequant build_libimagequant

build_libwebp() {
  fetch libwebp && keep_licence libwebp &&
    cmake_lib libwebp "$src" -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF \
      -DWEBP_BUILD_DWEBP=OFF -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF \
      -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF \
      -DWEBP_BUILD_EXTRAS=OFF -DWEBP_BUILD_LIBWEBPMUX=ON
}
step libwebp build_libwebp

# libdeflate (before libtiff, which uses it): a Makefile; on mingw it names the static library
# libdeflatestatic.lib, which -ldeflate does not find, so it is installed as libdeflate.a.
build_libdeflate() {
  fetch libdeflate && keep_licence libdeflate && cp -r "$src" "$build/libdeflate" &&
    make -C "$build/libdeflate" -j"$jobs" CC=$cc AR=$triplet-ar DISABLE_SHARED=1 libdeflatestatic.lib &&
    cp "$build/libdeflate/libdeflatestatic.lib" "$prefix/lib/libdeflate.a" &&
    cp "$src/libdeflate.h" "$prefix/include/" &&
    sed -e "s|@PREFIX@|$prefix|" -e "s|@LIBDIR@|$prefix/lib|" -e "s|@INCDIR@|$prefix/include|" \
      -e "s|@VERSION@|${version[libdeflate]%%-*}|" "$src/libdeflate.pc.in" >"$prefix/lib/pkgconfig/libdeflate.pc"
}
step libdeflate build_libdeflate

# libtiff with what Pictrel's TIFF code reads: JPEG, old JPEG, Deflate (libdeflate), LZW, CCITT,
# WebP; without JBIG, LERC, LZMA and ZSTD (no source package of theirs is built here).
build_tiff() {
  fetch tiff && keep_licence tiff &&
    cmake_lib tiff "$src" -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF \
      -Dcxx=OFF -Djpeg=ON -Dold-jpeg=ON -Djpeg12=OFF -Dzlib=ON -Dlibdeflate=ON -Dwebp=ON \
      -Djbig=OFF -Dlerc=OFF -Dlzma=OFF -Dzstd=OFF
}
step tiff build_tiff

build_lcms2() {
  fetch lcms2 && keep_licence lcms2 && autotools_lib lcms2 "$src" --without-jpeg --without-tiff
}
step lcms2 build_lcms2

# Imath and OpenEXR switch their pkg-config files off on Windows; Pictrel finds them that way.
build_imath() {
  fetch imath && keep_licence imath &&
    cmake_lib imath "$src" -DIMATH_INSTALL_PKG_CONFIG=ON -DPYTHON=OFF
}
step imath build_imath

build_openexr() {
  fetch openexr && keep_licence openexr &&
    cmake_lib openexr "$src" -DOPENEXR_INSTALL_PKG_CONFIG=ON -DOPENEXR_BUILD_TOOLS=OFF \
      -DOPENEXR_INSTALL_EXAMPLES=OFF -DOPENEXR_FORCE_INTERNAL_IMATH=OFF -DOPENEXR_FORCE_INTERNAL_ZLIB=OFF
}
step openexr build_openexr

# libsodium.pc does not say SODIUM_STATIC, which the headers want for a static library.
build_libsodium() {
  fetch libsodium && keep_licence libsodium && autotools_lib libsodium "$src" --disable-ssp &&
    pc_add_cflag libsodium.pc -DSODIUM_STATIC
}
step libsodium build_libsodium

# libcurl for http and https only, TLS through Windows' own Schannel (no OpenSSL), the system's
# certificate store; libcurl.pc does not say CURL_STATICLIB, without which curl.h declares every
# function a DLL import.
build_curl() {
  fetch curl && keep_licence curl &&
    cmake_lib curl "$src" -DBUILD_CURL_EXE=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON \
      -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_NGHTTP2=OFF \
      -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=ON \
      -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none &&
    pc_add_cflag libcurl.pc -DCURL_STATICLIB &&
    # Its Libs also list the compiler's own start-up libraries (-lmingw32 -lgcc -lmingwex ...)
    # and zlib by absolute path; what libcurl itself needs is this.
    sed -i -E -e 's|^Libs:.*$|Libs: -L${libdir} -lcurl|' \
      -e 's|^Libs.private:.*$|Libs.private: -lws2_32 -lwinmm -lbcrypt -ladvapi32 -lcrypt32|' \
      -e '/^Requires.private:/d' "$prefix/lib/pkgconfig/libcurl.pc" &&
    echo 'Requires.private: zlib' >>"$prefix/lib/pkgconfig/libcurl.pc"
}
step curl build_curl

# HEIF's decoders: libde265 (HEVC), and dav1d and libaom (AV1), built into libheif.
build_libde265() {
  fetch libde265 && keep_licence libde265 &&
    cmake_lib libde265 "$src" -DENABLE_SDL=OFF -DENABLE_DECODER=OFF -DENABLE_ENCODER=OFF
}
step libde265 build_libde265

build_dav1d() {
  fetch dav1d && keep_licence dav1d &&
    cat >"$build/meson-cross.txt" <<EOF &&
[binaries]
c = '$cc'
cpp = '$cxx'
ar = '$triplet-ar'
strip = '$triplet-strip'
windres = '$triplet-windres'
nasm = 'nasm'
pkgconfig = 'pkg-config'

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
EOF
    meson setup "$build/dav1d" "$src" --cross-file "$build/meson-cross.txt" --prefix "$prefix" \
      --libdir lib --buildtype release --default-library static -Denable_tools=false \
      -Denable_tests=false -Denable_examples=false &&
    ninja -C "$build/dav1d" -j"$jobs" && ninja -C "$build/dav1d" install
}
step dav1d build_dav1d

# libaom decodes AV1 as on Linux (codecs/heif.cpp takes it over dav1d, whose 1.0 crashes the
# process on some damaged streams); its encoder is for the HEIF tests' plugin only.
build_aom() {
  fetch aom && keep_licence aom &&
    cmake_lib aom "$src" -DENABLE_DOCS=0 -DENABLE_EXAMPLES=0 -DENABLE_TESTS=0 -DENABLE_TOOLS=0 \
      -DENABLE_TESTDATA=0 -DENABLE_NASM=1
}
step aom build_aom

# Decoding only, as Pictrel uses it (its HEIC and AVIF output goes to the engine): no encoder,
# and no plugin folder to load code from.
build_libheif() {
  fetch libheif && keep_licence libheif &&
    cmake_lib libheif "$src" -DWITH_EXAMPLES=OFF -DWITH_FUZZERS=OFF -DWITH_GDK_PIXBUF=OFF \
      -DENABLE_PLUGIN_LOADING=OFF -DWITH_LIBDE265=ON -DWITH_DAV1D=ON -DWITH_X265=OFF \
      -DWITH_AOM_ENCODER=OFF -DWITH_AOM_DECODER=ON -DWITH_RAV1E=OFF -DWITH_SvtEnc=OFF
}
step libheif build_libheif

# The HEIF tests make their files with libheif's encoders: x265 (HEVC) and libaom (AV1), with
# libheif's own plugins for them in libheif-test-encoders, which the tests register before they
# run. Only the tests link them: the programs decode HEIC and AVIF and leave writing them to the
# engine, and x265 is GPL. x265 in 8, 10 and 12 bits in one library, as Debian builds it.
build_x265() {
  fetch x265 && keep_licence x265 || return 1
  local depth
  for depth in 10 12; do
    cmake -S "$src/source" -B "$build/x265-$depth" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DPXL_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DENABLE_SHARED=OFF -DENABLE_CLI=OFF \
      -DENABLE_PIC=OFF -DENABLE_ASSEMBLY=ON -DEXPORT_C_API=OFF -DHIGH_BIT_DEPTH=ON \
      "$([ "$depth" = 12 ] && echo -DMAIN12=ON || echo -DMAIN12=OFF)" &&
      cmake --build "$build/x265-$depth" -j"$jobs" &&
      cp "$build/x265-$depth/libx265.a" "$prefix/lib/libx265_main$depth.a" || return 1
  done
  cmake_lib x265 "$src/source" -DENABLE_SHARED=OFF -DENABLE_CLI=OFF -DENABLE_PIC=OFF \
    -DENABLE_ASSEMBLY=ON -DLINKED_10BIT=ON -DLINKED_12BIT=ON \
    -DEXTRA_LIB="$prefix/lib/libx265_main10.a;$prefix/lib/libx265_main12.a" &&
    # Its Libs.private name the compiler's own libraries, which the C++ driver links anyway.
    sed -i -E -e 's|^Libs:.*$|Libs: -L${libdir} -lx265 -lx265_main10 -lx265_main12|' \
      -e 's|^Libs.private:.*$|Libs.private:|' "$prefix/lib/pkgconfig/x265.pc"
}
step x265 build_x265

build_heif_test_encoders() {
  local heif
  heif=$(find "$build/src" -mindepth 1 -maxdepth 1 -type d -name 'libheif-*' | head -n 1)
  mkdir -p "$build/heif-test-encoders" && cd "$build/heif-test-encoders" && : >config.h &&
    for f in heif_encoder_x265 heif_encoder_aom; do
      $cxx -std=c++17 -O2 -DNDEBUG -I. -I"$heif" -I"$heif/libheif" -I"$prefix/include" \
        -c "$heif/libheif/plugins/$f.cc" -o "$f.o" || return 1
    done &&
    $triplet-ar rcs "$prefix/lib/libheif-test-encoders.a" heif_encoder_x265.o heif_encoder_aom.o &&
    cat >"$prefix/lib/pkgconfig/libheif-test-encoders.pc" <<EOF && cd "$build"
prefix=$prefix
libdir=\${prefix}/lib

Name: libheif-test-encoders
Description: libheif's x265 and aom encoder plugins, for tests (heif_register_encoder_plugin with get_encoder_plugin_x265() and get_encoder_plugin_aom())
Version: ${version[libheif]%%-*}
Requires: libheif x265 aom
Libs: -L\${libdir} -lheif-test-encoders
EOF
}
step heif-test-encoders build_heif_test_encoders

# GoogleTest on Windows' own threads (a pthread build would make gtest's Mutex differ between
# the library and the tests, which do not define GTEST_HAS_PTHREAD).
build_googletest() {
  fetch googletest && keep_licence googletest &&
    cmake_lib googletest "$src" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=ON
}
step googletest build_googletest

build_nlohmann_json() {
  fetch nlohmann-json3 && keep_licence nlohmann-json3 &&
    cmake_lib nlohmann-json "$src" -DJSON_BuildTests=OFF -DJSON_Install=ON
}
step nlohmann-json build_nlohmann_json

# OpenSSL for the tests' HTTPS servers only (see above): static libraries, no modules, no apps.
build_openssl() {
  fetch openssl && keep_licence openssl && mkdir -p "$build/openssl" && cd "$build/openssl" &&
    "$src/Configure" mingw64 --cross-compile-prefix=$triplet- --prefix="$prefix" --libdir=lib \
      no-shared no-module no-tests no-engine no-legacy no-dso &&
    make -j"$jobs" build_libs && make install_dev && cd "$build"
}
step openssl build_openssl

# cpp-httplib: Debian's package is the split, compiled form; the source's httplib.h is the
# header-only original. With OpenSSL and zlib, as Debian's is built.
build_cpp_httplib() {
  fetch cpp-httplib && keep_licence cpp-httplib && cp "$src/httplib.h" "$prefix/include/" &&
    hv=$(sed -n -E 's/^#define CPPHTTPLIB_VERSION "([^"]+)"/\1/p' "$src/httplib.h") && [ -n "$hv" ] &&
    cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include

Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library (header-only)
Version: $hv
Requires: openssl >= 1.1.1, zlib
Libs: -lws2_32 -lcrypt32
Cflags: -I\${includedir} -DCPPHTTPLIB_OPENSSL_SUPPORT -DCPPHTTPLIB_ZLIB_SUPPORT
EOF
}
step cpp-httplib build_cpp_httplib

# liblzma for bsdtar's 7z reading (LZMA and LZMA2, what 7z archives hold), the library alone.
build_xz() {
  fetch xz-utils && keep_licence xz-utils &&
    autotools_lib xz-utils "$src" --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo \
      --disable-lzma-links --disable-scripts --disable-doc --disable-nls &&
    pc_add_cflag liblzma.pc -DLZMA_API_STATIC
}
step xz-utils build_xz

# bsdtar, as Windows 10 and later ship it in System32\tar.exe: the engine install unpacks the
# maker's ZIP and the release's 7z with it. Wine has no tar.exe, so cmake/wine-run.sh puts this
# one into each Wine prefix; the programs themselves never carry it. ZIP needs zlib, 7z liblzma;
# nothing else (no encryption, no other codecs). Debian's configure comes from an older libtool
# than Debian 12's, so it is made again.
build_bsdtar() {
  fetch libarchive && keep_licence libarchive && (cd "$src" && autoreconf -fi) &&
    mkdir -p "$build/libarchive" && cd "$build/libarchive" &&
    "$src/configure" --host=$triplet --prefix="$build/libarchive-install" --disable-shared \
      --enable-static --enable-bsdtar=static --disable-bsdcpio --disable-bsdcat --disable-acl \
      --disable-xattr --with-zlib --with-lzma --without-bz2lib --without-libb2 --without-iconv \
      --without-lz4 --without-zstd --without-openssl --without-nettle --without-mbedtls \
      --without-xml2 --without-expat --without-cng CC=$cc \
      CPPFLAGS="-I$prefix/include -DLZMA_API_STATIC" LDFLAGS="-L$prefix/lib" &&
    make -j"$jobs" bsdtar.exe && mkdir -p "$prefix/tools" && cp bsdtar.exe "$prefix/tools/tar.exe" &&
    $triplet-strip "$prefix/tools/tar.exe" && cd "$build"
}
step bsdtar build_bsdtar

# Programs and manuals the libraries install are not needed (tools/ holds what is).
rm -rf "$prefix/bin" "$prefix/share/man" "$prefix/share/doc"
step probe probe "$build/probe"

# What was built, for the record (and the report).
{
  for p in "${sources[@]}"; do echo "$p ${version[$p]}"; done
  echo "zlib $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev) (libz-mingw-w64-dev)"
  echo "mingw-w64-gcc $(dpkg-query -W -f='${Version}' gcc-mingw-w64-x86-64-posix)"
} >"$prefix/VERSIONS"
touch "$prefix/.complete"
# Kept: this prefix, the one before it and any made in the last 3 days (other work trees on this
# machine may still build against them; each is under 100 MB).
previous=$(readlink "$cache/current" 2>/dev/null || true)
for old in "$cache"/*/.complete; do
  recent=$(find "$old" -mtime -3 2>/dev/null)
  old=$(basename "$(dirname "$old")")
  [ "$old" = "$key" ] || [ "$old" = "$previous" ] || [ -n "$recent" ] || rm -rf "${cache:?}/$old"
done
ln -sfn "$key" "$cache/current"
[ "${PXL_KEEP_BUILD:-0}" = 1 ] || rm -rf "$build"
log "built $prefix in $(($(date +%s) - started)) s ($(du -sh "$prefix" | cut -f1))"
echo "$prefix"

#!/usr/bin/env bash
# Builds every libFuzzer target (desktop/tests/fuzz/fuzz_*.cpp) with clang in build/fuzz and runs
# each for a short time on a copy of the test images of its format (the repository's own, plus the
# larger corpus of PXL_TESTDATA_DIR when it is there); fails on any finding.
#   FUZZ_SECONDS   run time per target (default 17)
#   FUZZ_TARGETS   space-separated subset of target names (default: all)
#   FUZZ_TIMEOUT   seconds one input may take before it counts as a hang (default 20)
#   FUZZ_SEED      libFuzzer's random seed (default: a new one each run); the test command fixes
#                  it, so a finding there comes back with the same seed
# Memory is limited near the decode allowance plus working room (1536 MB for the process and for
# any one allocation), so inputs that make a decoder allocate far beyond their size are findings.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${FUZZ_SECONDS:-17}
timeout=${FUZZ_TIMEOUT:-20}
seed_roots=("$root/desktop/tests/data" "${PXL_TESTDATA_DIR:-$root/../shared/testdata}")
build=$root/build/fuzz
seed_args=()
[ -n "${FUZZ_SEED:-}" ] && seed_args=(-seed="$FUZZ_SEED")
# What went wrong, for the test command to repeat at the very end of its output.
findings=$build/findings.txt

# std::expected with GCC 12's C++ library needs clang 19 or later.
cc=""; cxx=""
for v in 21 20 19; do
  if command -v "clang++-$v" >/dev/null; then cc=clang-$v; cxx=clang++-$v; break; fi
done
if [ -z "$cxx" ]; then
  echo "fuzz.sh: clang 19 or later is needed (scripts/packages.txt lists clang-19)" >&2
  exit 1
fi

if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for f in desktop/tests/fuzz/fuzz_*.cpp; do
    n=$(basename "$f" .cpp)
    targets+=("$n")
  done
fi

CC=$cc CXX=$cxx cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPXL_FUZZ=ON \
  -DPXL_BUILD_TESTS=OFF -DPXL_BUILD_BENCH=OFF -DPXL_BUILD_SHELL=OFF >/dev/null
extra=()
[[ " ${targets[*]} " == *" fuzz_heif "* ]] && extra=(make_heif_seeds)
cmake --build "$build" -j2 --target "${targets[@]}" "${extra[@]}"

# Seed folders and extensions per target (the damaged files of each format join its seeds).
seed_spec() {
  case "$1" in
    fuzz_bmp) echo "bmp:bmp dib" ;;
    fuzz_ico) echo "ico:ico cur" ;;
    fuzz_tga) echo "tga:tga" ;;
    fuzz_pnm) echo "pnm:pbm pgm ppm pnm pam" ;;
    fuzz_qoi) echo "qoi:qoi" ;;
    fuzz_hdr) echo "hdr:hdr" ;;
    fuzz_dds) echo "dds:dds" ;;
    fuzz_farbfeld) echo "farbfeld:ff" ;;
    fuzz_jpeg|fuzz_jpeg_lossless) echo "jpeg orientation:jpg jpeg" ;;
    fuzz_png) echo "png apng:png" ;;
    fuzz_gif) echo "gif:gif" ;;
    fuzz_webp) echo "webp:webp" ;;
    fuzz_tiff) echo "tiff:tif tiff" ;;
    fuzz_exr) echo "exr:exr" ;;
    fuzz_heif) echo "heif:heic heif avif" ;;
    *) echo ":" ;;
  esac
}

# Leaks that lie in libraries we do not build are listed, with their reasons, in lsan.supp.
export LSAN_OPTIONS="suppressions=$root/desktop/tests/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

failed=()
mkdir -p "$build"
: >"$findings"
for t in "${targets[@]}"; do
  seeds=$(seed_spec "$t")
  dirs=${seeds%%:*}
  exts=${seeds#*:}
  corpus=$build/corpus/$t
  artifacts=$build/artifacts/$t
  mkdir -p "$corpus" "$artifacts"
  for testdata in "${seed_roots[@]}"; do
    [ -d "$testdata" ] || continue
    for d in $dirs damaged; do
      for e in $exts; do
        for f in "$testdata/$d"/*."$e"; do
          [ -f "$f" ] || continue
          case "$f" in *.ref.*) continue ;; esac
          # Large photos slow the fuzzer down without adding paths.
          [ "$(stat -c %s "$f")" -le 262144 ] || continue
          cp -f "$f" "$corpus/"
        done
      done
    done
  done
  # Variants the test images do not hold (lossless JPEG, DX10 textures, embedded BMP streams...).
  /usr/bin/python3 desktop/tests/fuzz/make_seeds.py "$t" "$corpus"
  # HEIF seeds need an encoder: libheif's, driven by a small program of ours.
  if [ "$t" = fuzz_heif ]; then
    ASAN_OPTIONS=detect_leaks=0 "$build/desktop/tests/fuzz/make_heif_seeds" "$corpus" >/dev/null
  fi
  echo "== $t: ${seconds}s on $(ls "$corpus" | wc -l) inputs"
  # Large but legal images (up to 512 MiB decoded) take seconds under the sanitizers; a unit
  # slower than FUZZ_TIMEOUT counts as a hang.
  if ! "$build/desktop/tests/fuzz/$t" "$corpus" -max_total_time="$seconds" -timeout="$timeout" \
      -rss_limit_mb=1536 -malloc_limit_mb=1536 -print_final_stats=1 "${seed_args[@]}" \
      -artifact_prefix="$artifacts/" >"$build/$t.log" 2>&1; then
    {
      echo "!! $t found a problem; see $build/$t.log and $artifacts/"
      grep -m1 -E '^INFO: Seed:' "$build/$t.log" || true
      tail -40 "$build/$t.log"
      # The input itself, small enough to carry in a log: it is the test case to keep.
      for a in "$artifacts"/*; do
        if [ -f "$a" ] && [ "$(stat -c %s "$a")" -le 4096 ]; then
          echo "$(basename "$a") (hex): $(od -An -v -tx1 "$a" | tr -d ' \n')"
        fi
      done
    } | tee -a "$findings" >&2
    failed+=("$t")
  else
    grep -E '^stat::number_of_executed_units' "$build/$t.log" | sed "s/^/   /" || true
  fi
done

if ((${#failed[@]})); then
  echo "fuzz.sh: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz.sh: ${#targets[@]} targets ran ${seconds}s each without findings"

#!/usr/bin/env bash
# Side-by-side benchmark: pictrel-cli against libvips, ImageMagick, GraphicsMagick and the bare
# codec tools on real photos, 2 files at a time. Prints one table (median wall time of 3 runs,
# ratios, peak memory), the PNG encoder's speed and size against libpng's defaults, and writes
# bench/RESULTS.md. Never asserts anything.
#   bash bench/peers.sh [number-of-photos]   (default 24; W4 and T always take 100 files)
# Environment:
#   PXL_BENCH_DEBS    folder that keeps the downloaded wallpaper packages between runs
#   PXL_BENCH_CLI     the pictrel-cli to time (default build/release/desktop/pictrel-cli)
#   PXL_BENCH_PNG     the png_bench to run (default build/release/bench/png_bench)
#   PXL_BENCH_BEFORE  an earlier pictrel-cli (e.g. built from an older commit): every pictrel
#                     workload also runs with it, right after the current one, as "before"
#   PXL_BENCH_LABEL   what was measured (e.g. the commits), shown in RESULTS.md
#   PXL_BENCH_HEIC    folder that keeps W6's phone-like HEIC photos between runs (default
#                     build/bench-heic; coding them takes minutes)
#   PXL_BENCH_ONLY    only these workloads (e.g. "W6 P6"); the table is printed, RESULTS.md is kept
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
n_photos=${1:-24}
n_thumbs=100
runs=3

need=(libvips-tools imagemagick graphicsmagick libjpeg-turbo-progs webp netpbm time bc)
missing=()
for p in "${need[@]}"; do dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p"); done
if ((${#missing[@]})); then apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; fi

cli=${PXL_BENCH_CLI:-$root/build/release/desktop/pictrel-cli}
png_bench=${PXL_BENCH_PNG:-$root/build/release/bench/png_bench}
heif_photos=$root/build/release/bench/heif_photos
if [ ! -x "$cli" ] || [ ! -x "$png_bench" ] || [ ! -x "$heif_photos" ]; then
  cmake --preset release >/dev/null && cmake --build --preset release --target pictrel-cli png_bench heif_photos >/dev/null
fi
only=${PXL_BENCH_ONLY:-}
want() { [ -z "$only" ] || [[ " $only " == *" $1 "* ]]; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LOCALAPPDATA=$work/local USERPROFILE=$work/home PXL_NO_ENGINE=1

# Workload: real photos from Debian's wallpaper packages (downloaded, never committed).
# PXL_BENCH_DEBS names a folder that keeps the packages between runs.
debs=${PXL_BENCH_DEBS:-$work/debs}
packages=(plasma-workspace-wallpapers mate-backgrounds ukui-wallpapers lomiri-wallpapers-20.04)
mkdir -p "$debs" "$work/x" "$work/jpg" "$work/png" "$work/thumbs"
for p in "${packages[@]}"; do
  ls "$debs/${p}"_*.deb >/dev/null 2>&1 || (cd "$debs" && apt-get download -qq "$p" >/dev/null 2>&1)
done
for p in "${packages[@]}"; do dpkg-deb -x "$(ls "$debs/${p}"_*.deb | head -1)" "$work/x"; done
mapfile -t all < <(find "$work/x" -type f \( -iname '*.jpg' -o -iname '*.jpeg' \) -size +300k | sort)
for ((i = 0; i < ${#all[@]} && i < n_photos; i++)); do cp "${all[$i]}" "$work/jpg/photo$((i + 1)).jpg"; done
# The thumbnail workloads: 100 files, the distinct photos repeated in turn.
for ((i = 0; i < n_thumbs; i++)); do
  ln -s "${all[$((i % ${#all[@]}))]}" "$work/thumbs/$(printf 'photo%03d.jpg' $((i + 1)))"
done
n_jpg=$(ls "$work/jpg" | wc -l)
n_distinct=${#all[@]}
# PNGs with alpha: the photos shrunk to a quarter with a soft alpha gradient.
want W3 && for f in "$work"/jpg/*.jpg; do
  b=$(basename "$f" .jpg)
  convert "$f" -resize 50% \( +clone -fx 'i/w' \) -alpha off -compose copy_opacity -composite "PNG32:$work/png/$b.png"
done
mp=$(identify -format '%w %h\n' "$work"/jpg/*.jpg | awk '{s+=$1*$2} END {printf "%.1f", s/NR/1e6}')
mp_thumbs=$(identify -format '%w %h\n' "${all[@]}" | awk '{s+=$1*$2} END {printf "%.1f", s/NR/1e6}')

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# run CMD : runs the command $runs times in a fresh output folder and a fresh data folder (so
# the history does not grow from run to run); prints "secs maxKB"
run() {
  local times=() mem=0
  for r in $(seq $runs); do
    rm -rf "$work/out" "$work/appdata"; mkdir -p "$work/out"
    local t0 t1 kb
    t0=$(date +%s.%N)
    APPDATA=$work/appdata /usr/bin/time -o "$work/mem" -f '%M' bash -c "$1" >/dev/null 2>&1 || true
    kb=$(tail -1 "$work/mem")
    t1=$(date +%s.%N)
    times+=("$(echo "$t1 - $t0" | bc)")
    [ "${kb:-0}" -gt "$mem" ] 2>/dev/null && mem=$kb
  done
  printf '%s %s\n' "$(printf '%s\n' "${times[@]}" | median)" "$mem"
}

declare -A T M S
before=${PXL_BENCH_BEFORE:-}
bench() {  # bench WORKLOAD TOOL CMD
  want "$1" || return 0
  read -r t m < <(run "$3")
  T[$1,$2]=$t; M[$1,$2]=$m; S[$1,$2]=$(du -sbL "$work/out" | cut -f1)
  printf '  %-4s %-15s %8.2f s  %8d KB\n' "$1" "$2" "$t" "$m" >&2
  # The earlier build takes the same workload at once, so both see the same machine load.
  if [ "$2" = pictrel ] && [ -n "$before" ]; then bench "$1" before "${3//$cli/$before}"; fi
}
J="$work/jpg"; P="$work/png"; O="$work/out"; TH="$work/thumbs"
xa='ls -1 %s | xargs -P2 -I{} '
echo "Workload: $n_jpg photos (mean $mp MP); thumbnails: $n_thumbs files from $n_distinct distinct photos (mean $mp_thumbs MP); $runs runs each, 2 files at a time" >&2

# W1 JPEG -> WebP q80
bench W1 pictrel "$cli convert --to webp --quality 80 --parallel 2 --out $O $J"
bench W1 vips "cd $J && $(printf "$xa" .) vips copy {} $O/{}.webp[Q=80]"
bench W1 imagemagick "cd $J && $(printf "$xa" .) convert {} -quality 80 $O/{}.webp"
bench W1 graphicsmagick "cd $J && $(printf "$xa" .) gm convert {} -quality 80 $O/{}.webp"
bench W1 bare "cd $J && $(printf "$xa" .) cwebp -quiet -q 80 {} -o $O/{}.webp"
# W2 JPEG -> JPEG q90, longest side at most 1920 (Lanczos3)
bench W2 pictrel "$cli convert --to jpg --quality 90 --max 1920 --parallel 2 --out $O $J"
bench W2 vips "cd $J && $(printf "$xa" .) vips thumbnail {} $O/{}.jpg[Q=90] 1920 --height 1920 --size down"
bench W2 imagemagick "cd $J && $(printf "$xa" .) convert {} -filter Lanczos -resize '1920x1920>' -quality 90 $O/{}.jpg"
bench W2 graphicsmagick "cd $J && $(printf "$xa" .) gm convert {} -filter Lanczos -resize '1920x1920>' -quality 90 $O/{}.jpg"
# W3 PNG with alpha -> JPEG q90
bench W3 pictrel "$cli convert --to jpg --quality 90 --parallel 2 --out $O $P"
bench W3 vips "cd $P && $(printf "$xa" .) vips flatten {} $O/{}.jpg[Q=90] --background 255"
bench W3 imagemagick "cd $P && $(printf "$xa" .) convert {} -background white -flatten -quality 90 $O/{}.jpg"
bench W3 graphicsmagick "cd $P && $(printf "$xa" .) gm convert {} -background white -flatten -quality 90 $O/{}.jpg"
# W4 100 photos -> PNG thumbnails fitting 112 x 112; the peers decode at a reduced scale too
bench W4 pictrel "$cli convert --to png --max 112 --parallel 2 --out $O $TH"
bench W4 vips "cd $TH && $(printf "$xa" .) vipsthumbnail {} -s 112 -o $O/%s.png"
bench W4 imagemagick "cd $TH && $(printf "$xa" .) convert -define jpeg:size=224x224 {} -thumbnail 112x112 $O/{}.png"
bench W4 graphicsmagick "cd $TH && $(printf "$xa" .) gm convert -size 224x224 {} -thumbnail 112x112 $O/{}.png"
bench W4 bare "cd $TH && $(printf "$xa" .) sh -c 'djpeg -scale 1/8 {} | pnmscale -xysize 112 112 | pnmtopng > $O/{}.png'"
# T: the same 100 photos probed for the window's queue (size + 112 px thumbnail each)
bench T pictrel "$cli probe --thumbnails $TH"
if [ -n "${T[W4,vips]:-}" ]; then T[T,vips]=${T[W4,vips]}; M[T,vips]=${M[W4,vips]}; S[T,vips]=${S[W4,vips]}; fi
# W5 JPEG -> PNG
bench W5 pictrel "$cli convert --to png --parallel 2 --out $O $J"
bench W5 vips "cd $J && $(printf "$xa" .) vips copy {} $O/{}.png"
bench W5 imagemagick "cd $J && $(printf "$xa" .) convert {} $O/{}.png"
bench W5 graphicsmagick "cd $J && $(printf "$xa" .) gm convert {} $O/{}.png"
bench W5 bare "cd $J && $(printf "$xa" .) sh -c 'djpeg {} | pnmtopng > $O/{}.png'"
# W6 HEIC -> JPEG q90: phone-like photos (4032 x 3024 in 512 x 512 HEVC tiles, a 320 x 240
# thumbnail, every other one turned upright by irot), made once from the first photos with
# libheif's encoder and kept. P6: 100 such files (the 8 in turn) probed for the queue.
heic=${PXL_BENCH_HEIC:-$root/build/bench-heic}
n_heic=8
if want W6 || want P6; then
  if [ "$(ls "$heic"/photo*.heic 2>/dev/null | wc -l)" -lt "$n_heic" ]; then
    nice "$heif_photos" "$heic" "$n_heic" "$J"/*.jpg
  fi
  mkdir -p "$work/heic" "$work/heic100"
  for ((i = 1; i <= n_heic; i++)); do ln -s "$heic/photo$i.heic" "$work/heic/photo$i.heic"; done
  for ((i = 0; i < n_thumbs; i++)); do
    ln -s "$heic/photo$((i % n_heic + 1)).heic" "$work/heic100/$(printf 'photo%03d.heic' $((i + 1)))"
  done
fi
HE="$work/heic"; HT="$work/heic100"
bench W6 pictrel "$cli convert --to jpg --quality 90 --parallel 2 --out $O $HE"
bench W6 vips "cd $HE && $(printf "$xa" .) vips copy {} $O/{}.jpg[Q=90]"
bench W6 imagemagick "cd $HE && $(printf "$xa" .) convert {} -quality 90 $O/{}.jpg"
bench P6 pictrel "$cli probe --thumbnails $HT"
bench P6 vipsheader "vipsheader $HT/*.heic"
bench P6 vipsthumbnail "cd $HT && $(printf "$xa" .) vipsthumbnail {} -s 112 -o $O/%s.png"
# The process itself: pictrel-cli converting one tiny image.
convert -size 16x16 xc:gray "$work/tiny.png"
read -r _ base_kb < <(run "$cli convert --to png --parallel 2 --out $O $work/tiny.png")

# Resize quality: pictrel's reduced results (written losslessly) against ImageMagick's plain
# Lanczos3 of the full image; a shrink-on-load that loses detail shows here as a low PSNR.
# psnr_min MAX FILES... : the lowest PSNR over the files
psnr_min() {
  local max=$1 lo=999; shift
  rm -rf "$O"; mkdir -p "$O/p" "$O/m" "$O/in"
  local i=0
  for f in "$@"; do i=$((i + 1)); ln -s "$f" "$O/in/p$i.jpg"; done
  APPDATA=$work/appdata "$cli" convert --to png --max "$max" --parallel 2 --out "$O/p" "$O/in" >/dev/null
  for f in "$O"/in/*; do
    b=$(basename "$f"); b=${b%.*}
    convert "$f" -filter Lanczos -resize "${max}x${max}>" "PNG24:$O/m/$b.png"
    v=$(compare -metric PSNR "$O/p/$b.png" "$O/m/$b.png" null: 2>&1 || true)
    v=${v%% *}; [ "$v" = inf ] && v=99
    lo=$(echo "if ($v < $lo) $v else $lo" | bc)
  done
  echo "$lo"
}
psnr_w2=99; psnr_w4=99
want W2 && psnr_w2=$(psnr_min 1920 "$J"/*.jpg)
want W4 && psnr_w4=$(psnr_min 112 "${all[@]}")
echo "  lowest PSNR against a full Lanczos3: W2 $psnr_w2 dB, W4 $psnr_w4 dB" >&2

# Memory bound of the reduced conversions, per file: the smallest JPEG DCT scale (1/2, 1/4, 1/8)
# that leaves at least twice the target on both sides (RGB), plus the RGB output.
# bound_mb MAX FILES... : the largest such sum, in MB
bound_mb() {
  local max=$1; shift
  identify -format '%w %h\n' "$@" | awk -v m="$max" '
    function ceil(x) { return x == int(x) ? x : int(x) + 1 }
    { w = $1; h = $2; L = w > h ? w : h; tw = w; th = h
      if (L > m) { s = m / L; tw = int(w * s + 0.5); th = int(h * s + 0.5) }
      d = 1
      for (k = 8; k >= 2; k /= 2) if (ceil(w / k) >= 2 * tw && ceil(h / k) >= 2 * th) { d = k; break }
      v = ceil(w / d) * ceil(h / d) * 3 + tw * th * 3; if (v > best) best = v }
    END { printf "%.0f", best / 1048576 }'
}
bound_w2=$(bound_mb 1920 "$J"/*.jpg)
bound_w4=$(bound_mb 112 "${all[@]}")
biggest_file=$(du -bL "$J"/*.jpg "${all[@]}" | sort -n | tail -1 | awk '{printf "%.0f", $1 / 1048576}')

# The PNG encoder alone against libpng's defaults on the same photos (single thread).
png_report="(not run)"
[ -z "$only" ] && png_report=$("$png_bench" "$J" 3 2>&1 || echo "png_bench failed")
echo "$png_report" >&2

ratio() {
  if [ -n "${T[$1,$2]:-}" ] && [ -n "${T[$1,$3]:-}" ]; then
    awk -v a="${T[$1,$2]}" -v b="${T[$1,$3]}" 'BEGIN {printf "%.2f", a / b}'
  else echo "-"; fi
}
# check TEXT CONDITION: one line of the targets list, CONDITION evaluated by awk.
check() { awk "BEGIN {exit !($2)}" && echo "- met: $1" || echo "- missed: $1"; }
mb() { echo $(( ${1:-0} / 1024 )); }
{
  echo "# Benchmark results"
  echo
  echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC'); machine: $(nproc) cores, $(free -g | awk '/Mem/{print $2}') GiB, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), shared with other work (figures vary by about 10 % between runs)."
  [ -n "${PXL_BENCH_LABEL:-}" ] && echo "Measured: ${PXL_BENCH_LABEL}."
  echo "W1, W2, W3, W5: $n_jpg photos from Debian's wallpaper packages (${packages[*]}; mean $mp MP). W4 and T: $n_thumbs files, the $n_distinct distinct photos of those packages (JPEG, over 300 KB, mean $mp_thumbs MP) taken in turn."
  echo "2 files at a time, median of $runs runs, a fresh data folder (empty history) for every run.${before:+ \"before\" is the earlier pictrel-cli, run right after the current one on each workload.}"
  echo
  echo "| Workload | Tool | Median wall time (s) | pictrel / tool | before / tool | Peak memory (MB) | Output (MB) |"
  echo "|---|---|---|---|---|---|---|"
  for w in W1 W2 W3 W4 T W5 W6 P6; do
    for tool in pictrel before vips vipsheader vipsthumbnail imagemagick graphicsmagick bare; do
      [ -n "${T[$w,$tool]:-}" ] || continue
      printf '| %s | %s | %.2f | %s | %s | %d | %.1f |\n' "$w" "$tool" "${T[$w,$tool]}" \
        "$(ratio $w pictrel $tool)" "$(ratio $w before $tool)" "$(mb "${M[$w,$tool]}")" \
        "$(awk -v b="${S[$w,$tool]:-0}" 'BEGIN {print b / 1048576}')"
    done
  done
  echo
  echo "Targets:"
  want W4 && check "W4 at most 0.70x libvips ($(ratio W4 pictrel vips)x)" "${T[W4,pictrel]} <= 0.70 * ${T[W4,vips]}"
  want W2 && check "W2 at most 0.45x libvips ($(ratio W2 pictrel vips)x)" "${T[W2,pictrel]} <= 0.45 * ${T[W2,vips]}"
  want W5 && check "W5 at most 0.85x libvips ($(ratio W5 pictrel vips)x)" "${T[W5,pictrel]} <= 0.85 * ${T[W5,vips]}"
  if [ -n "$before" ]; then
    for w in W1 W3; do
      want $w || continue
      check "$w no slower than before (${T[$w,pictrel]} s against ${T[$w,before]} s; within 5 % for noise)" "${T[$w,pictrel]} <= 1.05 * ${T[$w,before]}"
    done
  fi
  if want W6; then
    heic_mb=$(awk -v w=4032 -v h=3024 'BEGIN {printf "%.0f", w * h * 3 / 1048576}')
    heic_file_mb=$(du -bL "$HE"/*.heic | sort -n | tail -1 | awk '{printf "%.0f", $1 / 1048576}')
    check "W6 at most 0.95x libvips ($(ratio W6 pictrel vips)x)" "${T[W6,pictrel]} <= 0.95 * ${T[W6,vips]}"
    check "W6 peak memory within one decoded image per parallel file above the bare process ($(mb "${M[W6,pictrel]}") MB - $(mb "$base_kb") MB against 2 x $heic_mb MB, plus the source files read whole, at most 2 x $heic_file_mb MB)" \
      "${M[W6,pictrel]} / 1024 - $base_kb / 1024 <= 2 * $heic_mb + 2 * $heic_file_mb"
  fi
  want P6 && check "P6 probing $n_thumbs HEIC files in under 2 s (${T[P6,pictrel]} s)" "${T[P6,pictrel]} < 2"
  [ -z "$only" ] && check "resize PSNR at least 45 dB against a full Lanczos3 (W2 $psnr_w2 dB, W4 $psnr_w4 dB)" "$psnr_w2 >= 45 && $psnr_w4 >= 45"
  for w in W2 W4; do
    want $w || continue
    b=$([ $w = W2 ] && echo "$bound_w2" || echo "$bound_w4")
    check "$w peak memory at most one reduced decode plus one output per parallel file above the bare process ($(mb "${M[$w,pictrel]}") MB - $(mb "$base_kb") MB against 2 x $b MB, plus the source files read whole, at most 2 x $biggest_file MB)" \
      "${M[$w,pictrel]} / 1024 - $base_kb / 1024 <= 2 * $b + 2 * $biggest_file"
  done
  echo
  echo "Resize quality: the lowest PSNR of pictrel's results against ImageMagick's plain Lanczos3 of the full image is $psnr_w2 dB for W2 (longest side 1920) and $psnr_w4 dB for W4 (112)."
  echo
  want W6 && echo "W6 HEIC→JPEG q90: $n_heic phone-like HEIC photos made from the first photos ($(du -cbL "$HE"/*.heic | tail -1 | awk '{printf "%.1f", $1 / 1048576}') MB in all): 4032×3024 coded by libheif's x265 in 512×512 grid tiles (preset fast, quality 60), a 320×240 thumbnail, nclx sRGB, every other one stored on its side with an irot. P6: $n_thumbs of them (the $n_heic in turn) probed for the queue (\`pictrel-cli probe --thumbnails\`), against \`vipsheader\` (header only, one process) and vipsthumbnail 112 (libvips' thumbnail, which also takes the embedded one)."
  echo "W1 JPEG→WebP q80 · W2 JPEG→JPEG q90 max 1920 (Lanczos3) · W3 PNG with alpha→JPEG q90 · W4 JPEG→PNG thumbnails fitting 112×112 (\`--max 112\`; ImageMagick with \`jpeg:size\`, GraphicsMagick with \`-size\`, libvips' vipsthumbnail) · T the same files probed for the queue (\`pictrel-cli probe --thumbnails\`, against vipsthumbnail's W4 time) · W5 JPEG→PNG."
  echo "\"bare\" is cwebp (libjpeg-turbo decode + libwebp encode) for W1, djpeg -scale 1/8 | pnmscale | pnmtopng for W4 and djpeg | pnmtopng (libjpeg-turbo + libpng at its defaults) for W5. Peak memory is the largest single process: pictrel-cli holds 2 images at once, every other tool one; the bare pictrel-cli process (one 16×16 image) peaks at $(mb "$base_kb") MB. Output is the size of everything the tool wrote (T: pictrel keeps its thumbnails in memory)."
  echo
  echo "## PNG encoder against libpng's defaults"
  echo
  echo '```'
  echo "$png_report"
  echo '```'
} > "$work/results.md"
cat "$work/results.md"
# Sections that other benchmarks keep in RESULTS.md (the window, decoders' costs, ...) stay.
if [ -z "$only" ] && [ -f bench/RESULTS.md ]; then
  awk '/^## / { keep = ($0 != "## PNG encoder against libpng'"'"'s defaults") } keep' bench/RESULTS.md \
    | sed '1s/^/\n/' >>"$work/results.md"
fi
[ -z "$only" ] && cp "$work/results.md" bench/RESULTS.md
exit 0

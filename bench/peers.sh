#!/usr/bin/env bash
# Side-by-side benchmark: pictrel-cli against libvips, ImageMagick, GraphicsMagick and the bare
# codec tools on real photos, 2 files at a time. Prints one table (median wall time of 3 runs,
# ratios, peak memory) and writes bench/RESULTS.md. Never asserts anything.
#   bash bench/peers.sh [number-of-photos]   (default 24)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
n_photos=${1:-24}
runs=3

need=(libvips-tools imagemagick graphicsmagick libjpeg-turbo-progs webp netpbm time bc)
missing=()
for p in "${need[@]}"; do dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p"); done
if ((${#missing[@]})); then apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; fi

cli=$root/build/release/desktop/pictrel-cli
if [ ! -x "$cli" ]; then
  cmake --preset release >/dev/null && cmake --build --preset release --target pictrel-cli >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export APPDATA=$work/appdata LOCALAPPDATA=$work/local USERPROFILE=$work/home PXL_NO_ENGINE=1

# Workload: real photos from Debian's wallpaper packages (downloaded, never committed).
# PXL_BENCH_DEBS names a folder that keeps the packages between runs.
debs=${PXL_BENCH_DEBS:-$work/debs}
mkdir -p "$debs" "$work/x" "$work/jpg" "$work/png"
ls "$debs"/plasma-workspace-wallpapers_*.deb >/dev/null 2>&1 ||
  (cd "$debs" && apt-get download -qq plasma-workspace-wallpapers gnome-backgrounds >/dev/null 2>&1)
for d in "$debs"/*.deb; do dpkg-deb -x "$d" "$work/x"; done
i=0
while IFS= read -r f; do
  i=$((i + 1)); cp "$f" "$work/jpg/photo$i.jpg"
  [ "$i" -ge "$n_photos" ] && break
done < <(find "$work/x" -type f \( -iname '*.jpg' -o -iname '*.jpeg' \) -size +300k | sort)
n_jpg=$(ls "$work/jpg" | wc -l)
# PNGs with alpha: the photos shrunk to a quarter with a soft alpha gradient.
for f in "$work"/jpg/*.jpg; do
  b=$(basename "$f" .jpg)
  convert "$f" -resize 50% \( +clone -fx 'i/w' \) -alpha off -compose copy_opacity -composite "PNG32:$work/png/$b.png"
done
mp=$(identify -format '%w %h\n' "$work"/jpg/*.jpg | awk '{s+=$1*$2} END {printf "%.1f", s/NR/1e6}')

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# run NAME CMD... : runs the command $runs times in a fresh output folder; prints "secs maxKB"
run() {
  local times=() mem=0
  for r in $(seq $runs); do
    rm -rf "$work/out"; mkdir -p "$work/out"
    local t0 t1 kb
    t0=$(date +%s.%N)
    /usr/bin/time -o "$work/mem" -f '%M' bash -c "$1" >/dev/null 2>&1 || true
    kb=$(tail -1 "$work/mem")
    t1=$(date +%s.%N)
    times+=("$(echo "$t1 - $t0" | bc)")
    [ "${kb:-0}" -gt "$mem" ] 2>/dev/null && mem=$kb
  done
  printf '%s %s\n' "$(printf '%s\n' "${times[@]}" | median)" "$mem"
}

declare -A T M S
bench() {  # bench WORKLOAD TOOL CMD
  read -r t m < <(run "$3")
  T[$1,$2]=$t; M[$1,$2]=$m; S[$1,$2]=$(du -sb "$work/out" | cut -f1)
  printf '  %-4s %-12s %8.2f s  %8d KB\n' "$1" "$2" "$t" "$m" >&2
}
J="$work/jpg"; P="$work/png"; O="$work/out"
xa='ls -1 %s | xargs -P2 -I{} '
echo "Workload: $n_jpg photos, mean $mp MP; $runs runs each, 2 files at a time" >&2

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
# W4 a folder probed for thumbnails
bench W4 pictrel "$cli probe --thumbnails $J"
bench W4 vips "cd $J && $(printf "$xa" .) vipsthumbnail {} -s 112 -o $O/%s.png"
bench W4 imagemagick "cd $J && $(printf "$xa" .) convert {} -thumbnail 112x112 $O/{}.png"
# W5 JPEG -> PNG
bench W5 pictrel "$cli convert --to png --parallel 2 --out $O $J"
bench W5 vips "cd $J && $(printf "$xa" .) vips copy {} $O/{}.png"
bench W5 imagemagick "cd $J && $(printf "$xa" .) convert {} $O/{}.png"
bench W5 graphicsmagick "cd $J && $(printf "$xa" .) gm convert {} $O/{}.png"
bench W5 bare "cd $J && $(printf "$xa" .) sh -c 'djpeg {} | pnmtopng > $O/{}.png'"

# W2's resize quality: pictrel's Lanczos3 (written losslessly) against ImageMagick's plain
# Lanczos3 of the full image; a shrink-on-load shortcut would show here as a low PSNR.
rm -rf "$O"; mkdir -p "$O/p" "$O/m"
"$cli" convert --to png --max 1920 --parallel 2 --out "$O/p" "$J" >/dev/null
psnr_min=999
for f in "$J"/*.jpg; do
  b=$(basename "$f" .jpg)
  convert "$f" -filter Lanczos -resize '1920x1920>' "PNG24:$O/m/$b.png"
  v=$(compare -metric PSNR "$O/p/$b.png" "$O/m/$b.png" null: 2>&1 || true)
  v=${v%% *}; [ "$v" = inf ] && v=99
  psnr_min=$(echo "if ($v < $psnr_min) $v else $psnr_min" | bc)
done
echo "  W2 resize quality: lowest PSNR against a full Lanczos3 = $psnr_min dB" >&2

ratio() {
  if [ -n "${T[$1,$2]:-}" ] && [ -n "${T[$1,$3]:-}" ]; then
    awk -v a="${T[$1,$2]}" -v b="${T[$1,$3]}" 'BEGIN {printf "%.2f", a / b}'
  else echo "-"; fi
}
# check TEXT CONDITION: one line of the targets list, CONDITION evaluated by awk.
check() { awk "BEGIN {exit !($2)}" && echo "- met: $1" || echo "- missed: $1"; }
big=$(identify -format '%w %h\n' "$J"/*.jpg 2>/dev/null | awk '{v = $1 * $2 * 3; if (v > m) m = v} END {printf "%d", m}')
{
  echo "# Benchmark results"
  echo
  echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC'); machine: $(nproc) cores, $(free -g | awk '/Mem/{print $2}') GiB, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)."
  echo "Workload: $n_jpg photos from Debian's wallpaper packages (mean $mp MP), 2 files at a time, median of $runs runs."
  echo
  echo "| Workload | Tool | Median wall time (s) | pictrel / tool | Peak memory (MB) | Output (MB) |"
  echo "|---|---|---|---|---|---|"
  for w in W1 W2 W3 W4 W5; do
    for tool in pictrel vips imagemagick graphicsmagick bare; do
      [ -n "${T[$w,$tool]:-}" ] || continue
      printf '| %s | %s | %.2f | %s | %d | %.1f |\n' "$w" "$tool" "${T[$w,$tool]}" "$(ratio $w pictrel $tool)" \
        $(( ${M[$w,$tool]} / 1024 )) "$(awk -v b="${S[$w,$tool]:-0}" 'BEGIN {print b / 1048576}')"
    done
  done
  echo
  echo "Targets (the largest decoded photo is $(( big / 1048576 )) MB):"
  check "W1 within 1.05x of the bare codec tools ($(ratio W1 pictrel bare)x)" "${T[W1,pictrel]} <= 1.05 * ${T[W1,bare]}"
  check "W1 not slower than libvips ($(ratio W1 pictrel vips)x)" "${T[W1,pictrel]} <= ${T[W1,vips]}"
  check "W5 within 1.05x of the bare codec tools ($(ratio W5 pictrel bare)x)" "${T[W5,pictrel]} <= 1.05 * ${T[W5,bare]}"
  check "W5 not slower than libvips ($(ratio W5 pictrel vips)x)" "${T[W5,pictrel]} <= ${T[W5,vips]}"
  check "W2 not slower than libvips ($(ratio W2 pictrel vips)x)" "${T[W2,pictrel]} <= ${T[W2,vips]}"
  check "W2 at least 4x faster than ImageMagick ($(ratio W2 imagemagick pictrel)x)" "${T[W2,imagemagick]} >= 4 * ${T[W2,pictrel]}"
  check "W2 resize PSNR at least 45 dB against a full Lanczos3 ($psnr_min dB)" "$psnr_min >= 45"
  check "W4 within 1.5x of vipsthumbnail ($(ratio W4 pictrel vips)x)" "${T[W4,pictrel]} <= 1.5 * ${T[W4,vips]}"
  for w in W1 W2; do
    check "$w peak memory at most libvips' plus one decoded photo per parallel file ($(( M[$w,pictrel] / 1024 )) MB against $(( (M[$w,vips] * 1024 + 2 * big) / 1048576 )) MB)" \
      "${M[$w,pictrel]} * 1024 <= ${M[$w,vips]} * 1024 + 2 * $big"
  done
  echo
  echo "W2 resize quality: the lowest PSNR of pictrel's 1920 px result against ImageMagick's plain Lanczos3 of the full image is $psnr_min dB."
  echo
  echo "W1 JPEG→WebP q80 · W2 JPEG→JPEG q90 max 1920 (Lanczos3) · W3 PNG with alpha→JPEG q90 · W4 thumbnails of a folder · W5 JPEG→PNG."
  echo "\"bare\" is cwebp (libjpeg-turbo decode + libwebp encode) for W1 and djpeg | pnmtopng (libjpeg-turbo + libpng at its defaults) for W5. Peak memory is the largest single process: pictrel-cli holds 2 images at once, every other tool one. Output is the size of everything the tool wrote (W4: pictrel keeps its thumbnails in memory)."
} > "$work/results.md"
cat "$work/results.md"
cp "$work/results.md" bench/RESULTS.md

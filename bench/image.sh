#!/usr/bin/env bash
# Times the screenshot pipeline (decode a 3024 x 1964 JPEG, scale it to
# 1232 x 800, encode at quality 72, base64) next to vipsthumbnail doing the same
# as a whole process, on the same JPEG. CPU time (user + system) is the figure
# to compare on a shared machine; wall time is shown beside it.
#
#   bench/image.sh [build-folder]     (default build-rel, a Release build)
set -euo pipefail

cd "$(dirname "$0")/.."
build=${1:-build-rel}
runs=${RUNS:-20}

for tool in convert vipsthumbnail; do
  command -v "$tool" >/dev/null || { echo "image.sh: $tool is missing (scripts/setup)" >&2; exit 1; }
done
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
if ! log=$(ninja -C "$build" -j2 bench_image 2>&1); then
  echo "$log" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
convert -seed 7 -size 3024x1964 plasma:fractal -quality 90 "$work/src.jpg"

# vipsthumbnail: the whole process, runs times. bash's `times` (second line)
# gives the CPU of the children reaped so far; the difference is the loop's.
# (Not in a command substitution: a subshell's `times` knows none of these.)
children_cpu() {
  tail -1 "$1" | awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] } printf "%.4f", t }'
}
times >"$work/times0"
start=$(date +%s%N)
for ((i = 0; i < runs; i++)); do
  vipsthumbnail "$work/src.jpg" --size '1232x800!' -o "$work/vips.jpg[Q=72]"
done
end=$(date +%s%N)
times >"$work/times1"
cpu0=$(children_cpu "$work/times0")
cpu1=$(children_cpu "$work/times1")
vips_wall=$(awk -v a="$start" -v b="$end" -v n="$runs" 'BEGIN{printf "%.1f", (b-a)/1e6/n}')
vips_cpu=$(awk -v a="$cpu0" -v b="$cpu1" -v n="$runs" 'BEGIN{printf "%.1f", (b-a)*1000/n}')

# Our pipeline, in process (Google Benchmark reports wall and CPU per run).
csv=$(LUMIVAR_BENCH_JPEG="$work/src.jpg" "$build/bin/bench_image" \
  --benchmark_filter='BM_Pipeline$' --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null)
ours=$(echo "$csv" | awk -F, '/BM_Pipeline_median/ {printf "%.1f %.1f", $3, $4}')
read -r our_wall our_cpu <<<"$ours"

printf '%-40s %10s %10s\n' "per 3024x1964 -> 1232x800 q72" "wall ms" "CPU ms"
printf '%-40s %10s %10s\n' "vipsthumbnail (whole process)" "$vips_wall" "$vips_cpu"
printf '%-40s %10s %10s\n' "decode+resize+jpegBase64 (in process)" "$our_wall" "$our_cpu"
awk -v a="$vips_cpu" -v b="$our_cpu" -v c="$vips_wall" -v d="$our_wall" \
  'BEGIN{printf "vipsthumbnail / ours: CPU %.1fx, wall %.1fx\n", a/b, c/d}'

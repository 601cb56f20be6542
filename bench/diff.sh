#!/usr/bin/env bash
# Times UnifiedDiff (in process, files read included) next to GNU `diff -u`
# (whole process) on the same three pairs of texts: a 50 MB text with one line
# changed, two 3,000-line texts that differ in every line, and a 20,000-line
# source file with 1% of its lines edited. CPU time (user + system) is the
# figure to compare on a shared machine; wall time is shown beside it.
#
#   bench/diff.sh [build-folder]     (default build-rel, a Release build)
set -euo pipefail

cd "$(dirname "$0")/.."
build=${1:-build-rel}
runs=${RUNS:-10}

command -v diff >/dev/null || { echo "diff.sh: GNU diff is missing" >&2; exit 1; }
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$build" -j2 bench_diff >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bin/bench_diff" --make-corpus "$work"

# bash's `times` (second line) gives the CPU of the children reaped so far.
children_cpu() {
  tail -1 "$1" | awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] } printf "%.4f", t }'
}

csv=$(LUMIVAR_BENCH_DIFF_DIR="$work" "$build/bin/bench_diff" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null)

printf '%-10s %13s %13s %13s %13s %13s %9s %9s\n' case "diff -u wall" "diff -u CPU" \
  "ours wall" "ours CPU" "kernel CPU" "ratio" "kernel"
for c in large replaced source; do
  diff -u "$work/$c.old" "$work/$c.new" >/dev/null || true  # warm the page cache
  times >"$work/times0"
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do
    diff -u "$work/$c.old" "$work/$c.new" >/dev/null || true
  done
  end=$(date +%s%N)
  times >"$work/times1"
  cpu0=$(children_cpu "$work/times0")
  cpu1=$(children_cpu "$work/times1")
  gnu_wall=$(awk -v a="$start" -v b="$end" -v n="$runs" 'BEGIN{printf "%.2f", (b-a)/1e6/n}')
  gnu_cpu=$(awk -v a="$cpu0" -v b="$cpu1" -v n="$runs" 'BEGIN{printf "%.2f", (b-a)*1000/n}')
  median() {
    echo "$csv" | awk -F, -v c="$1/$c" '$1 ~ "\""c"_median" {printf "%.2f %.2f", $3, $4}'
  }
  read -r our_wall our_cpu <<<"$(median BM_UnifiedDiff)"
  read -r _ kernel_cpu <<<"$(median BM_UnifiedDiffInMemory)"
  ratio() { awk -v a="$gnu_cpu" -v b="$1" 'BEGIN{ if (b > 0) printf "%.2fx", a/b; else print "-" }'; }
  printf '%-10s %10s ms %10s ms %10s ms %10s ms %10s ms %9s %9s\n' "$c" "$gnu_wall" "$gnu_cpu" \
    "$our_wall" "$our_cpu" "$kernel_cpu" "$(ratio "$our_cpu")" "$(ratio "$kernel_cpu")"
done
echo "ours: both files read and diffed in process; kernel: UnifiedDiff alone on texts in memory."
echo "ratio = GNU diff CPU / ours (above 1: ours is faster)."

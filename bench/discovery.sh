#!/usr/bin/env bash
# Times configuration discovery in process (bench_discovery) on a generated
# tree of 1,000 skills, 200 agents and 200 commands, warm cache, and prints
# the median time and files per second of each case, next to two floors
# timed on the same tree: find listing every file, and find plus cat reading
# every Markdown file.
# Usage: bench/discovery.sh; RUNS=N (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
runs=${RUNS:-5}
scripts/build release bench_discovery >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now_us() { echo $(($(date +%s%N) / 1000)); }
median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }

echo "build $build;$(uptime | sed 's/.*,\( *load\)/\1/')"
printf '%-32s %10s %12s\n' case ms files/s
"$build/bin/bench_discovery" "$work/home" "$runs" | while IFS=$'\t' read -r name t rate _; do
  printf '%-32s %10s %12s\n' "discovery, $name" "$t" "$rate"
done
files=$(find "$work/home" -type f | wc -l)
floor() {  # label, command...
  local label=$1 times=() t0 t1
  shift
  for _ in $(seq "$runs"); do
    t0=$(now_us)
    "$@" >/dev/null
    t1=$(now_us)
    times+=("$(awk -v d=$((t1 - t0)) 'BEGIN { printf "%.1f", d / 1000 }')")
  done
  local m
  m=$(median "${times[@]}")
  printf '%-32s %10s %12s\n' "$label" "$m" "$(awk -v f="$files" -v m="$m" 'BEGIN { printf "%.0f", f / (m / 1000) }')"
}
floor "find -type f" find "$work/home" -type f
floor "find -name '*.md' + cat" find "$work/home" -type f -name '*.md' -exec cat {} +

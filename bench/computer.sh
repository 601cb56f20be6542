#!/usr/bin/env bash
# mac_computer on the simulated Mac (bench_computer): the helper's CPU per
# screenshot of a 3024 x 1964 capture sent as a 1232 x 800 JPEG, the capture
# stand-in's apart, and a type of 1,000 characters with the real pauses. Next
# to it, vipsthumbnail making the same 1232 x 800 JPEG from the same captured
# file, as a whole process. CPU time (user + system) is the figure to compare
# on a shared machine.
#
#   bench/computer.sh [build-folder]     (default build, a Release build)
set -euo pipefail

cd "$(dirname "$0")/.."
build=${1:-build}
runs=${RUNS:-20}

command -v vipsthumbnail >/dev/null || { echo "computer.sh: vipsthumbnail is missing (scripts/setup)" >&2; exit 1; }
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
if ! log=$(ninja -C "$build" bench_computer lumivar_sim_root 2>&1); then
  echo "$log" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bin/bench_computer" "$build/mac" "$runs"

# The same capture, made by the stand-in, for vipsthumbnail.
mkdir -p "$work/sim"
LUMIVAR_SIM_DIR="$work/sim" "$build/mac/usr/sbin/screencapture" -x -t jpg -C -D 1 "$work/shot.jpg"
children_cpu() {
  tail -1 "$1" | awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] } printf "%.4f", t }'
}
times >"$work/times0"
start=$(date +%s%N)
for ((i = 0; i < runs; i++)); do
  vipsthumbnail "$work/shot.jpg" --size '1232x800!' -o "$work/vips.jpg[Q=72]"
done
end=$(date +%s%N)
times >"$work/times1"
cpu0=$(children_cpu "$work/times0")
cpu1=$(children_cpu "$work/times1")
printf '%-52s %9s %9s\n' "vipsthumbnail, same capture (whole process)" \
  "$(awk -v a="$start" -v b="$end" -v n="$runs" 'BEGIN{printf "%.1f", (b-a)/1e6/n}')" \
  "$(awk -v a="$cpu0" -v b="$cpu1" -v n="$runs" 'BEGIN{printf "%.1f", (b-a)*1000/n}')"

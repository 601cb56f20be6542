#!/usr/bin/env bash
# Times mac_read of a 50 MiB UTF-8 file (default window, in process) against
# sha256sum of the same file, and prints the ratio. Also prints the lock
# benchmarks. Usage: bench/read.sh [build-dir] (default build-rel, Release).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-rel}
if [ ! -x "$build/bin/bench_read" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$build" -j2 bench_read >/dev/null

dir=$(mktemp -d /tmp/lumivar-read-bench-XXXXXX)
trap 'rm -rf "$dir"' EXIT
export LUMIVAR_BENCH_READ_FILE=$dir/sample.txt

"$build/bin/bench_read" --benchmark_filter=MacRead --benchmark_repetitions=7 \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$dir/read.json"

sha256sum "$LUMIVAR_BENCH_READ_FILE" >/dev/null  # warm the page cache
times=()
for _ in $(seq 11); do
  t0=$(date +%s%N)
  sha256sum "$LUMIVAR_BENCH_READ_FILE" >/dev/null
  t1=$(date +%s%N)
  times+=($(((t1 - t0) / 1000)))
done
sha_us=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 6p)

python3 - "$dir/read.json" "$sha_us" "$LUMIVAR_BENCH_READ_FILE" <<'PY'
import json, os, sys
report = json.load(open(sys.argv[1]))
median = next(b for b in report["benchmarks"] if b["name"].endswith("_median"))
unit = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[median["time_unit"]]
read_ms = median["real_time"] * unit
sha_ms = int(sys.argv[2]) / 1000
size = os.path.getsize(sys.argv[3]) / 2**20
print(f"file: {size:.1f} MiB UTF-8")
print(f"sha256sum (median of 11, whole process): {sha_ms:8.1f} ms")
print(f"mac_read  (median of 7, in process):     {read_ms:8.1f} ms")
print(f"ratio mac_read / sha256sum:              {read_ms / sha_ms:8.2f}")
PY

"$build/bin/bench_read" --benchmark_filter='Lock' 2>/dev/null | grep '^BM_'

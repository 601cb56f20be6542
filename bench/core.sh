#!/usr/bin/env bash
# Builds the release benchmarks, runs bench_core and times sha256sum on a
# 50 MiB file for comparison with sha256Hex.
# Usage: bench/core.sh [extra bench_core flags]   (BUILD_DIR defaults to build-release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-release}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMIVAR_BENCH=ON >/dev/null
ninja -C "$build" -j2 bench_core

"$build/bin/bench_core" "$@"

# Large fresh allocations are slow where page faults are expensive (virtual
# machines): the same kernels again with glibc keeping freed memory, which
# shows how much of each figure is the allocator's.
echo
echo "== again with GLIBC_TUNABLES keeping freed memory =="
GLIBC_TUNABLES=glibc.malloc.trim_threshold=4000000000:glibc.malloc.mmap_threshold=4000000000 \
  "$build/bin/bench_core" --benchmark_filter='Json|OneLine|CopyFloor' --benchmark_min_time=2 "$@"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
head -c $((50 << 20)) /dev/urandom >"$tmp/data"
sha256sum "$tmp/data" >/dev/null  # warm the page cache
echo
TIMEFORMAT='sha256sum 50 MiB: %3R s wall, %3U s user, %3S s sys'
for _ in 1 2 3; do
  time sha256sum "$tmp/data" >/dev/null
done

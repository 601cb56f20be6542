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

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
head -c $((50 << 20)) /dev/urandom >"$tmp/data"
sha256sum "$tmp/data" >/dev/null  # warm the page cache
best=""
for _ in 1 2 3; do
  start=$(date +%s%N)
  sha256sum "$tmp/data" >/dev/null
  ns=$(($(date +%s%N) - start))
  if [ -z "$best" ] || [ "$ns" -lt "$best" ]; then best=$ns; fi
done
awk -v ns="$best" 'BEGIN { printf "sha256sum 50 MiB (best of 3): %.1f ms, %.0f MiB/s\n", ns / 1e6, 50 / (ns / 1e9) }'

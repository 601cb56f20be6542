#!/usr/bin/env bash
# The shell tool's benchmarks: mac_bash `true` (environment cached) against
# the same shell on a one-line script, a cold environment capture against
# `bash -l -i -c 'env -0'`, and the peak memory while a command prints about
# 100 MB. Usage: bench/shell.sh [build-dir] (default build-rel, Release).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-rel}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$build" -j2 bench_shell >/dev/null
"$build/bin/bench_shell" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
"$build/bin/bench_shell" --peak-memory

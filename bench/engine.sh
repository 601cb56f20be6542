#!/usr/bin/env bash
# Job round trip, throughput and memory of the real helper on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build release lumivar-helper bench_engine >/dev/null
build/bin/bench_engine build/bin/lumivar-helper "${1:-10000}"

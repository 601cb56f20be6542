#!/usr/bin/env bash
# device_context through the real helper on a large project, next to the sum
# of the same git commands run from a shell (target: at most 1.3 times).
# Usage: bench/context.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build release lumivar-helper bench_context >/dev/null
echo "load:$(uptime | sed 's/.*load average://')"
build/bin/bench_context build/bin/lumivar-helper "${1:-15}"

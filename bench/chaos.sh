#!/usr/bin/env bash
# The long chaos run: the real helper takes 10,000 jobs from a local service
# that injects random faults (seeded: pass the same seed to repeat a run),
# then gets a 401. Prints the faults, what arrived per job, leftovers, the
# helper's memory and the wall time; exits 1 when the run was not clean.
# Usage: bench/chaos.sh [jobs] [seed]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build release lumivar-helper bench_chaos >/dev/null
build/bin/bench_chaos build/bin/lumivar-helper "${1:-10000}" "${2:-20261216}"

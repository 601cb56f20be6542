#!/usr/bin/env bash
# The menu bar on the simulated Mac: the main-thread hop (SetBusy on a job's
# thread to the menu change recorded by the fake AppKit) over N updates, and
# the idle CPU of the connected sim-flavour helper over S seconds.
# Usage: bench/menubar.sh [N] [S]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build release bench_menubar >/dev/null
scripts/build sim lumivar-helper lumivar_sim_root >/dev/null
build/bin/bench_menubar hop "$PWD/build/mac" "${1:-10000}"
build/bin/bench_menubar idle "$PWD/build-sim/bin/lumivar-helper" "${2:-60}"

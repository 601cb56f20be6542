#!/usr/bin/env bash
# The plugin crash loop with many kills: the real helper (release build)
# killed with SIGKILL while it installs a 6,000-file plugin over an installed
# copy, restarted, and its registry and plugin folders checked after each
# start. Prints the seed, where the kills landed and whether all agreed.
# Usage: bench/plugin_crash.sh [kills] [seed]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build release lumivar-helper lumivar_crash_test >/dev/null
export LUMIVAR_PLUGIN_CRASH_KILLS="${1:-60}"
[ $# -gt 1 ] && export LUMIVAR_CRASH_SEED="$2"
build/bin/lumivar_crash_test --gtest_filter='PluginCrashLoop.*'

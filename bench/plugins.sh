#!/usr/bin/env bash
# A plugin install of a 20 MiB, 5,000-file archive through the real helper,
# next to unzip -q of the same archive (target: at most 1.2 times), and the
# helper's peak memory. "synced" flushes dirty data before each timed step,
# so that the copy being replaced lies on disk, as it does in real use.
# Usage: bench/plugins.sh [runs] [synced]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build release lumivar-helper bench_plugin_install >/dev/null
echo "load:$(uptime | sed 's/.*load average://')"
build/bin/bench_plugin_install build/bin/lumivar-helper "${1:-9}" ${2:+"$2"}

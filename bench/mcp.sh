#!/usr/bin/env bash
# "tools/call" of server-everything's echo through the whole helper over
# stdio, next to the same call made directly by the MCP SDK's client and to
# the helper's trivial job (target: at most 1.5 × (direct call + trivial
# job)); and the reuse count: one server start and one handshake for all calls.
# Usage: bench/mcp.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
scripts/build release lumivar-helper bench_mcp >/dev/null
peers="$PWD/tools/mcp-peers/node_modules"
echo "load:$(uptime | sed 's/.*load average://')"
build/bin/bench_mcp build/bin/lumivar-helper "$peers" "${1:-50}"
node bench/mcp_direct.mjs "$peers" "${1:-50}"

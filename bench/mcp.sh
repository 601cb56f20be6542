#!/usr/bin/env bash
# "tools/call" of server-everything's echo through the whole helper, over
# stdio and Streamable HTTP, next to the MCP SDK's client calling it directly
# and to the helper's trivial job (target: at most 1.5 × (direct call +
# trivial job)); and the reuse count: one server start and one handshake per
# connection for all calls. Usage: bench/mcp.sh [calls]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
scripts/build release lumivar-helper bench_mcp >/dev/null
echo "load:$(uptime | sed 's/.*load average://')"
build/bin/bench_mcp build/bin/lumivar-helper tools/mcp-peers/node_modules bench/mcp_direct.mjs \
  "${1:-200}"

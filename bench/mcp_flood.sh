#!/usr/bin/env bash
# A Streamable HTTP MCP server that sends "ping" requests inside one event
# stream, through the whole helper (release build) started with a descriptor
# limit of 256, while device_rules jobs run beside it: the flood's time, the
# replies the server received, the connections it saw open at once, the
# helper's peak threads, descriptors and memory, and the other jobs; then two
# 12 MB answers of 3,000,000 values from a stdio server, with the helper's
# peak and resident memory after each.
# Usage: bench/mcp_flood.sh [pings] [descriptor limit]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build release lumivar-helper bench_mcp_flood >/dev/null
echo "load:$(uptime | sed 's/.*load average://')"
build/bin/bench_mcp_flood build/bin/lumivar-helper tests/mcp/flood_server.js "${1:-20000}" "${2:-256}"

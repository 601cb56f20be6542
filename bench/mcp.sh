#!/usr/bin/env bash
# "tools/call" of server-everything's echo through the whole helper, over
# stdio and Streamable HTTP, next to the MCP SDK's client calling it directly.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build release lumivar-helper bench_mcp >/dev/null
build/bin/bench_mcp build/bin/lumivar-helper tools/mcp-peers/node_modules bench/mcp_direct.mjs \
  "${1:-200}"

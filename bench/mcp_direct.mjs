// The peer of bench_mcp: "tools/call" of server-everything's echo made
// directly by the MCP SDK's client from Node, over stdio (a server process of
// its own) and over Streamable HTTP (the server bench_mcp runs).
//
// Usage: node mcp_direct.mjs <peers node_modules> <http url> <calls>
// Prints one JSON line: {"stdio_us": median, "http_us": median}.

import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [modules, httpURL, callsText] = process.argv.slice(2);
const calls = Number(callsText || 200);
const sdk = join(modules, "@modelcontextprotocol/sdk/dist/esm");
const load = (path) => import(pathToFileURL(join(sdk, path)).href);
const { Client } = await load("client/index.js");
const { StdioClientTransport } = await load("client/stdio.js");
const { StreamableHTTPClientTransport } = await load("client/streamableHttp.js");
const everything = join(modules, "@modelcontextprotocol/server-everything/dist/index.js");

function median(values) {
  const v = [...values].sort((a, b) => a - b);
  return v[Math.floor(v.length / 2)];
}

async function measure(transport) {
  const client = new Client({ name: "bench-direct", version: "1.0.0" }, { capabilities: {} });
  await client.connect(transport);
  const call = () =>
    client.callTool({ name: "echo", arguments: { message: "bench" } });
  for (let i = 0; i < 10; ++i) await call();
  const times = [];
  for (let i = 0; i < calls; ++i) {
    const t0 = process.hrtime.bigint();
    const result = await call();
    times.push(Number(process.hrtime.bigint() - t0) / 1000);
    if (!JSON.stringify(result).includes("bench")) throw new Error("echo did not echo");
  }
  await client.close();
  return median(times);
}

const stdio = await measure(
  new StdioClientTransport({ command: process.execPath, args: [everything, "stdio"], stderr: "ignore" }),
);
const http = await measure(new StreamableHTTPClientTransport(new URL(httpURL)));
console.log(JSON.stringify({ stdio_us: Math.round(stdio), http_us: Math.round(http) }));

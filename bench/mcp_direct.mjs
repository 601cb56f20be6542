// The peer of bench_mcp: "tools/call" of server-everything's echo made
// directly by the MCP SDK's client from Node, over stdio (a server process of
// its own) and over Streamable HTTP (the server bench_mcp runs).
//
// Usage: node mcp_direct.mjs <peers node_modules> <http url>
// Connects both clients, warms each up with 10 calls and prints "ready".
// Then each input line "stdio" or "http" makes one call and prints its time
// in microseconds, measured here around the SDK's call alone, so that
// bench_mcp can interleave these calls with the helper's. End of input closes.

import { join } from "node:path";
import { createInterface } from "node:readline";
import { pathToFileURL } from "node:url";

const [modules, httpURL] = process.argv.slice(2);
const sdk = join(modules, "@modelcontextprotocol/sdk/dist/esm");
const load = (path) => import(pathToFileURL(join(sdk, path)).href);
const { Client } = await load("client/index.js");
const { StdioClientTransport } = await load("client/stdio.js");
const { StreamableHTTPClientTransport } = await load("client/streamableHttp.js");
const everything = join(modules, "@modelcontextprotocol/server-everything/dist/index.js");

async function connect(transport) {
  const client = new Client({ name: "bench-direct", version: "1.0.0" }, { capabilities: {} });
  await client.connect(transport);
  const call = async () => {
    const t0 = process.hrtime.bigint();
    const result = await client.callTool({ name: "echo", arguments: { message: "bench" } });
    const us = Number(process.hrtime.bigint() - t0) / 1000;
    if (!JSON.stringify(result).includes("bench")) throw new Error("echo did not echo");
    return us;
  };
  for (let i = 0; i < 10; ++i) await call();
  return { client, call };
}

const clients = {
  stdio: await connect(
    new StdioClientTransport({ command: process.execPath, args: [everything, "stdio"], stderr: "ignore" }),
  ),
  http: await connect(new StreamableHTTPClientTransport(new URL(httpURL))),
};
process.stdout.write("ready\n");

for await (const line of createInterface({ input: process.stdin })) {
  const c = clients[line.trim()];
  if (!c) throw new Error(`unknown request: ${line}`);
  process.stdout.write(`${Math.round(await c.call())}\n`);
}
for (const c of Object.values(clients)) await c.client.close();

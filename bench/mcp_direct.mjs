// The floor for bench/mcp.sh: "tools/call" of server-everything's echo made
// directly by the MCP SDK's own client over stdio, on one connection.
// Usage: node bench/mcp_direct.mjs <tools/mcp-peers/node_modules> [runs]
const [peers, runsText] = process.argv.slice(2);
const runs = Number(runsText || 50);
const sdk = `${peers}/@modelcontextprotocol/sdk/dist/esm/client`;
const { Client } = await import(`${sdk}/index.js`);
const { StdioClientTransport } = await import(`${sdk}/stdio.js`);

const transport = new StdioClientTransport({
  command: "node",
  args: [`${peers}/@modelcontextprotocol/server-everything/dist/index.js`, "stdio"],
  stderr: "ignore",
});
const client = new Client({ name: "bench", version: "1" });
await client.connect(transport);
const times = [];
for (let i = 0; i < runs + 3; i++) {
  const t0 = process.hrtime.bigint();
  await client.callTool({ name: "echo", arguments: { message: "hi" } });
  if (i >= 3) times.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
times.sort((a, b) => a - b);
console.log(`direct SDK echo, median of ${runs}: ${times[Math.floor(runs / 2)].toFixed(2)} ms`);
await client.close();

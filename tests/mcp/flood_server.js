#!/usr/bin/env node
// A Streamable HTTP MCP server on 127.0.0.1 that floods its client with
// requests: the tool "flood" answers in an event stream that first carries
// `count` "ping" requests (ids "p1", "p2", ...) and then, once every ping has
// been answered on a POST of its own, the response {"replies": n,
// "mostConnections": m}: how many replies arrived and how many connections
// the client held open at once at most while the stream was written. The
// stream is written with back-pressure (it waits for "drain"), so a client
// that reads slowly slows the server.
// The tool "echo" answers at once in a JSON body. Prints its port on the
// first line of standard output; ends when its standard input closes.
"use strict";
const http = require("http");

let replies = 0;
let connections = 0;
let mostConnections = 0;
let waiting = null; // resolves the flood's answer once every reply is in

function json(res, status, body, headers = {}) {
  res.writeHead(status, { "Content-Type": "application/json", ...headers });
  res.end(body === undefined ? "" : JSON.stringify(body));
}

async function flood(req, res, id, count) {
  replies = 0;
  mostConnections = connections;
  res.writeHead(200, { "Content-Type": "text/event-stream" });
  for (let i = 1; i <= count; i++) {
    const event = `data: ${JSON.stringify({ jsonrpc: "2.0", id: "p" + i, method: "ping" })}\n\n`;
    if (!res.write(event)) {
      await new Promise((resolve) => {
        res.once("drain", resolve);
        res.once("close", resolve);
      });
      if (res.destroyed) return;
    }
  }
  if (replies < count) {
    await new Promise((resolve) => {
      waiting = { count, resolve };
      res.once("close", resolve);
    });
  }
  waiting = null;
  const answer = { jsonrpc: "2.0", id, result: { replies, mostConnections } };
  res.end(`data: ${JSON.stringify(answer)}\n\n`);
}

const server = http.createServer((req, res) => {
  let body = "";
  req.setEncoding("utf8");
  req.on("data", (chunk) => (body += chunk));
  req.on("end", () => {
    let msg;
    try {
      msg = JSON.parse(body);
    } catch {
      return json(res, 400, { error: "not json" });
    }
    if (msg.method === undefined) {
      // A reply to one of our pings.
      if (typeof msg.id === "string" && msg.id.startsWith("p") && msg.result) replies++;
      json(res, 202);
      if (waiting && replies >= waiting.count) waiting.resolve();
      return;
    }
    if (msg.id === undefined) return json(res, 202);
    if (msg.method === "initialize") {
      return json(
        res,
        200,
        {
          jsonrpc: "2.0",
          id: msg.id,
          result: {
            protocolVersion: msg.params.protocolVersion,
            capabilities: { tools: {} },
            serverInfo: { name: "flood", version: "1" },
          },
        },
        { "Mcp-Session-Id": "flood-session" },
      );
    }
    const name = msg.params && msg.params.name;
    const args = (msg.params && msg.params.arguments) || {};
    if (msg.method === "tools/call" && name === "flood") {
      return flood(req, res, msg.id, Number(args.count) || 20000);
    }
    if (msg.method === "tools/call" && name === "echo") {
      return json(res, 200, {
        jsonrpc: "2.0",
        id: msg.id,
        result: { content: [{ type: "text", text: String(args.text) }] },
      });
    }
    return json(res, 200, { jsonrpc: "2.0", id: msg.id, result: {} });
  });
});
server.on("connection", (socket) => {
  connections++;
  mostConnections = Math.max(mostConnections, connections);
  socket.on("close", () => connections--);
});
server.keepAliveTimeout = 60000;
server.listen(0, "127.0.0.1", () => {
  process.stdout.write(server.address().port + "\n");
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();

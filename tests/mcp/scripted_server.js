#!/usr/bin/env node
// A small MCP server over stdio whose behaviour the tests choose with the
// first argument: well-behaved, or one of the ways a server can go wrong.
// Every message it receives is appended as one line to the file named by
// MCP_RECORD (when set), so tests can see what reached the server.
"use strict";
const fs = require("fs");
const { spawn } = require("child_process");

const mode = process.argv[2] || "good";
const record = process.env.MCP_RECORD;
const send = (msg) => process.stdout.write(JSON.stringify(msg) + "\n");
const answer = (id, result) => send({ jsonrpc: "2.0", id, result });
let nextAsk = 1000;
const asked = new Map();

function onRequest(msg) {
  const { id, method, params } = msg;
  if (mode === "silent") return;
  if (method === "initialize") {
    if (mode === "deepinit") return process.stdout.write(deepAnswer(id));
    if (mode === "quotedid") return send({ jsonrpc: "2.0", id: String(id), result: {} });
    if (mode === "refuse") {
      return send({ jsonrpc: "2.0", id, error: { code: -32000, message: "no thanks" } });
    }
    return answer(id, {
      protocolVersion: params.protocolVersion,
      capabilities: { tools: {} },
      serverInfo: { name: "scripted", version: "1" },
    });
  }
  if (mode === "wrongid") return answer(id + 1000, {});
  if (method === "tools/list") {
    return answer(id, {
      tools: [
        { name: "look", annotations: { readOnlyHint: true } },
        { name: "change", annotations: { readOnlyHint: false } },
        { name: "plain" },
      ],
    });
  }
  if (method === "ping") return answer(id, {});
  if (method !== "tools/call") {
    return send({ jsonrpc: "2.0", id, error: { code: -32601, message: "unknown " + method } });
  }
  const tool = params.name;
  const args = params.arguments || {};
  switch (tool) {
    case "echo":
      if (mode === "nonjson") process.stdout.write("starting echo...\nnot json either {\n");
      return answer(id, { content: [{ type: "text", text: String(args.text) }] });
    case "ask": {
      // Asks the client what it can, then answers with what came back.
      const methods = ["roots/list", "ping", "sampling/createMessage"];
      const replies = {};
      methods.forEach((m) => {
        const askID = nextAsk++;
        asked.set(askID, (reply) => {
          replies[m] = reply;
          if (Object.keys(replies).length === methods.length) answer(id, replies);
        });
        send({ jsonrpc: "2.0", id: askID, method: m, params: {} });
      });
      return;
    }
    case "env": {
      const pick = ["PATH", "MCP_DATA", "MCP_FALLBACK", "MCP_EMPTY"];
      const env = {};
      pick.forEach((k) => (env[k] = process.env[k] === undefined ? null : process.env[k]));
      return answer(id, { env, cwd: process.cwd() });
    }
    case "hang":
      return;
    // Answers written as the SDK writes them, "result" before "id".
    case "many": {
      // A result of `count` one-element arrays, each element its own value.
      const count = Number(args.count) || 1;
      return process.stdout.write(
        '{"result":{"v":[' + "[0],".repeat(count - 1) + '[0]]},"jsonrpc":"2.0","id":' + id + "}\n",
      );
    }
    case "badbyte":
      // One byte that is no UTF-8 inside the answer's text.
      return process.stdout.write(
        Buffer.concat([
          Buffer.from('{"result":{"content":[{"type":"text","text":"h'),
          Buffer.from([0xff]),
          Buffer.from('i"}]},"jsonrpc":"2.0","id":' + id + "}\n"),
        ]),
      );
    case "deep":
      return process.stdout.write(deepAnswer(id));
    case "broken":
      // The id comes before the fault, so it can still be read.
      return process.stdout.write('{"jsonrpc":"2.0","id":' + id + ',"result":{"a":[1,2}}\n');
    case "huge":
      process.stdout.write('{"jsonrpc":"2.0","id":' + id + ',"result":{"text":"');
      process.stdout.write("x".repeat(100 * 1000 * 1000));
      return process.stdout.write('"}}\n');
    case "exit":
      process.stderr.write("giving up now\n");
      return process.exit(3);
    case "flood":
      for (let i = 0; i < 1024; i++) process.stderr.write(String(i % 10).repeat(99) + "\n");
      process.stderr.write("the end of the flood\n");
      return setTimeout(() => process.exit(0), 50);
    case "orphan": {
      // A child that keeps the server's standard output and error open.
      const child = spawn("sleep", ["1000"], { stdio: ["ignore", "inherit", "inherit"] });
      fs.writeFileSync(args.pidFile, String(child.pid));
      return process.exit(0);
    }
    default:
      return send({ jsonrpc: "2.0", id, error: { code: -32602, message: "no tool " + tool } });
  }
}

// An answer nested 20,000 arrays deep, deeper than a JSON reader goes.
function deepAnswer(id) {
  return '{"result":{"v":' + "[".repeat(20000) + "]".repeat(20000) + '},"jsonrpc":"2.0","id":' + id + "}\n";
}

let buffered = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (chunk) => {
  buffered += chunk;
  let nl;
  while ((nl = buffered.indexOf("\n")) >= 0) {
    const line = buffered.slice(0, nl);
    buffered = buffered.slice(nl + 1);
    if (record) fs.appendFileSync(record, line + "\n");
    const msg = JSON.parse(line);
    if (msg.method !== undefined && msg.id !== undefined) onRequest(msg);
    else if (msg.method === undefined && asked.has(msg.id)) asked.get(msg.id)(msg.result || msg.error);
  }
});
process.stdin.on("end", () => {
  if (mode === "stubborn") return;  // keeps running after its input closed
  process.exit(0);
});
if (mode === "stubborn") {
  // Ignores the end of its input and SIGTERM, and has a child of its own.
  process.on("SIGTERM", () => {});
  setInterval(() => {}, 1000000);
  const child = spawn("sleep", ["1000"], { stdio: "ignore" });
  if (process.env.MCP_PIDFILE) fs.writeFileSync(process.env.MCP_PIDFILE, String(child.pid));
}
if (mode === "noisy") process.stdout.write("a log line that is not JSON\n");

#!/usr/bin/env node
// The client side of the MCP conformance runner's scenarios, played by the
// helper: the runner starts a test server and runs this script with the
// server's URL as the last argument. The script starts the local service and
// the helper in headless local test mode, gives the helper a project whose
// .mcp.json names that URL as the http server "conformance", and relays the
// scenario's messages to it with device_mcp jobs, as the service would.
//
// Binaries: LUMIVAR_BIN_DIR, else build/bin of this repository. Prints every
// job and its result; exits 1 when a job fails to come back or reports a
// failure.

import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { once } from "node:events";

const here = dirname(fileURLToPath(import.meta.url));
const bin = process.env.LUMIVAR_BIN_DIR || resolve(here, "../../build/bin");
const serverURL = process.argv[process.argv.length - 1];
const scenario = process.env.MCP_CONFORMANCE_SCENARIO || "";
const jobWaitMs = 60000;

// What each scenario needs after the handshake and the tool list: the tool
// calls, by tool name, with their arguments. Unlisted scenarios call every
// listed tool without arguments.
const calls = {
  tools_call: { add_numbers: { a: 5, b: 3 } },
};

const work = mkdtempSync(join(tmpdir(), "lumivar-conformance-"));
const children = [];
let failed = false;

function start(cmd, args, options) {
  const child = spawn(cmd, args, { ...options, detached: true });
  children.push(child);
  return child;
}

async function stopAll() {
  for (const child of children.reverse()) {
    if (child.exitCode === null && child.signalCode === null) {
      const exited = once(child, "exit");
      try {
        process.kill(-child.pid, "SIGTERM");
      } catch {}
      const timer = setTimeout(() => {
        try {
          process.kill(-child.pid, "SIGKILL");
        } catch {}
      }, 10000);
      await exited;
      clearTimeout(timer);
    }
  }
  rmSync(work, { recursive: true, force: true });
}

async function firstLine(stream) {
  let text = "";
  for await (const chunk of stream) {
    text += chunk;
    const nl = text.indexOf("\n");
    if (nl >= 0) return text.slice(0, nl);
  }
  throw new Error("the local service printed nothing");
}

async function main() {
  const home = join(work, "home");
  const project = join(work, "project");
  for (const d of [home, project, join(work, "data")]) mkdirSync(d, { recursive: true });
  writeFileSync(
    join(project, ".mcp.json"),
    JSON.stringify({ mcpServers: { conformance: { type: "http", url: serverURL } } }),
  );

  const service = start(join(bin, "lumivar-local-service"), ["serve", "--take-hold-ms", "2000"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  service.stdout.setEncoding("utf8");
  const line = await firstLine(service.stdout);
  const port = /port=(\d+)/.exec(line)[1];
  const code = /code=(\S+)/.exec(line)[1];

  const helper = start(join(bin, "lumivar-helper"), ["--pair-local", port], {
    stdio: ["pipe", "ignore", "pipe"],
    env: {
      ...process.env,
      HOME: home,
      TMPDIR: work,
      SHELL: "/bin/bash",
      LUMIVAR_HEADLESS: "1",
      LUMIVAR_DATA_DIR: join(work, "data"),
      LUMIVAR_TEST_SETTINGS: join(work, "settings.json"),
      LUMIVAR_TEST_FOLDER: project,
      LUMIVAR_TEST_LOCAL_ANSWER: "allow",
    },
  });
  helper.stderr.on("data", (d) => process.stderr.write(d));
  helper.stdin.end(code + "\n");

  async function submit(job) {
    const answer = await fetch(`http://127.0.0.1:${port}/control/submit`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ job, wait_ms: jobWaitMs }),
    });
    const { result } = await answer.json();
    console.log(`job:    ${JSON.stringify(job)}`);
    console.log(`result: ${JSON.stringify(result)}`);
    if (!result || result.ok !== true) failed = true;
    return result;
  }
  let nextID = 1;
  async function relay(method, params, notification = false) {
    const message = { jsonrpc: "2.0", method };
    if (!notification) message.id = nextID++;
    if (params !== undefined) message.params = params;
    const result = await submit({
      tool: "device_mcp",
      scope: "conformance",
      arguments: { server: "conformance", message },
    });
    const response = result?.response;
    if (!notification && (!response || response.error)) failed = true;
    return response?.result;
  }

  await submit({ tool: "device_choose_folder" });
  await relay("initialize", {
    protocolVersion: "2025-06-18",
    capabilities: {},
    clientInfo: { name: "korvel-conformance", version: "1.0.0" },
  });
  await relay("notifications/initialized", undefined, true);
  const listed = await relay("tools/list", {});
  const wanted = calls[scenario];
  for (const tool of listed?.tools ?? []) {
    if (wanted && !(tool.name in wanted)) continue;
    await relay("tools/call", { name: tool.name, arguments: wanted?.[tool.name] ?? {} });
  }
}

try {
  await main();
} catch (e) {
  console.error(`conformance client: ${e.stack || e}`);
  failed = true;
} finally {
  await stopAll();
}
process.exit(failed ? 1 : 0);

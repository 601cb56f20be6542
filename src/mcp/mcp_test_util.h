/*
 * Lets a test drive MCPManager without real servers. mcpJob wraps a server name and a message in a
 * job, run passes that job through Plan and the plan's Run, and ServerList supplies the discovery
 * function the manager is built with. FakeTransport stands where a connection would and keeps what
 * it was sent for later checks. FakeTransport and ServerList guard their lists with a mutex and
 * hand out copies, so a test can read or replace them while jobs run on other threads.
 */
#pragma once
// Fixtures of the MCP tests: a transport whose answers the test scripts, a
// server list that tests change between jobs, jobs with a message, and reads
// of result objects. Test-only.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "config/mcp_server.h"
#include "engine/job.h"
#include "mcp/manager.h"
#include "mcp/transport.h"

namespace lumivar {

// The manager's internals that tests read or seed directly.
struct MCPManagerTestPeer {
  static bool readOnly(const MCPManager& m, const std::string& server, const std::string& tool) {
    return m.readOnly(server, tool);
  }
  static void saveHints(MCPManager& m, const std::string& server, std::string_view rawResult) {
    m.saveHints(server, rawResult);
  }
  static std::string initParamsFor(const MCPManager& m, const std::string& name) {
    return m.initParamsFor(name);
  }
  static std::uint64_t janitorRounds(const MCPManager& m) { return m.janitorRounds(); }
};

}  // namespace lumivar

namespace lumivar::mcptest {

// Answers each call with script (method, params); records every call and
// notification. Thread-safe.
class FakeTransport : public mcpTransport {
 public:
  using Script = std::function<Expected<rpcResponse, TransportError>(
      const ContextPtr&, std::string_view, std::string_view)>;
  explicit FakeTransport(Script script) : script_(std::move(script)) {}

  bool Alive() override { return alive; }
  Expected<rpcResponse, TransportError> Call(const ContextPtr& ctx, std::string_view method,
                                             std::string_view params) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      calls_.push_back(std::string(method) + " " + std::string(params));
    }
    // The script runs after mu_ is released, so a script that blocks until ctx ends holds up
    // neither other calls nor a test that reads calls() meanwhile.
    return script_(ctx, method, params);
  }
  void Close() override {
    // Counts every Close, so a second one shows as 2. Call does not look at alive and still
    // reaches the script afterwards.
    ++closed;
    alive = false;
  }
  Expected<void, TransportError> Notify(const ContextPtr&, std::string_view method,
                                        std::string_view params) override {
    std::lock_guard<std::mutex> g(mu_);
    notes_.push_back(std::string(method) + " " + std::string(params));
    return {};
  }
  std::string Stderr() override { return "recent stderr"; }

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  std::vector<std::string> notes() const {
    std::lock_guard<std::mutex> g(mu_);
    return notes_;
  }

  // Public so that a test can make the transport look dead without a Close.
  std::atomic<bool> alive{true};
  std::atomic<int> closed{0};

 private:
  Script script_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_, notes_;
};

// The servers discovery finds; tests replace them between jobs.
class ServerList {
 public:
  void set(std::vector<MCPServer> servers) {
    std::lock_guard<std::mutex> g(mu_);
    servers_ = std::move(servers);
  }
  DiscoverServers discover() {
    // The function keeps a pointer to this list, so the list must outlive whatever holds the
    // function. Each call returns the servers as they are at that moment.
    return [this](const ContextPtr&) {
      std::lock_guard<std::mutex> g(mu_);
      return servers_;
    };
  }

 private:
  std::mutex mu_;
  std::vector<MCPServer> servers_;
};

inline MCPServer stdioServer(std::string name, std::string command, std::vector<std::string> args,
                             std::map<std::string, std::string> env = {}) {
  MCPServer s;
  s.Name = std::move(name);
  s.Type = "stdio";
  s.Command = std::move(command);
  s.Args = std::move(args);
  s.Env = std::move(env);
  s.Source = "project";
  return s;
}

inline MCPServer httpServer(std::string name, std::string url) {
  MCPServer s;
  s.Name = std::move(name);
  s.Type = "http";
  s.URL = std::move(url);
  s.Source = "project";
  return s;
}

inline JobPtr mcpJob(const std::string& server, const std::string& messageJSON) {
  json::Object args;
  args.emplace("server", server);
  // Text that is not JSON is passed on as a JSON string, so a test can also send a message of the
  // wrong type.
  args.emplace("message", json::tryParse(messageJSON).value_or(json::Value(messageJSON)));
  auto j = std::make_shared<Job>();
  j->ID = "j1";
  j->Tool = "device_mcp";
  j->args = Args(json::Value(std::move(args)));
  j->ctx = withCancel(background());
  return j;
}

// Plans and runs a job the way the engine does.
inline Result run(MCPManager& m, const std::string& server, const std::string& messageJSON,
                  const ContextPtr& ctx = background()) {
  ActionPlan plan = m.Plan(mcpJob(server, messageJSON));
  // The plan runs under the ctx given here, not under the job's own context: to cancel a run, a
  // test cancels the one it passed in.
  return plan.Run(ctx);
}

inline std::string text(const json::Value& r, std::string_view key) {
  const json::Value* v = r.find(key);
  // The placeholder names the missing key in the failure output, where a null pointer would crash
  // the test.
  return v && v->asString() ? *v->asString() : "<no text " + std::string(key) + ">";
}

}  // namespace lumivar::mcptest

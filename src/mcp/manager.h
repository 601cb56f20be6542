#pragma once
// "device_mcp": relays one JSON-RPC message of the assistant to one of the
// MCP servers configured on this Mac, over a pooled connection per server.
// The manager performs the MCP handshake itself, answers the few requests
// servers send to the client (answers.h), and remembers the read-only hints
// of each server's tools so that calls to them plan as reads.
//
// Lifetime: one manager lives as long as the agent and must outlive the plans
// it makes. CloseAll ends it: later jobs get a failure and every transport
// is closed (each on its own task; CloseAll waits for them, about 4 s at
// most for a stuck server). The destructor calls CloseAll.
//
// Thread safety: every operation may be called from any thread; jobs for
// the same or different servers run at once. mu_ guards the pool, hints,
// stored params and the janitor flag; it is never held while a transport
// closes, a request waits for its answer or the login environment is
// captured. A connection's handshake is serialised by its own abandonable
// lock.
//
// Time-outs: a request gives up after RequestTimeout ("MCP 服务器 10 分钟没有
// 回复", the connection stays pooled), the handshake after InitTimeout. A job
// whose context ends raises Cancelled. Connections unused for IdleTimeout are
// closed by the janitor task.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/expected.h"
#include "base/fifo_lock.h"
#include "base/mutex.h"
#include "base/tasks.h"
#include "config/mcp_server.h"
#include "engine/job.h"
#include "engine/plan.h"
#include "mcp/transport.h"
#include "permissions/settings.h"
#include "shell/environment.h"

namespace lumivar {

// The MCP servers of every configuration source, read afresh on each call.
using DiscoverServers = std::function<std::vector<MCPServer>(const ContextPtr&)>;

// What a Streamable HTTP transport is opened with: the URL and header values
// with their variables expanded.
struct HttpEndpoint {
  std::string name;
  std::string url;
  std::map<std::string, std::string> headers;
};
// Opens the transport of a server of type "http"; fails with the Chinese
// message for the assistant. Set by the app.
using HttpOpener = std::function<Expected<std::shared_ptr<mcpTransport>, std::string>(
    const HttpEndpoint&, AnswerServer)>;

class MCPManager {
 public:
  struct Options {
    Duration IdleTimeout = std::chrono::minutes(10);
    Duration RequestTimeout = std::chrono::minutes(10);
    Duration InitTimeout = std::chrono::minutes(3);
    // How often the janitor looks; zero: IdleTimeout / 4, between 1 s and 60 s.
    Duration janitorPeriod{};
  };

  MCPManager(std::shared_ptr<Settings> settings, std::shared_ptr<LoginEnvironment> env,
             DiscoverServers discover, Options options);
  MCPManager(std::shared_ptr<Settings> settings, std::shared_ptr<LoginEnvironment> env,
             DiscoverServers discover)
      : MCPManager(std::move(settings), std::move(env), std::move(discover), Options{}) {}
  ~MCPManager();
  MCPManager(const MCPManager&) = delete;
  MCPManager& operator=(const MCPManager&) = delete;

  // How servers of type "http" are reached; without one they fail.
  void setHttpOpener(HttpOpener opener);

  // "device_mcp": server, message.
  ActionPlan Plan(const JobPtr& job);

  void CloseAll();
  // Closes the server's connection and forgets its hints.
  void Forget(const std::string& name);
  // Name and fingerprint of every pooled connection.
  std::vector<std::pair<std::string, std::string>> Pooled() const;

 private:
  friend struct MCPManagerTestPeer;

  // A pooled connection. inflight and lastUsed are guarded by the manager's
  // mu_, which an annotation here would take for a member of the connection;
  // initResult by initMu (set once, never changed afterwards).
  struct Connection {
    std::string name;
    std::string fingerprint;
    std::shared_ptr<mcpTransport> transport;
    FIFOLock initMu;
    std::string initResult;  // raw JSON; empty until the handshake succeeded
    int inflight = 0;
    Clock::time_point lastUsed{};
  };
  // Why no connection could be used: the message for the assistant, and the
  // transport whose standard error goes with it (null when none was opened).
  struct ConnectFailure {
    std::string message;
    std::shared_ptr<mcpTransport> transport;
  };
  struct Sent {
    Result result{};
    bool retry = false;
    std::optional<std::string> rawResult{};  // a "tools/list" answer, for saveHints
  };

  // Whether limited, derived from the job's context, ended by its own
  // deadline rather than with the job.
  static bool timedOut(const ContextPtr& limited, const ContextPtr& job) {
    return limited->done() && !job->done();
  }

  // Request relay (manager_relay.cpp). forward relays one message and
  // builds the job's result; raises Cancelled when ctx ends first. params
  // is raw JSON, empty when there are none.
  Result forward(const ContextPtr& ctx, const std::string& server, const std::string& method,
                 const json::Value& id, bool withID, const std::string& params);
  Sent send(const ContextPtr& ctx, Connection& conn, const std::string& method,
            const json::Value& id, bool withID, const std::string& params);

  // Server lifecycle (manager_pool.cpp): the pool, opening, the janitor.
  Expected<std::shared_ptr<Connection>, ConnectFailure> connection(const ContextPtr& ctx,
                                                                   const MCPServer& server);
  Expected<std::shared_ptr<mcpTransport>, std::string> open(const MCPServer& server,
                                                            const std::vector<std::string>& env)
      REQUIRES(mu_);
  std::string workingDirectory() const;
  void release(Connection& conn);
  void drop(const std::shared_ptr<Connection>& conn);
  void closeInBackground(std::vector<std::shared_ptr<mcpTransport>> transports);
  void closeIdle();
  // Janitor rounds finished so far, so a test can tell the janitor has
  // looked at the pool without guessing how long that takes.
  std::uint64_t janitorRounds() const;

  // The handshake (manager_handshake.cpp), once per connection; the
  // failure is the message for the assistant.
  Expected<void, std::string> initialize(const ContextPtr& ctx, Connection& conn);
  // The params of this server's handshake.
  std::string initParamsFor(const std::string& name) const;

  // Planning (manager_plan.cpp) and the read-only hints it reads.
  bool readOnly(const std::string& server, const std::string& tool) const;
  // Takes the read-only hints of a raw "tools/list" result; a result that
  // does not decode changes nothing.
  void saveHints(const std::string& server, std::string_view rawResult);

  const std::shared_ptr<Settings> settings_;
  const std::shared_ptr<LoginEnvironment> env_;
  const DiscoverServers discover_;
  const Options options_;
  const ContextPtr life_ = withCancel(background());  // ends the janitor

  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<Connection>> conns_ GUARDED_BY(mu_);
  std::map<std::string, std::map<std::string, bool>> hints_ GUARDED_BY(mu_);
  std::map<std::string, std::string> initParams_ GUARDED_BY(mu_);
  bool janitor_ GUARDED_BY(mu_) = false;
  std::uint64_t janitorRounds_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  HttpOpener openHttp_ GUARDED_BY(mu_);

  TaskGroup tasks_;  // the janitor and the closing of transports
};

}  // namespace lumivar

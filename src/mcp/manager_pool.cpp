// The server lifecycle of MCPManager: the pool of connections, opening a
// server's transport, the janitor that closes idle ones, and closing.
#include <curl/curl.h>

#include <algorithm>
#include <utility>

#include "base/fs_util.h"
#include "base/mutex.h"
#include "base/scope_exit.h"
#include "mcp/answers.h"
#include "mcp/expand_vars.h"
#include "mcp/manager.h"
#include "mcp/stdio_transport.h"
#include "shell/environment.h"

namespace lumivar {

namespace {

// Whether the URL has the scheme http or https and a host (libcurl's parser,
// the one the HTTP transport will use).
bool validHttpURL(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    // Both start as null because the second lookup is skipped when the first fails; curl_free
    // accepts null, so one cleanup path serves both cases.
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      const std::string s = scheme;
      ok = (s == "http" || s == "https") && host[0] != '\0';
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return ok;
}

}  // namespace

MCPManager::MCPManager(std::shared_ptr<Settings> settings, std::shared_ptr<LoginEnvironment> env,
                       DiscoverServers discover, Options options)
    : settings_(std::move(settings)),
      env_(std::move(env)),
      discover_(std::move(discover)),
      options_(options) {}

// The janitor task holds this, so its end must be waited for before the members go away.
MCPManager::~MCPManager() { CloseAll(); }

void MCPManager::setHttpOpener(HttpOpener opener) {
  MutexLock g(mu_);
  openHttp_ = std::move(opener);
}

// On success the connection comes back initialized and with inflight already raised, and the
// caller owes one release(). On failure or an exception the count has been given back here.
Expected<std::shared_ptr<MCPManager::Connection>, MCPManager::ConnectFailure>
MCPManager::connection(const ContextPtr& ctx, const MCPServer& server) {
  const std::string fp = fingerprint(server);
  // Connections replaced here are closed on every way out, never under mu_.
  std::vector<std::shared_ptr<mcpTransport>> stale;
  ScopeExit closeStale([&] { closeInBackground(std::move(stale)); });

  std::shared_ptr<Connection> conn;
  LoginEnvironment::Env env;
  while (!conn) {
    MutexLock lk(mu_);
    if (closed_) return ConnectFailure{"助手正在退出", nullptr};
    if (auto it = conns_.find(server.Name); it != conns_.end()) {
      if (it->second->fingerprint == fp && it->second->transport->Alive()) {
        conn = it->second;
      } else {
        stale.push_back(it->second->transport);
        conns_.erase(it);
      }
    }
    if (!conn && !env) {
      // The capture may take seconds; other jobs go on meanwhile, and this
      // one looks at the pool again afterwards.
      lk.unlock();
      env = env_->get(ctx);
      continue;
    }
    if (!conn) {
      // Opened while mu_ is held, so two jobs that need the same server cannot both open it: the
      // second finds the first one's entry in conns_.
      auto opened = open(server, *env);
      if (!opened.ok()) return ConnectFailure{opened.error(), nullptr};
      conn = std::make_shared<Connection>();
      conn->name = server.Name;
      conn->fingerprint = fp;
      conn->transport = std::move(*opened);
      conns_[server.Name] = conn;
      if (!janitor_) {
        janitor_ = true;
        tasks_.spawn([this] { closeIdle(); });
      }
    }
    // Taken before mu_ is left, so the janitor cannot close it meanwhile.
    ++conn->inflight;
    conn->lastUsed = Clock::now();
  }
  // Closing starts before the handshake, which may be slow. The clear leaves the scope guard
  // nothing to close a second time.
  closeInBackground(std::move(stale));
  stale.clear();
  Expected<void, std::string> initialized;
  try {
    initialized = initialize(ctx, *conn);
  } catch (...) {
    // A cancelled job does not condemn the connection: it stays pooled, and with its count given
    // back the janitor can close it later.
    release(*conn);
    throw;
  }
  if (!initialized.ok()) {
    release(*conn);
    drop(conn);
    // The transport travels with the failure although it left the pool, because forward() still
    // reads its Stderr().
    return ConnectFailure{initialized.error(), conn->transport};
  }
  return conn;
}

Expected<std::shared_ptr<mcpTransport>, std::string> MCPManager::open(
    const MCPServer& server, const std::vector<std::string>& env) {
  const EnvMap vars = envMap(env);
  const std::shared_ptr<Settings> settings = settings_;
  // Holds its own reference to the settings, not to the manager, and reads the project folder at
  // the time of the question, so a later folder change is seen.
  AnswerServer answer = [settings](std::string_view method) {
    return answerServerFor(settings ? settings->ProjectFolder() : "", method);
  };
  if (server.Type == "http") {
    HttpEndpoint endpoint{server.Name, expandVars(server.URL, vars), {}};
    for (const auto& [k, v] : server.Headers) endpoint.headers[k] = expandVars(v, vars);
    // Checked after expansion, since a variable may supply the scheme or the host.
    if (!validHttpURL(endpoint.url)) return "MCP 服务器地址无效：" + endpoint.url;
    if (!openHttp_) return std::string("这个版本的助手还不能连接 http 型 MCP 服务器");
    return openHttp_(endpoint, std::move(answer));
  }
  if (server.Type == "stdio") return startStdio(server, env, vars, workingDirectory(), answer);
  return "不支持的 MCP 服务器类型：" + server.Type;
}

std::string MCPManager::workingDirectory() const {
  return projectOrHome(settings_ ? settings_->ProjectFolder() : "");
}

void MCPManager::release(Connection& conn) {
  MutexLock g(mu_);
  --conn.inflight;
  // Idle time counts from the end of a use, so a long request does not make its connection look
  // idle.
  conn.lastUsed = Clock::now();
}

void MCPManager::drop(const std::shared_ptr<Connection>& conn) {
  {
    MutexLock g(mu_);
    auto it = conns_.find(conn->name);
    // Another job may already have dropped or replaced this connection. Comparing the pointer
    // keeps a newer one under the same name in the pool.
    if (it == conns_.end() || it->second != conn) return;
    conns_.erase(it);
  }
  closeInBackground({conn->transport});
}

// Close can take seconds, so it runs as a task that holds its own reference to the transport. Null
// entries are skipped; Forget() passes one when nothing was pooled.
void MCPManager::closeInBackground(std::vector<std::shared_ptr<mcpTransport>> transports) {
  for (auto& t : transports) {
    if (t) tasks_.spawn([t] { t->Close(); });
  }
}

void MCPManager::closeIdle() {
  Duration period = options_.janitorPeriod;
  if (period <= Duration::zero()) {
    // A quarter of the idle time, within 1 to 60 seconds: 2 minutes gives 30 seconds, while 10
    // minutes would give 150 and is cut to 60.
    period = std::clamp<Duration>(options_.IdleTimeout / 4, std::chrono::seconds(1),
                                  std::chrono::seconds(60));
  }
  while (true) {
    sleepCtx(life_, period);
    std::vector<std::shared_ptr<mcpTransport>> idle;
    bool last = false;
    {
      MutexLock g(mu_);
      const Clock::time_point now = Clock::now();
      for (auto it = conns_.begin(); it != conns_.end();) {
        const Connection& c = *it->second;
        if (c.inflight == 0 && now - c.lastUsed > options_.IdleTimeout) {
          idle.push_back(c.transport);
          it = conns_.erase(it);
        } else {
          ++it;
        }
      }
      ++janitorRounds_;
      if (conns_.empty() || closed_) {
        // Cleared under the same lock that saw the pool empty. A connection() that comes next
        // therefore finds the flag down and starts a new janitor.
        janitor_ = false;
        last = true;
      }
    }
    closeInBackground(std::move(idle));
    if (last) return;
  }
}

void MCPManager::CloseAll() {
  std::map<std::string, std::shared_ptr<Connection>> all;
  {
    MutexLock g(mu_);
    // Set together with emptying the pool: connection() checks it under mu_, so nothing can be
    // added afterwards. A second call, such as the destructor's, finds an empty pool.
    closed_ = true;
    all.swap(conns_);
  }
  life_->cancel();
  std::vector<std::shared_ptr<mcpTransport>> transports;
  for (auto& [_, c] : all) transports.push_back(c->transport);
  closeInBackground(std::move(transports));
  // Each Close is bounded (about 4 s), so this wait is too.
  tasks_.waitAll(Clock::now() + std::chrono::hours(24));
}

std::uint64_t MCPManager::janitorRounds() const {
  MutexLock g(mu_);
  return janitorRounds_;
}

std::vector<std::pair<std::string, std::string>> MCPManager::Pooled() const {
  MutexLock g(mu_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, conn] : conns_) out.emplace_back(name, conn->fingerprint);
  return out;
}

void MCPManager::Forget(const std::string& name) {
  std::shared_ptr<mcpTransport> t;
  {
    MutexLock g(mu_);
    // Without its hints the server's tools plan as actions again until another listing is read.
    // The stored initialize params stay for the next connection.
    hints_.erase(name);
    if (auto it = conns_.find(name); it != conns_.end()) {
      t = it->second->transport;
      conns_.erase(it);
    }
  }
  closeInBackground({t});
}

}  // namespace lumivar

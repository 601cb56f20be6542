/*
 * Relays JSON-RPC messages to configured MCP servers over one pooled connection per server name,
 * and looks after that pool until the agent ends. forward finds the server's definition, takes a
 * connection whose handshake is done, sends the message and wraps the raw reply, trying once more
 * if the session had expired. A connection is counted in inflight from the moment it is taken
 * until release, which keeps the janitor away from it. The pool, counters and flags are shared
 * under mu_; transports are closed on tasks of their own after mu_ is left. Once CloseAll has set
 * closed_, jobs asking for a connection get a failure.
 */
#include "mcp/manager.h"

#include <curl/curl.h>

#include <algorithm>
#include <utility>

#include "base/errors.h"
#include "base/text.h"
#include "mcp/expand_vars.h"
#include "mcp/stdio_transport.h"

namespace lumivar {

namespace {

// The ten minutes in the text are the default of RequestTimeout; the text is fixed, so the two
// have to change together.
constexpr std::string_view kNoReply = "MCP 服务器 10 分钟没有回复";
constexpr std::string_view kNoInitReply = "MCP 服务器启动后没有回复 initialize";

// A context of the caller's that ended by its own deadline (not the job's).
bool timedOut(const ContextPtr& limited, const ContextPtr& job) {
  // When both contexts have ended this is false: the job's own end wins, and the callers raise
  // Cancelled instead of reporting a time-out.
  return limited->done() && !job->done();
}

Result okResult(json::Value response) {
  return json::Value::record({{"ok", true}, {"response", std::move(response)}});
}

// Whether the URL has the scheme http or https and a host (libcurl's parser,
// the one the HTTP transport will use).
bool validHttpURL(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = false;
  // With flags 0 libcurl guesses no scheme, so "example.com/mcp" is refused here instead of being
  // taken for http.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      const std::string s = scheme;
      ok = (s == "http" || s == "https") && host[0] != '\0';
    }
    // Both strings belong to the caller once curl_url_get returns them. host is still null if its
    // lookup failed, which curl_free accepts.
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

// The janitor task holds this, so the tasks are waited for before the members go.
MCPManager::~MCPManager() { CloseAll(); }

// Takes mu_ because open reads openHttp_ under it; a new opener affects only connections opened
// afterwards.
void MCPManager::setHttpOpener(HttpOpener opener) {
  std::lock_guard<std::mutex> g(mu_);
  openHttp_ = std::move(opener);
}

Result MCPManager::forward(const ContextPtr& ctx, const std::string& server,
                           const std::string& method, const json::Value& id, bool withID,
                           const std::string& params) {
  const std::vector<MCPServer> servers = discover_(ctx);
  // Checked before the lookup, so that a job that ended during discovery is not answered with
  // not_found.
  if (ctx->done()) throw Cancelled();
  auto def = std::find_if(servers.begin(), servers.end(),
                          [&](const MCPServer& s) { return s.Name == server; });
  if (def == servers.end()) {
    return failureResult("not_found", "这台电脑上没有名为 " + server + " 的 MCP 服务器。");
  }
  if (def->Type == "sse") {
    return failureResult("unsupported",
                         "旧式 SSE 型 MCP 服务器不受支持，请改用 http（Streamable HTTP）型。");
  }
  // Stored before connection runs, since a handshake made there reads these params through
  // initParamsFor. They are kept per server name, so a later reconnection repeats them.
  if (method == "initialize") {
    std::lock_guard<std::mutex> g(mu_);
    initParams_[server] = params;
  }
  // At most two rounds: only an expired session on attempt 0 leads to a second one. If the second
  // also reports an expired session, its connection is dropped too and its failure is returned.
  for (int attempt = 0;; ++attempt) {
    taken t = connection(ctx, *def);
    if (!t.error.empty()) {
      if (ctx->done()) throw Cancelled();
      // After a failed handshake t.conn is set although it has left the pool, so that what the
      // server wrote to standard error can go with the message.
      return mcpFailure(t.error, t.conn ? t.conn->transport->Stderr() : std::string());
    }
    sent s;
    {
      // Gives the connection back even when send throws Cancelled; otherwise inflight would stay
      // above zero and the janitor would never close it.
      struct releaser {
        MCPManager* m;
        mcpConnection& c;
        ~releaser() { m->release(c); }
      } r{this, *t.conn};
      s = send(ctx, *t.conn, method, id, withID, params);
    }
    // An expired session is over: the next attempt (or job) opens a new one.
    if (s.retry) drop(t.conn);
    if (s.retry && attempt == 0) continue;
    if (method == "tools/list" && !s.rawResult.empty()) saveHints(server, s.rawResult);
    return std::move(s.result);
  }
}

// Sends one message on a connection whose handshake is complete. An error object from the server
// still gives ok true with the error inside response; ok false is kept for transport failures and
// time-outs. Only a successful reply fills the raw result that forward hands to saveHints.
MCPManager::sent MCPManager::send(const ContextPtr& ctx, mcpConnection& conn,
                                  const std::string& method, const json::Value& id, bool withID,
                                  const std::string& params) {
  // The server's text is embedded raw under the caller's own id, so it is not decoded and encoded
  // again.
  auto response = [&](const char* key, std::string raw) {
    return json::Value::record(
        {{"jsonrpc", "2.0"}, {"id", id}, {key, json::Value(json::Raw{std::move(raw)})}});
  };
  // connection has already made the handshake, so the stored result answers this one. A repeated
  // initialize on a live connection therefore never reaches the server.
  if (method == "initialize") return {okResult(response("result", conn.initResult))};

  const ContextPtr limited = withTimeout(ctx, options_.RequestTimeout);
  auto failed = [&](const TransportError& e) {
    const std::string text = timedOut(limited, ctx) ? std::string(kNoReply) : e.message;
    return sent{mcpFailure(text, conn.transport->Stderr()), e.sessionExpired};
  };
  if (withID) {
    Expected<rpcResponse, TransportError> r = TransportError{};
    try {
      r = conn.transport->Call(limited, method, params);
    } catch (const Cancelled&) {
      // Cancelled can come from limited or from the job. If the job is still running it was the
      // time-out, which becomes an ordinary failure.
      if (ctx->done()) throw;
      r = TransportError{std::string(kNoReply)};
    }
    // A job that has ended gets no result, even if the reply arrived just in time.
    if (ctx->done()) throw Cancelled();
    if (!r.ok()) return failed(r.error());
    // Error is raw JSON text, so a literal null counts as no error. A reply with neither part is
    // passed on as an empty object.
    if (r->Error.empty() || r->Error == "null") {
      std::string raw = r->Result.empty() ? "{}" : r->Result;
      return {okResult(response("result", raw)), false, raw};
    }
    return {okResult(response("error", r->Error))};
  }
  // initialize has already sent this notification itself; passing it on would send it twice.
  if (method == "notifications/initialized") return {okResult(nullptr)};
  Expected<void, TransportError> r;
  try {
    r = conn.transport->Notify(limited, method, params);
  } catch (const Cancelled&) {
    if (ctx->done()) throw;
    r = TransportError{std::string(kNoReply)};
  }
  if (ctx->done()) throw Cancelled();
  if (!r.ok()) return failed(r.error());
  return {okResult(nullptr)};
}

// Returns a connection already counted in inflight, which the caller must release, or an error, in
// which case nothing is left to release. The pool is searched under mu_, the handshake runs
// without it.
MCPManager::taken MCPManager::connection(const ContextPtr& ctx, const MCPServer& server) {
  const std::string fp = fingerprint(server);
  // Connections replaced here are closed on every way out, never under mu_.
  std::vector<std::shared_ptr<mcpTransport>> stale;
  // Declared outside the loop, so on an early return the lock inside the loop is freed before this
  // destructor runs.
  struct closer {
    MCPManager* m;
    std::vector<std::shared_ptr<mcpTransport>>& v;
    ~closer() { m->closeInBackground(std::move(v)); }
  } closeStale{this, stale};

  std::shared_ptr<mcpConnection> conn;
  LoginEnvironment::Env env;
  // A pooled connection is found in one round. Otherwise the first round captures the environment
  // without the lock, and the second searches again, because another job may have opened the
  // connection meanwhile.
  while (!conn) {
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) return {nullptr, "助手正在退出"};
    if (auto it = conns_.find(server.Name); it != conns_.end()) {
      // A changed fingerprint means the definition was edited, so even a live connection is
      // replaced.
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
      auto opened = open(server, *env);
      if (!opened.ok()) return {nullptr, opened.error()};
      conn = std::make_shared<mcpConnection>();
      conn->name = server.Name;
      conn->fingerprint = fp;
      conn->transport = std::move(*opened);
      conns_[server.Name] = conn;
      // One janitor serves the whole pool. It clears janitor_ under the same lock in which it sees
      // the pool empty, so a connection added later always starts a new one.
      if (!janitor_) {
        janitor_ = true;
        tasks_.spawn([this] { closeIdle(); });
      }
    }
    // Taken before mu_ is left, so the janitor cannot close it meanwhile.
    ++conn->inflight;
    conn->lastUsed = Clock::now();
  }
  // Closed now instead of at return, because the handshake below may take up to InitTimeout.
  closeInBackground(std::move(stale));
  stale.clear();
  std::string failure;
  try {
    failure = initialize(ctx, *conn);
  } catch (...) {
    // The job was cancelled, which says nothing against the server: the connection stays pooled
    // and the next job can continue with it.
    release(*conn);
    throw;
  }
  if (!failure.empty()) {
    release(*conn);
    drop(conn);
    return {conn, std::move(failure)};
  }
  return {conn, ""};
}

std::string MCPManager::initialize(const ContextPtr& ctx, mcpConnection& conn) {
  if (!conn.initMu.Lock(ctx)) throw Cancelled();
  struct unlocker {
    FIFOLock& l;
    ~unlocker() { l.Unlock(); }
  } u{conn.initMu};
  // Jobs that waited for the lock find the result of the first one here and skip the handshake.
  if (!conn.initResult.empty()) return "";
  const ContextPtr limited = withTimeout(ctx, options_.InitTimeout);
  Expected<rpcResponse, TransportError> r = TransportError{};
  try {
    r = conn.transport->Call(limited, "initialize", initParamsFor(conn.name));
  } catch (const Cancelled&) {
    if (ctx->done()) throw;
    r = TransportError{std::string(kNoInitReply)};
  }
  if (ctx->done()) throw Cancelled();
  if (!r.ok()) return timedOut(limited, ctx) ? std::string(kNoInitReply) : r.error().message;
  if (!r->Error.empty() && r->Error != "null") {
    return "MCP 服务器拒绝了 initialize：" + OneLine(r->Error, 300);
  }
  // An empty initResult means "no handshake yet", so an empty result is stored as "{}".
  conn.initResult = r->Result.empty() ? "{}" : r->Result;
  try {
    (void)conn.transport->Notify(limited, "notifications/initialized", "");
  } catch (const Cancelled&) {
    if (ctx->done()) throw;
  }
  return "";
}

Expected<std::shared_ptr<mcpTransport>, std::string> MCPManager::open(
    const MCPServer& server, const std::vector<std::string>& env) {
  const EnvMap vars = envMap(env);
  const std::shared_ptr<Settings> settings = settings_;
  // Captures the settings and not this, so the transport can call it without the manager. The
  // project folder is read at each question, so a change of project shows in the next answer.
  AnswerServer answer = [settings](std::string_view method) {
    return answerServerFor(settings ? settings->ProjectFolder() : "", method);
  };
  if (server.Type == "http") {
    HttpEndpoint endpoint{server.Name, expandVars(server.URL, vars), {}};
    for (const auto& [k, v] : server.Headers) endpoint.headers[k] = expandVars(v, vars);
    // Checked after expansion, since the scheme or host may itself come from a variable.
    if (!validHttpURL(endpoint.url)) return "MCP 服务器地址无效：" + endpoint.url;
    if (!openHttp_) return std::string("这个版本的助手还不能连接 http 型 MCP 服务器");
    return openHttp_(endpoint, std::move(answer));
  }
  if (server.Type == "stdio") return startStdio(server, env, vars, workingDirectory(), answer);
  return "不支持的 MCP 服务器类型：" + server.Type;
}

void MCPManager::release(mcpConnection& conn) {
  std::lock_guard<std::mutex> g(mu_);
  --conn.inflight;
  conn.lastUsed = Clock::now();
}

void MCPManager::drop(const std::shared_ptr<mcpConnection>& conn) {
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = conns_.find(conn->name);
    // Several jobs may report the same expired session. The first removes it; the others find
    // nothing, or a newer connection that must stay.
    if (it == conns_.end() || it->second != conn) return;
    conns_.erase(it);
  }
  closeInBackground({conn->transport});
}

void MCPManager::closeInBackground(std::vector<std::shared_ptr<mcpTransport>> transports) {
  for (auto& t : transports) {
    // Each task's copy of the pointer keeps its transport alive until Close returns. Null entries
    // occur when Forget finds no connection.
    if (t) tasks_.spawn([t] { t->Close(); });
  }
}

void MCPManager::closeIdle() {
  Duration period = options_.janitorPeriod;
  if (period <= Duration::zero()) {
    // With the default IdleTimeout of 10 minutes a quarter is 150 s, cut to 60 s, so an unused
    // connection goes about 10 to 11 minutes after its last use.
    period = std::clamp<Duration>(options_.IdleTimeout / 4, std::chrono::seconds(1),
                                  std::chrono::seconds(60));
  }
  while (true) {
    sleepCtx(life_, period);
    std::vector<std::shared_ptr<mcpTransport>> idle;
    bool last = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      const Clock::time_point now = Clock::now();
      for (auto it = conns_.begin(); it != conns_.end();) {
        const mcpConnection& c = *it->second;
        if (c.inflight == 0 && now - c.lastUsed > options_.IdleTimeout) {
          idle.push_back(c.transport);
          it = conns_.erase(it);
        } else {
          ++it;
        }
      }
      ++janitorRounds_;
      if (conns_.empty() || closed_) {
        janitor_ = false;
        last = true;
      }
    }
    closeInBackground(std::move(idle));
    if (last) return;
  }
}

void MCPManager::CloseAll() {
  std::map<std::string, std::shared_ptr<mcpConnection>> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Set before life_ is cancelled, so that a janitor woken by the cancel sees it and returns.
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
  std::lock_guard<std::mutex> g(mu_);
  return janitorRounds_;
}

std::vector<std::pair<std::string, std::string>> MCPManager::Pooled() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, conn] : conns_) out.emplace_back(name, conn->fingerprint);
  return out;
}

// Without hints the server's tools plan as actions until the next "tools/list". The stored
// handshake params are kept for the next connection.
void MCPManager::Forget(const std::string& name) {
  std::shared_ptr<mcpTransport> t;
  {
    std::lock_guard<std::mutex> g(mu_);
    hints_.erase(name);
    if (auto it = conns_.find(name); it != conns_.end()) {
      t = it->second->transport;
      conns_.erase(it);
    }
  }
  closeInBackground({t});
}

}  // namespace lumivar

#include "mcp/stdio_transport.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <utility>

#include "base/environment.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "hostinfo/host_facts.h"
#include "mcp/rpc.h"

namespace lumivar {

namespace {

// How long the reader keeps reading after the server's own process ended: a
// child of it may hold the output open. What the server wrote before it
// ended is read at once, so this only bounds the wait for such a child.
constexpr auto kOutputGrace = std::chrono::milliseconds(500);
constexpr auto kCloseGrace = std::chrono::milliseconds(500);
constexpr auto kKillWait = std::chrono::seconds(3);
// Bounds writing "notifications/cancelled" once the caller's context is gone.
constexpr auto kCancelNoticeLimit = std::chrono::seconds(1);
// Bounds a reply to the server's own request: the reader cannot read on while
// it waits for a server that does not read its input.
constexpr auto kReplyLimit = std::chrono::seconds(30);

std::atomic<uint64_t> progressSeen{0};

constexpr std::string_view kOverlongExit = "（输出的一行超过 32 MiB，已被停止）";

}  // namespace

stdioTransport::stdioTransport(std::string name, AnswerServer answer)
    : name_(std::move(name)), answer_(std::move(answer)) {}

stdioTransport::~stdioTransport() {
  Close();
  if (reader_.joinable()) reader_.join();
}

Expected<void, std::string> stdioTransport::start(ProcessOptions options) {
  options.stdinPipe = true;
  options.stdinData.reset();
  options.mergeOutput = false;
  options.onStdout = [this](std::string_view chunk) { onStdout(chunk); };
  options.onStderr = [this](std::string_view chunk) { stderr_.Write(chunk); };
  options.outputGrace = kOutputGrace;
  // Whatever the server starts, also in groups or sessions of their own,
  // ends with it (ProcessOptions::ownSession).
  options.ownSession = true;
  Expected<Process, StartError> started = Process::start(std::move(options));
  if (!started.ok()) return started.error().text;
  proc_.emplace(std::move(started).value());
  {
    MutexLock g(procMu_);
    started_ = true;
    if (killPending_) proc_->kill();
  }
  ready_.fire();
  reader_ = std::thread([this] { readUntilEnd(); });
  return {};
}

pid_t stdioTransport::pid() const { return proc_ ? proc_->pid() : -1; }

void stdioTransport::killNow() {
  MutexLock g(procMu_);
  if (!started_) {
    killPending_ = true;
    return;
  }
  proc_->kill();
}

void stdioTransport::onStdout(std::string_view chunk) {
  while (!chunk.empty()) {
    const size_t nl = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, nl);
    if (!overlong_) {
      if (line_.size() + piece.size() > kMaxLineBytes) {
        overlong_ = true;
        std::string().swap(line_);
        killNow();
      } else {
        line_.append(piece);
      }
    }
    if (nl == std::string_view::npos) return;
    if (!overlong_) handle(line_);
    line_.clear();
    if (line_.capacity() > (size_t{1} << 20)) std::string().swap(line_);
    chunk.remove_prefix(nl + 1);
  }
}

uint64_t stdioProgressSeen() { return progressSeen.load(std::memory_order_relaxed); }

void stdioTransport::handle(std::string_view text) {
  const std::string_view line = trimAsciiSpace(text);
  if (line.empty()) return;
  std::optional<rpcMessage> m = decodeMessage(line);
  if (!m) {
    if (std::optional<UnreadableAnswer> u = unreadableAnswer(line)) {
      deliver(u->id, std::nullopt, std::move(u->reason));
    }
    return;
  }
  const bool withID = hasID(m->ID);
  if (!m->Method.empty()) {
    // A request from the server is answered at once; its notifications are
    // not ours to act on.
    if (withID) {
      (void)writeLine(withTimeout(writes_, kReplyLimit), replyText(m->ID, answer_(m->Method)));
    } else if (m->Method == "notifications/progress") {
      progressSeen.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  if (!withID) return;
  deliver(m->ID, rpcResponse{std::move(m->Result), std::move(m->Error)}, std::nullopt);
}

void stdioTransport::deliver(std::string_view rawID, std::optional<rpcResponse> answer,
                             std::optional<std::string> failure) {
  const std::optional<int64_t> id = numericID(rawID);
  if (!id) return;
  {
    MutexLock g(mu_);
    auto it = pending_.find(*id);
    if (it == pending_.end()) return;
    it->second->answer = std::move(answer);
    it->second->failure = std::move(failure);
    pending_.erase(it);
  }
  // Outside the lock, so the caller does not wake only to wait for it.
  cv_.notifyAll();
}

void stdioTransport::readUntilEnd() {
  std::optional<ExitStatus> status = proc_->wait(life_);
  if (!status) {
    proc_->kill();
    status = proc_->wait(background());
  }
  // The server's own process has ended: whatever it left running (a child
  // holding the pipes) goes with it.
  proc_->kill();
  if (!overlong_ && !line_.empty()) handle(line_);
  std::string how;
  if (overlong_) {
    how = kOverlongExit;
  } else if (status && status->success()) {
    how = "（已退出）";
  } else {
    how = "（退出状态：" + (status ? status->describe() : std::string("unknown")) + "）";
  }
  {
    MutexLock g(mu_);
    exit_ = std::move(how);
    ended_ = true;
    cv_.notifyAll();
  }
  done_.fire();
}

Expected<void, std::string> stdioTransport::writeLine(const ContextPtr& ctx, std::string text) {
  // The drain thread may answer the server before start has stored proc_.
  if (!ready_.wait(ctx)) return ctx->err();
  ContextPtr w;
  Expected<void, std::string> r;
  {
    const FIFOLockGuard held(writeMu_, ctx);
    if (!held.owns()) return ctx->err();
    // The write ends with the caller's context or with Close.
    w = withCancel(writes_);
    Context::Callback link = ctx->onDone([w] { w->cancel(); });
    if (ctx->done()) w->cancel();
    text.push_back('\n');
    r = proc_->writeStdin(w, text);
  }
  // Cut short, the line may be half written, and nothing after it would be
  // read right: the server cannot be trusted any more.
  if (!r.ok() && w->done()) killNow();
  return r;
}

TransportError stdioTransport::writeFailed(const ContextPtr& ctx, const std::string& error) {
  if (ctx->done()) throw Cancelled();
  // A server that has just ended refuses its input before the reader has
  // seen the end: its exit says more than the broken pipe.
  if (done_.waitUntil(ctx, Clock::now() + kOutputGrace + kCloseGrace)) return exited();
  if (ctx->done()) throw Cancelled();
  return TransportError{"无法写入 MCP 服务器：" + error};
}

TransportError stdioTransport::exited() {
  MutexLock g(mu_);
  return TransportError{"MCP 服务器进程已结束" + exit_};
}

bool stdioTransport::Alive() {
  MutexLock g(mu_);
  return !ended_;
}

Expected<rpcResponse, TransportError> stdioTransport::Call(const ContextPtr& ctx,
                                                           std::string_view method,
                                                           std::string_view params) {
  auto s = std::make_shared<slot>();
  int64_t id;
  {
    MutexLock g(mu_);
    id = ++next_;
    pending_[id] = s;
  }
  const ScopeExit unregister([this, id] {
    MutexLock g(mu_);
    pending_.erase(id);
  });

  if (!Alive()) return exited();
  if (auto w = writeLine(ctx, requestText(id, method, params)); !w.ok())
    return writeFailed(ctx, w.error());
  {
    MutexLock lk(mu_);
    waitCtx(ctx, mu_, cv_, [&]() REQUIRES(mu_) {
      return s->answer.has_value() || s->failure.has_value() || ended_;
    });
    if (s->answer) return std::move(*s->answer);
    if (s->failure) return TransportError{std::move(*s->failure)};
    if (ended_) return TransportError{"MCP 服务器进程已结束" + exit_};
  }
  json::Record params2{{"requestId", id}, {"reason", "cancelled"}};
  (void)writeLine(withTimeout(writes_, kCancelNoticeLimit),
                  notificationText("notifications/cancelled",
                                   json::marshal(json::Value::record(std::move(params2)))));
  throw Cancelled();
}

Expected<void, TransportError> stdioTransport::Notify(const ContextPtr& ctx,
                                                      std::string_view method,
                                                      std::string_view params) {
  if (auto w = writeLine(ctx, notificationText(method, params)); !w.ok())
    return writeFailed(ctx, w.error());
  return {};
}

void stdioTransport::Close() {
  std::call_once(closeOnce_, [this] {
    writes_->cancel();
    if (!proc_) return;
    proc_->closeStdin();
    if (!done_.waitUntil(background(), Clock::now() + kCloseGrace)) {
      killProcessGroup(*proc_);
      done_.waitUntil(background(), Clock::now() + kKillWait);
    }
    life_->cancel();
    if (reader_.joinable()) reader_.join();
  });
}

std::string resolveCommand(const std::string& command, const std::vector<std::string>& env) {
  if (command.find('/') != std::string::npos) return command;
  std::string found = findOnPath(env, command);
  if (found.empty()) {
    const char* own = std::getenv("PATH");
    if (own) found = findOnPath({std::string("PATH=") + own}, command);
  }
  return found;
}

Expected<std::shared_ptr<mcpTransport>, std::string> startStdio(
    const MCPServer& server, const std::vector<std::string>& loginEnv, const EnvMap& loginMap,
    const std::string& folder, AnswerServer answer) {
  Environment env(loginEnv);
  for (const auto& [name, value] : server.Env) env.set(name, expandVars(value, loginMap));
  const std::string command = expandVars(server.Command, loginMap);
  const std::string path = resolveCommand(command, env.entries());
  if (path.empty()) return "找不到命令 " + command + "（PATH 里没有）";
  std::vector<std::string> args;
  for (const std::string& a : server.Args) args.push_back(expandVars(a, loginMap));

  auto t = std::make_shared<stdioTransport>(server.Name, std::move(answer));
  Expected<void, std::string> started = t->start(
      ProcessOptions{.path = path, .args = std::move(args), .env = std::move(env), .dir = folder});
  if (!started.ok()) return "无法启动 " + command + "：" + started.error();
  logf("mcp server %s started (pid %d)", echoText(server.Name), static_cast<int>(t->pid()));
  return std::shared_ptr<mcpTransport>(std::move(t));
}

}  // namespace lumivar

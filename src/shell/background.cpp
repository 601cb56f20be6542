// Background commands: started by "mac_bash" with run_in_background, logged to
// a capped file in the data directory, stopped by StopBackground.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/digest.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "base/scope_exit.h"
#include "base/sys_error.h"
#include "shell/shell_script.h"
#include "shell/shell_tool.h"

namespace lumivar {

namespace {

constexpr Duration kCompletionDelay = std::chrono::milliseconds(500);
// How long StopBackground waits for a stopped command's log to complete
// before it gives up on output that something outside the group holds open.
constexpr Duration kStopWait = std::chrono::seconds(3);

// The log writer shared by standard output and standard error. Writes beyond
// the cap are dropped silently, so the command never sees a write error.
class CappedWriter {
 public:
  explicit CappedWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  CappedWriter(const CappedWriter&) = delete;
  CappedWriter& operator=(const CappedWriter&) = delete;

  void Write(std::string_view bytes) {
    MutexLock g(mu_);
    if (!fd_.valid() || written_ >= kLogCap) return;
    writeAll(bytes);
    written_ += static_cast<int64_t>(bytes.size());
  }

  // Appends the line whatever the cap, then closes the file.
  void Finish(std::string_view line) {
    MutexLock g(mu_);
    if (!fd_.valid()) return;
    writeAll(line);
    fd_.reset();
  }

 private:
  void writeAll(std::string_view bytes) REQUIRES(mu_) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk loses log text, not the command
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  Mutex mu_;
  UniqueFd fd_ GUARDED_BY(mu_);
  int64_t written_ GUARDED_BY(mu_) = 0;
};

std::string logName() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char stamp[32];
  ::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return "background-" + std::string(stamp) + "-" + randomHex(3) + ".log";
}

}  // namespace

struct ShellTool::BackgroundCommand {
  // Member order matters: the writer outlives the process whose drain thread
  // writes into it, and the watcher is joined before either goes.
  std::shared_ptr<CappedWriter> writer;
  Mutex cmdMu;
  // Emptied by the watcher once the command has ended.
  std::optional<Process> cmd GUARDED_BY(cmdMu);
  std::string log;
  std::optional<TempFile> script;
  ContextPtr stop = withCancel(background());
  Signal done;
  std::thread watcher;

  ~BackgroundCommand() {
    if (watcher.joinable()) watcher.join();
    stop->cancel();
  }

  // Signals the group while the command has not been reaped; a reaped
  // command's ids may already belong to someone else.
  void signal(bool finally) {
    MutexLock g(cmdMu);
    if (!cmd) return;
    if (finally) {
      cmd->kill();
    } else {
      cmd->signalLeftovers(SIGTERM);
    }
  }

  void watch() {
    Process* p;
    {
      MutexLock g(cmdMu);
      p = &*cmd;
    }
    const std::optional<ExitStatus> st = p->wait(stop);
    const int code = st ? st->code : -1;
    sleepCtx(stop, kCompletionDelay);
    writer->Finish("[Lumivar] 后台命令已结束，退出码 " + std::to_string(code) + "\n");
    script.reset();
    {
      // Reaped now rather than at the next start, so no zombie or pipe is left.
      MutexLock g(cmdMu);
      cmd.reset();
    }
    done.fire();
  }
};

Result ShellTool::startBackground(const ContextPtr& ctx, const std::string& scope,
                                  const std::string& cmd) const {
  // Waits for the environment before taking a slot or making the log, so a
  // job cancelled meanwhile leaves nothing behind.
  env_->get(ctx);
  {
    MutexLock g(mu_);
    std::erase_if(background_, [](const auto& c) { return c->done.fired(); });
    if (static_cast<int>(background_.size()) + starting_ >= kMaxBackground) {
      throw ToolError("too_many_background",
                      "已经有 8 个后台命令在运行。请先结束不需要的（kill <pid>）。");
    }
    ++starting_;  // holds the slot while the process starts outside the mutex
  }
  // Given back unless the command makes it into the list.
  ScopeExit slot([this] {
    MutexLock g(mu_);
    --starting_;
  });

  const std::string dir = files_->WorkingDirectory(scope);
  if (dataDir_.empty()) throw ToolError("io_error", "无法创建日志文件：没有数据目录");
  std::error_code ec;
  const std::filesystem::path data = std::filesystem::absolute(dataDir_, ec);
  if (ec) throw ToolError("io_error", "无法创建日志文件：" + ec.message());
  const std::string logs = data.lexically_normal().string() + "/logs";
  ::mkdir(logs.c_str(), 0700);
  const std::string logPath = logs + "/" + logName();
  UniqueFd fd(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    const int err = errno;
    throw ToolError("io_error", "无法创建日志文件：" + errnoText(err));
  }

  auto c = std::make_unique<BackgroundCommand>();
  c->writer = std::make_shared<CappedWriter>(std::move(fd));
  c->log = logPath;
  c->script.emplace(writeScript(script(cmd, dir, std::nullopt)));

  ProcessOptions o = command(ctx, c->script->path(), dir);
  o.mergeOutput = true;
  o.onStdout = [w = c->writer](std::string_view chunk) { w->Write(chunk); };
  o.outputGrace = std::nullopt;  // the log is complete only when every writer has closed it
  Expected<Process, StartError> started = Process::start(std::move(o));
  if (!started.ok()) throw ToolError("start_failed", "无法启动 shell：" + started.error().text);
  pid_t pid;
  {
    MutexLock g(c->cmdMu);  // the watcher does not exist yet: only for the analysis
    c->cmd.emplace(std::move(started).value());
    pid = c->cmd->pid();
  }
  BackgroundCommand* raw = c.get();
  c->watcher = std::thread([raw] { raw->watch(); });
  {
    MutexLock g(mu_);
    background_.push_back(std::move(c));
    --starting_;
    slot.release();
  }

  const std::string id = std::to_string(pid);
  return json::Value::record(
      {{"ok", true},
       {"background", true},
       {"pid", static_cast<int64_t>(pid)},
       {"log_file", logPath},
       {"cwd", dir},
       {"note", "命令在后台运行。用 mac_read 读取 log_file 查看输出；结束它可运行 kill " + id +
                    "（连同子进程：kill -- -" + id + "）。"}});
}

void ShellTool::StopBackground() {
  std::vector<std::unique_ptr<BackgroundCommand>> list;
  {
    MutexLock g(mu_);
    list.swap(background_);
  }
  // The same signals as killProcessGroup, given to every group at once so
  // that eight commands take 300 ms rather than eight times that.
  std::vector<BackgroundCommand*> running;
  for (auto& c : list) {
    if (!c->done.fired()) running.push_back(c.get());
  }
  if (running.empty()) return;
  for (auto* c : running) c->signal(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto* c : running) c->signal(true);
  const Clock::time_point deadline = Clock::now() + kStopWait;
  for (auto* c : running) {
    if (!c->done.waitUntil(background(), deadline)) c->stop->cancel();
  }
  // Destroying the list joins the watchers, which finish the logs.
}

ShellTool::ShellTool(std::shared_ptr<FileTools> files, std::string dataDir,
                     std::shared_ptr<LoginEnvironment> env)
    : files_(std::move(files)),
      dataDir_(std::move(dataDir)),
      env_(env ? std::move(env) : std::make_shared<LoginEnvironment>()) {}

ShellTool::~ShellTool() { StopBackground(); }

}  // namespace lumivar

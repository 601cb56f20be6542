#include "shell/shell_tool.h"

#include "base/digest.h"
#include "base/fs_util.h"
#include "base/path_text.h"
#include "base/read_file.h"
#include "base/text.h"
#include "shell/shell_script.h"

namespace lumivar {

namespace {

// The folder the shell ended in, as `pwd -P` wrote it; a path is far shorter.
constexpr int64_t kMaxCwdFileBytes = 1 << 20;

// The file's content, or "" when it cannot be read.
std::string readCwdFile(const std::string& path) {
  Expected<std::string> bytes = readFile(path, kMaxCwdFileBytes);
  // Nothing is written when the shell is killed before its exit trap runs; the empty text then
  // leaves the scope's directory as it was.
  return bytes.ok() ? std::move(bytes).value() : std::string();
}

}  // namespace

ActionPlan ShellTool::PlanBash(const JobPtr& job) const {
  const std::string cmd = job->args.Required("command");
  // Trimmed for this check only; the label and the script get the command as typed.
  if (trimAsciiSpace(cmd).empty()) throw ToolError("invalid_arguments", "命令是空的。");
  if (cmd.size() > kMaxCommandBytes) {
    throw ToolError("invalid_arguments", "命令太长。请把脚本写进文件后再运行。");
  }
  // Checked for background commands too, though only the foreground path uses the value.
  const int64_t timeout = job->args.Int("timeout", 120000, 1000, 600000);
  const json::Value* flag = job->args.present("run_in_background");
  if (flag && !flag->isBool()) {
    throw ToolError("invalid_arguments", "参数 run_in_background 应该是 true 或 false。");
  }
  const bool inBackground = flag && *flag->asBool();

  ActionPlan plan;
  plan.Class = ClassAction;
  plan.Kind = "bash";
  plan.Label = cmd;
  plan.RuleKey = RuleFor(cmd);
  // The scope and command are copied because the plan may run after this call has returned; the
  // tool itself is held by pointer.
  plan.Run = [this, scope = job->Scope, cmd, timeout, inBackground](const ContextPtr& ctx) {
    if (inBackground) return startBackground(ctx, scope, cmd);
    return run(ctx, scope, cmd, std::chrono::milliseconds(timeout));
  };
  return plan;
}

ProcessOptions ShellTool::command(const ContextPtr& ctx, const std::string& scriptPath,
                                  const std::string& dir) const {
  ProcessOptions o;
  o.path = ShellPath();
  o.args = {scriptPath};
  o.env = *env_->get(ctx);
  o.dir = isFolder(dir) ? dir : homeOrRoot();
  o.stdinData = std::nullopt;  // /dev/null
  // Its own session, so that jobs "set -m" moves out of its group are still
  // found when the command ends (see GroupLeftovers).
  o.ownSession = true;
  return o;
}

Result ShellTool::run(const ContextPtr& ctx, const std::string& scope, const std::string& cmd,
                      Duration limit) const {
  const std::string dir = files_->WorkingDirectory(scope);
  const TempFile cwdFile(tempFolder() + "/lumivar-" + randomHex(8) + ".cwd");
  const TempFile scriptFile(writeScript(script(cmd, dir, cwdFile.path())));

  // Declared before the process: its drain thread writes here until wait()
  // has returned or the process is destroyed.
  BoundedText output(kOutputHalf);
  ProcessOptions o = command(ctx, scriptFile.path(), dir);
  o.mergeOutput = true;
  o.onStdout = [&output](std::string_view chunk) { output.Write(chunk); };
  o.outputGrace = kDefaultOutputGrace;

  const Clock::time_point start = Clock::now();
  Expected<LimitedRun, StartError> run =
      runLimited(ctx, std::move(o), {.limit = limit, .stop = GroupStop::terminate});
  if (!run.ok()) throw ToolError("start_failed", "无法启动 shell：" + run.error().text);
  const bool cancelled = run->end == RunEnd::cancelled;
  const bool timedOut = run->end == RunEnd::timedOut;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  const int exitCode = run->end == RunEnd::exited ? run->status->code : -1;
  const size_t left = run->end == RunEnd::exited ? leftovers_.end(std::move(run->process)) : 0;

  const std::string reached = readCwdFile(cwdFile.path());
  if (!reached.empty()) files_->SetWorkingDirectory(scope, std::string(trimAsciiSpace(reached)));
  if (cancelled) throw Cancelled();

  BoundedText::Text text = output.Result();
  Result r = json::Value::record(
      {{"ok", true}, {"exit_code", exitCode}, {"output", std::move(text.text)}});
  if (text.truncated) r.set("output_truncated", true);
  if (timedOut) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    r.set("timed_out", "命令超过 " + std::to_string(seconds) +
                           " 秒，已经结束。长时间运行的程序请用 run_in_background=true。");
  }
  if (left > 0) {
    // Stopped silently, a server started with nohup, disown or "&" would
    // look to the assistant as if it had failed on its own.
    r.set("note", "命令结束时还有 " + std::to_string(left) +
                      " 个它启动的进程在运行（例如用 nohup、disown 或 & 放到后台的），已经结束。"
                      "需要一直运行的程序（例如服务器）请用 run_in_background=true。");
  }
  r.set("duration_ms", static_cast<int64_t>(elapsed.count()));
  r.set("cwd", files_->WorkingDirectory(scope));
  return r;
}

}  // namespace lumivar

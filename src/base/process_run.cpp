#include <signal.h>

#include <memory>
#include <string>

#include "base/log.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "base/tasks.h"
#include "base/text.h"

namespace lumivar {
namespace {

// Written out rather than taken from strsignal(): its texts differ between
// platforms (macOS appends the number) and it is not thread-safe everywhere.
std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGSYS:
      return "bad system call";
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace

std::string ExitStatus::describe() const {
  if (signal == 0) return "exit status " + std::to_string(code);
  return "signal: " + signalName(signal) + (coreDumped ? " (core dumped)" : "");
}

Expected<LimitedRun, StartError> runLimited(const ContextPtr& ctx, ProcessOptions options,
                                            const RunLimits& limits) {
  Expected<Process, StartError> started = Process::start(std::move(options));
  if (!started.ok()) return started.error();
  Process p = std::move(started).value();

  const ContextPtr limited = withTimeout(ctx, limits.limit);
  // Ended on every way out, so that its timer does not linger.
  const ScopeExit endTimer([&limited] { limited->cancel(); });
  if (std::optional<ExitStatus> status = p.wait(limited)) {
    return LimitedRun{RunEnd::exited, status, std::move(p)};
  }
  const RunEnd end = ctx->done() ? RunEnd::cancelled : RunEnd::timedOut;
  // A writer outside the group gets the output grace at most.
  if (limits.stop == GroupStop::terminate) {
    p.killGroup(limits.grace);
  } else {
    p.kill();
  }
  std::optional<ExitStatus> status = p.wait(background());
  return LimitedRun{end, status, std::move(p)};
}

std::optional<std::string> RunOutput::failure() const {
  switch (end) {
    case RunEnd::exited:
      return status.success() ? std::nullopt : std::optional(status.describe());
    case RunEnd::timedOut:
      return "timed out";
    case RunEnd::cancelled:
    case RunEnd::failedToStart:
      return reason;
  }
  return reason;
}

RunOutput runWithTimeout(const ContextPtr& ctx, ProcessOptions options, Duration limit) {
  // Nothing is started for a context that has already ended.
  RunOutput r;
  if (ctx->done()) {
    r.end = RunEnd::cancelled;
    r.reason = ctx->err();
    return r;
  }
  // Declared before the process: the drain thread writes into it until the
  // run has been waited for.
  std::string output;
  if (!options.outputGrace) options.outputGrace = kDefaultOutputGrace;
  options.mergeOutput = true;
  options.onStderr = nullptr;
  options.onStdout = [&output](std::string_view chunk) {
    if (output.size() < kRunOutputLimit) {
      output.append(chunk.substr(0, kRunOutputLimit - output.size()));
    }
  };
  Expected<LimitedRun, StartError> run = runLimited(ctx, std::move(options), {.limit = limit});
  if (!run.ok()) {
    r.end = RunEnd::failedToStart;
    r.reason = run.error().text;
    return r;
  }
  r.output = std::move(output);
  r.end = run->end;
  if (r.end == RunEnd::exited) r.status = *run->status;
  if (r.end == RunEnd::cancelled) r.reason = ctx->err();
  return r;
}

std::string commandOutput(const ContextPtr& ctx, Duration limit, const std::string& program,
                          const std::vector<std::string>& args) {
  ProcessOptions options;
  options.path = program;
  options.args = args;
  RunOutput r = runWithTimeout(ctx, std::move(options), limit);
  if (!r.ok()) return "";
  return std::string(trimAsciiSpace(r.output));
}

std::string commandOutput(Duration limit, const std::string& program,
                          const std::vector<std::string>& args) {
  return commandOutput(background(), limit, program, args);
}

}  // namespace lumivar

namespace lumivar {

Expected<void, StartError> startUnwaited(ProcessOptions options, Duration limit) {
  // The context before the group: its timer then outlives the group, which
  // joins its tasks when the process ends.
  ContextPtr deadline = withTimeout(background(), limit);
  static TaskGroup reapers;
  const std::string what = options.path;
  Expected<Process, StartError> started = Process::start(std::move(options));
  if (!started.ok()) {
    deadline->cancel();
    return started.error();
  }
  auto process = std::make_shared<Process>(std::move(started).value());
  reapers.spawn([process, deadline, what] {
    // Destroying the process kills what is left of its group and reaps it.
    if (!process->wait(deadline)) logf("%s did not finish in time; stopped", what);
    deadline->cancel();
  });
  return {};
}

}  // namespace lumivar

#include <signal.h>

#include <string>

#include "base/process.h"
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

RunOutput runWithTimeout(const ContextPtr& ctx, ProcessOptions options, Duration limit) {
  // Nothing is started for a context that has already ended.
  if (ctx->done()) return {"", ctx->err()};
  // Declared before the process: the drain thread writes into it until wait()
  // has returned.
  std::string output;
  if (!options.outputGrace) options.outputGrace = kDefaultOutputGrace;
  options.mergeOutput = true;
  options.onStderr = nullptr;
  options.onStdout = [&output](std::string_view chunk) {
    if (output.size() < kRunOutputLimit) {
      output.append(chunk.substr(0, kRunOutputLimit - output.size()));
    }
  };
  auto started = Process::start(std::move(options));
  if (auto* failure = std::get_if<std::string>(&started)) return {"", std::move(*failure)};
  Process& p = std::get<Process>(started);

  if (std::optional<ExitStatus> st = p.wait(withTimeout(ctx, limit))) {
    return {std::move(output), st->success() ? std::nullopt : std::optional(st->describe())};
  }
  // The whole group goes, so that nothing it started keeps running or keeps
  // the output open; a writer outside the group gets the grace at most.
  p.kill();
  p.wait(background());
  return {std::move(output), ctx->done() ? ctx->err() : std::string("timed out")};
}

std::string commandOutput(const ContextPtr& ctx, Duration limit, const std::string& program,
                          const std::vector<std::string>& args) {
  ProcessOptions options;
  options.path = program;
  options.args = args;
  RunOutput r = runWithTimeout(ctx, std::move(options), limit);
  if (r.failure) return "";
  return std::string(trimAsciiSpace(r.output));
}

std::string commandOutput(Duration limit, const std::string& program,
                          const std::vector<std::string>& args) {
  return commandOutput(background(), limit, program, args);
}

}  // namespace lumivar

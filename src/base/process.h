#pragma once
// Child processes: the one spawning layer every child goes through.
//
// A started child leads a process group of its own, begins with default signal
// dispositions and an empty signal mask, and inherits no descriptor but 0, 1
// and 2. One thread per child drains its output (and feeds it standard input
// bytes), so a chatty child never blocks; the output callbacks run on that
// thread. A second thread waits for the exit.
//
// Lifetime: the child is reaped only when its Process is destroyed, so while
// the object exists its pid and group id cannot be reused and signalling them
// never reaches a stranger. The destructor SIGKILLs the group when the leader
// is still running, reaps the leader and joins both threads.
//
// Thread safety: pid(), signalGroup(), kill(), killGroup(), writeStdin() and
// closeStdin() may be called from any thread, also while another thread is in
// wait(); wait() itself from one thread at a time.
//
// Timeouts: wait(ctx) gives up when ctx ends; the child keeps running until it
// is killed or the Process is destroyed.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/expected.h"

namespace lumivar {

struct ExitStatus {
  int code = -1;   // exit status; -1 when ended by a signal or unknown
  int signal = 0;  // the terminating signal, 0 when the child exited
  bool coreDumped = false;
  bool success() const { return signal == 0 && code == 0; }
  // "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string describe() const;
};

inline constexpr Duration kDefaultOutputGrace = std::chrono::seconds(2);
// How long a group told to stop (SIGTERM) has before it is killed.
inline constexpr Duration kTermGrace = std::chrono::milliseconds(300);

// Every field has a default, so designated initializers may name any subset.
struct ProcessOptions {
  // Absolute, relative with a "/", or a bare name looked up in PATH (the PATH
  // of env when given, else the helper's own). It is also argv[0].
  std::string path{};
  std::vector<std::string> args{};
  // The last entry of a name wins; nullopt inherits the helper's.
  std::optional<Environment> env{};
  std::string dir{};  // empty: the helper's working directory
  // Standard input: these bytes and then end of file; nullopt gives /dev/null.
  std::optional<std::string> stdinData{};
  // Keep standard input open for writeStdin()/closeStdin() instead.
  bool stdinPipe = false;
  // Standard error goes into the same pipe as standard output, so both arrive
  // interleaved as written, through onStdout.
  bool mergeOutput = false;
  // Called on the drain thread with each chunk read. They must not throw, nor
  // wait for or destroy the Process (wait() joins that thread); writeStdin()
  // is fine. A stream without a callback goes to /dev/null.
  std::function<void(std::string_view)> onStdout{};
  std::function<void(std::string_view)> onStderr{};
  // How long wait() keeps reading after the leader exited: a grandchild may
  // hold the output open. nullopt reads until every writer has closed it.
  std::optional<Duration> outputGrace = kDefaultOutputGrace;
  // The child leads a session of its own (and its group) and carries a
  // marker entry (kSessionMarker=random) in its environment, so that what it
  // starts can be found also outside its group: jobs that "set -m" puts in
  // groups of their own stay in the session, and what leaves the session
  // with setsid keeps the marker. kill(), killGroup(), signalLeftovers() and
  // the destructor then reach all of them, not only the group.
  bool ownSession = false;
};

inline constexpr std::string_view kSessionMarker = "LUMIVAR_SESSION";

// Why a child could not be started.
struct StartError {
  // The OS error text: "chdir /x: No such file or directory",
  // "exec: \"x\": executable file not found in $PATH", "pipe: …".
  std::string text;
};

class Process {
 public:
  static Expected<Process, StartError> start(ProcessOptions options);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  pid_t pid() const;

  // Waits for the leader to exit and then for its output to close, or for
  // the grace (counted from the exit) to pass, or for ctx to end meanwhile;
  // after that no output callback runs any more. nullopt when ctx ends before
  // the leader exits.
  std::optional<ExitStatus> wait(const ContextPtr& ctx);

  // Sends sig to the whole group; false when nothing could be signalled.
  bool signalGroup(int sig);
  // Sends sig to the group and, with ownSession, to every live process of
  // the child's session or carrying its marker. Returns how many live
  // processes other than the leader it reached (without ownSession, 0).
  // Takes a scan of the system's processes: milliseconds, not microseconds.
  size_t signalLeftovers(int sig);
  // SIGKILL to the group and to the leader, at once; with ownSession also
  // to what signalLeftovers reaches, scanning again until none is left.
  void kill();
  // SIGTERM as signalLeftovers sends it, grace to react, then kill().
  // Blocks for the grace.
  void killGroup(Duration grace = kTermGrace);

  // Writes to standard input (stdinPipe only); waits while the pipe is full.
  // Fails with text: the OS error text (a child that stopped reading gives a
  // broken pipe), "standard input is closed", or ctx's err().
  Expected<void, std::string> writeStdin(const ContextPtr& ctx, std::string_view data);
  // Ends the child's standard input; waits for a writeStdin in progress.
  void closeStdin();

 private:
  struct State;
  explicit Process(std::unique_ptr<State> s);
  void destroy();
  std::unique_ptr<State> s_;
};

// Stops a process started as the leader of its own group, together with
// everything it started (see Process::killGroup).
void killProcessGroup(Process& p);

// How a run ended.
enum class RunEnd {
  exited,         // the leader ended within the limit, by exit or signal
  timedOut,       // the limit passed first
  cancelled,      // the caller's context ended first
  failedToStart,  // nothing ran
};

// How a child's group is ended when its limit passes or its context ends.
enum class GroupStop {
  kill,       // SIGKILL to the group and to the leader at once
  terminate,  // SIGTERM to the group, the grace, then SIGKILL (killGroup)
};

// The limits of a run, in the manner of a launch options struct: every
// field but limit has a default.
struct RunLimits {
  Duration limit{};  // for the leader to exit
  GroupStop stop = GroupStop::kill;
  Duration grace = kTermGrace;  // GroupStop::terminate only
};

struct LimitedRun {
  RunEnd end = RunEnd::exited;  // exited, timedOut or cancelled
  // exited: how the leader ended. Otherwise how it ended once stopped.
  std::optional<ExitStatus> status;
  // Reaped when this goes, so until then its group id cannot be reused:
  // what the group left running after an exit is the caller's to end.
  Process process;
};

// Starts a child and waits for it within limits.limit; when the limit
// passes or ctx ends first, ends the whole group as limits.stop says and
// waits for it (the output grace applies), so that nothing it started keeps
// running or keeps the output open. After it returns no output callback runs.
Expected<LimitedRun, StartError> runLimited(const ContextPtr& ctx, ProcessOptions options,
                                            const RunLimits& limits);

// Combined output is kept up to this size; the rest is read and dropped.
inline constexpr size_t kRunOutputLimit = size_t{64} << 20;

struct RunOutput {
  std::string output;  // standard output and error, as written
  RunEnd end = RunEnd::exited;
  ExitStatus status;   // RunEnd::exited only
  std::string reason;  // failedToStart: the start error; cancelled: ctx's err()
  // Exited with status 0.
  bool ok() const { return end == RunEnd::exited && status.success(); }
  // nullopt when ok(); else the start error, "exit status N", "signal:
  // NAME", "timed out", or ctx's err().
  std::optional<std::string> failure() const;
};

// Runs a command to completion with a time limit (runLimited with
// GroupStop::kill), collecting its combined output; when ctx has already
// ended nothing is started. After a time-out or cancellation the output so
// far is returned. The output fields of options are replaced, and an unset
// outputGrace becomes the default.
RunOutput runWithTimeout(const ContextPtr& ctx, ProcessOptions options, Duration limit);

// The trimmed combined output of program run directly with the helper's
// environment; "" on any failure, a non-zero exit status included.
std::string commandOutput(const ContextPtr& ctx, Duration limit, const std::string& program,
                          const std::vector<std::string>& args);
std::string commandOutput(Duration limit, const std::string& program,
                          const std::vector<std::string>& args);

// Starts a child that nobody waits for (a URL opener, a relaunch): a task of
// the process reaps it, and kills its group when it runs longer than limit.
// The error is that of starting it.
Expected<void, StartError> startUnwaited(ProcessOptions options, Duration limit);

}  // namespace lumivar

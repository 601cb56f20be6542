#pragma once
// An MCP server spoken to over its standard input and output, one JSON-RPC
// message per line: numbered requests matched with their responses, answers
// to the server's own requests, cancellation, and an orderly stop of the
// server's whole process group.
//
// Lifetime: startStdio starts the process and its reading task; the server
// ends by itself or through Close (standard input closed, 500 ms, then TERM
// to the group, 300 ms, KILL, and at most 3 s more). Whatever the group still
// holds once the server's own process has ended is killed. The destructor
// closes and joins everything.
//
// Thread safety: Call and Notify may run from many jobs at once; Close from
// any thread, more than once. The server's requests are answered on the
// reading side. Call raises Cancelled when its context ends first, after
// telling the server with "notifications/cancelled".
//
// Memory: standard error keeps its last 16384 bytes; a line on standard
// output longer than kMaxLineBytes stops the server (its requests fail with
// a message that says so) instead of growing without bound. An answer is kept
// as the text it arrived as (rpc.h). An answer that cannot be read (nested
// too deep, say) fails its request at once, with a message that says why.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/expected.h"
#include "base/fifo_lock.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "config/mcp_server.h"
#include "mcp/expand_vars.h"
#include "mcp/transport.h"

namespace lumivar {

inline constexpr size_t kStderrTail = 16384;
inline constexpr size_t kMaxLineBytes = size_t{32} << 20;

// The program a stdio server runs: a command with "/" unchanged; otherwise
// the first match on the last PATH of env, then on the helper's own PATH;
// empty when nothing is found.
std::string resolveCommand(const std::string& command, const std::vector<std::string>& env);

// Starts a stdio server: the definition's Env expanded and merged into the
// login environment (an entry of the same name replaced in place), its
// command resolved on the merged PATH, its arguments expanded, in folder.
// Fails with the Chinese message for the assistant.
Expected<std::shared_ptr<mcpTransport>, std::string> startStdio(
    const MCPServer& server, const std::vector<std::string>& loginEnv, const EnvMap& loginMap,
    const std::string& folder, AnswerServer answer);

// Progress notifications read from any stdio server in this process (they
// are dropped), so that a test can tell a server is working on a request.
uint64_t stdioProgressSeen();

class stdioTransport : public mcpTransport {
 public:
  // Use startStdio.
  stdioTransport(std::string name, AnswerServer answer);
  ~stdioTransport() override;
  stdioTransport(const stdioTransport&) = delete;
  stdioTransport& operator=(const stdioTransport&) = delete;

  // Starts the process; the options' output callbacks are replaced. On
  // failure the OS error text.
  Expected<void, std::string> start(ProcessOptions options);
  pid_t pid() const;

  bool Alive() override;
  Expected<rpcResponse, TransportError> Call(const ContextPtr& ctx, std::string_view method,
                                             std::string_view params) override;
  void Close() override;
  Expected<void, TransportError> Notify(const ContextPtr& ctx, std::string_view method,
                                        std::string_view params) override;
  std::string Stderr() override { return stderr_.Text(); }

 private:
  struct slot {
    std::optional<rpcResponse> answer;
    std::optional<std::string> failure;  // the answer came but cannot be read
  };

  void onStdout(std::string_view chunk);
  void handle(std::string_view line);
  // Hands the waiting request of rawID its answer, or why it has none.
  void deliver(std::string_view rawID, std::optional<rpcResponse> answer,
               std::optional<std::string> failure);
  void readUntilEnd();
  // One line to the server; a write cut short by ctx leaves a broken line,
  // so the server is then stopped.
  Expected<void, std::string> writeLine(const ContextPtr& ctx, std::string text);
  TransportError exited();
  // The failure of a write: Cancelled when ctx ended, the exit when the
  // server turns out to have ended, else the write's error.
  TransportError writeFailed(const ContextPtr& ctx, const std::string& error);
  void killNow();

  const std::string name_;
  const AnswerServer answer_;
  const ContextPtr life_ = withCancel(background());    // ends the reader's wait
  const ContextPtr writes_ = withCancel(background());  // ends writes on Close
  HeadTailBuffer stderr_{0, kStderrTail};

  std::optional<Process> proc_;  // set once by start, then only read
  Signal ready_;                 // fired once proc_ is set
  std::thread reader_;

  FIFOLock writeMu_;  // one line at a time; waiters may leave with their context

  Mutex mu_;  // and the answers of the pending slots
  CondVar cv_;
  std::map<int64_t, std::shared_ptr<slot>> pending_ GUARDED_BY(mu_);
  int64_t next_ GUARDED_BY(mu_) = 0;
  bool ended_ GUARDED_BY(mu_) = false;
  std::string exit_ GUARDED_BY(mu_);
  Signal done_;

  // Touched only by the drain thread, then by the reader once draining ended.
  std::string line_;
  bool overlong_ = false;  // a line passed kMaxLineBytes; the rest is dropped

  Mutex procMu_;  // orders killPending_ against start
  bool started_ GUARDED_BY(procMu_) = false;
  bool killPending_ GUARDED_BY(procMu_) = false;

  std::once_flag closeOnce_;
};

}  // namespace lumivar

#pragma once
// The user's shell and the environment that its login start-up files set up,
// shared by every child process started for the assistant (shell commands,
// hooks, git, MCP servers).
//
// The free functions read the process environment and the file system; safe
// from any thread (they read SHELL and HOME, which the helper does not
// change). captureShellEnvironment blocks for at most two tries of `limit`
// each: a try that runs past its limit is killed with its whole process
// group, and output kept open by something the start-up files started is not
// waited for.
//
// LoginEnvironment caches the completed environment for five minutes. It is
// thread-safe; a capture runs on a thread of its own, so a caller whose
// context ends leaves at once (Cancelled) while the capture goes on for the
// others. The destructor stops a capture in progress and joins its thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace lumivar {

inline constexpr Duration kCaptureLimit = std::chrono::seconds(10);
inline constexpr Duration kEnvironmentTTL = std::chrono::seconds(300);

// SHELL when it is an absolute path to an existing zsh or bash, else the
// first existing of /bin/zsh, /bin/bash, /bin/sh.
std::string ShellPath();

// The environment a login shell of the user produces (NAME=value entries,
// without _, PWD, OLDPWD and SHLVL), or the helper's own when both tries fail.
// The shell starts with the helper's environment less its own variables.
// ctx ending stops a try like its limit does.
std::vector<std::string> captureShellEnvironment(const ContextPtr& ctx,
                                                 Duration limit = kCaptureLimit);

// Names of the helper's own settings (LUMIVAR_DATA_DIR, the test mode's
// variables, ...), which no child started for the assistant inherits.
inline constexpr std::string_view kHelperVariablePrefix = "LUMIVAR_";

// Removes the entries whose name starts with kHelperVariablePrefix.
void dropHelperVariables(std::vector<std::string>& env);

// Drops the helper's own variables, applies the forced and default variables
// (LUMIVAR_HELPER=1 among them) and extends PATH with the usual system
// folders that exist; home is the user's home folder.
void completeEnvironment(std::vector<std::string>& env, const std::string& home);

// The helper's own environment, unfiltered.
std::vector<std::string> ownEnvironment();

// The home folder when it is an existing directory, else "/".

class LoginEnvironment {
 public:
  // NAME=value entries; shared, never changed once made.
  using Env = std::shared_ptr<const std::vector<std::string>>;

  // captureLimit bounds each capture try; ttl is how long a capture is reused.
  explicit LoginEnvironment(Duration captureLimit = kCaptureLimit, Duration ttl = kEnvironmentTTL);
  ~LoginEnvironment();
  LoginEnvironment(const LoginEnvironment&) = delete;
  LoginEnvironment& operator=(const LoginEnvironment&) = delete;

  // The login environment with the helper's additions (completeEnvironment):
  // the cached one while it is fresh, else the result of the capture in
  // progress or of a new one (one capture serves every caller waiting for
  // it). Raises Cancelled when ctx ends first; the capture still completes
  // and fills the cache.
  Env get(const ContextPtr& ctx);

  // Ends a capture in progress with the shell and whatever its start-up
  // files started, and waits for it; later captures fail at once and give
  // the helper's own environment. For shutdown, whose process exit would
  // otherwise leave them running.
  void Stop();

  // Callers of get waiting for a capture, so that a test can tell one is
  // waiting without guessing how long that takes.
  int waiting() const;

 private:
  void capture();

  const Duration limit_;
  const Duration ttl_;
  const ContextPtr life_;  // ends a capture in progress on destruction

  mutable Mutex mu_;
  CondVar cv_;
  Env env_ GUARDED_BY(mu_);
  Clock::time_point taken_ GUARDED_BY(mu_) = {};
  bool capturing_ GUARDED_BY(mu_) = false;
  uint64_t started_ GUARDED_BY(mu_) = 0;   // captures started
  uint64_t finished_ GUARDED_BY(mu_) = 0;  // captures finished
  int waiting_ GUARDED_BY(mu_) = 0;        // callers inside get's wait
  // the latest capture; joined before the next starts
  std::thread worker_ GUARDED_BY(mu_);
};

}  // namespace lumivar

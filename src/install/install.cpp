/*
 * Puts the helper into the user's Applications folder and registers its launch agent. Install
 * stops a helper that runs already, copies the running bundle to a staging folder, renames that
 * into place and then writes the agent's file. The Installation value carries the paths through
 * each step, and nothing is kept between calls. If the copy or the rename fails, the agent gets
 * the executable that runs now.
 */
#include "install/install.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/fs_util.h"
#include "base/log.h"
#include "base/path_text.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/text.h"
#include "install/bundle.h"
#include "install/launch_agent.h"
#include "install/system_tools.h"
#include "platform/locations.h"

namespace lumivar {

namespace {

namespace fs = std::filesystem;

// 30 checks with gaps of 100 ms give the 3 s between SIGTERM and SIGKILL.
constexpr int kStopChecks = 30;
constexpr auto kStopCheckGap = std::chrono::milliseconds(100);

// Equal when cleaned and compared by case folding: each a path prefix of the
// other is the same path.
bool samePath(const std::string& a, const std::string& b) {
  const std::string x = cleanPath(a), y = cleanPath(b);
  return hasPathPrefix(x, y, true) && hasPathPrefix(y, x, true);
}

// EPERM means that the process exists but belongs to another user, so it counts as alive.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The decimal pid of the lock file's text, trimmed; nullopt for anything else.
std::optional<pid_t> lockedPid(std::string_view text) {
  text = trimAsciiSpace(text);
  // Nine digits reach 999999999 at most, which fits a 32-bit pid_t, so the sum below cannot
  // overflow.
  if (text.empty() || text.size() > 9) return std::nullopt;
  pid_t pid = 0;
  for (const char c : text) {
    if (!isAsciiDigit(c)) return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// The result is the failure's text; nullopt means that the tool succeeded.
std::optional<std::string> runTool(const ContextPtr& ctx, std::string_view tool,
                                   std::vector<std::string> args, Duration limit) {
  const RunOutput run = runWithTimeout(
      ctx, ProcessOptions{.path = platformPath(tool), .args = std::move(args)}, limit);
  return run.failure();
}

}  // namespace

Installation currentInstallation(const std::string& dataDirectory) {
  return Installation{.home = homeDirectory(),
                      .dataDirectory = dataDirectory,
                      .executable = selfExecutable(),
                      .uid = ::getuid()};
}

std::string installedBundle(const Installation& at) {
  return joinPath(joinPath(at.home, "Applications"), "Lumivar Helper.app");
}

std::string installedExecutable(const Installation& at) {
  return joinPath(installedBundle(at), "Contents/MacOS/lumivar-helper");
}

bool runningInstalled(const Installation& at) {
  const std::string bundle = bundleOfExecutable(at.executable);
  return !bundle.empty() && samePath(bundle, installedBundle(at));
}

void stopInstalledHelper(const ContextPtr& ctx, const Installation& at) {
  // Not loaded is the usual case.
  (void)launchctl(ctx, {"bootout", agentTarget(at.uid)});
  auto text = readFile(joinPath(at.dataDirectory, "helper.lock"), 64, FileKind::regularOnly);
  if (!text.ok()) return;
  const std::optional<pid_t> pid = lockedPid(*text);
  // Zero and negative ids name groups, not a helper.
  if (!pid || *pid <= 0 || *pid == ::getpid() || !alive(*pid)) return;
  const std::string command = commandOutput(ctx, kPsLimit, platformPath(kPsPath),
                                            {"-p", std::to_string(*pid), "-o", "comm="});
  // A stale lock file whose id now belongs to another program.
  if (command.find("lumivar-helper") == std::string::npos) return;
  logf("stopping the running helper (pid %d)", *pid);
  ::kill(*pid, SIGTERM);
  // Once ctx has ended the sleeps return early, so the loop runs through quickly and SIGKILL can
  // follow almost at once.
  for (int i = 0; i < kStopChecks && alive(*pid); ++i) sleepCtx(ctx, kStopCheckGap);
  if (alive(*pid)) ::kill(*pid, SIGKILL);
}

std::string Install(const ContextPtr& ctx, const Installation& at) {
  stopInstalledHelper(ctx, at);
  const std::string bundle = bundleOfExecutable(at.executable);
  std::string executable = at.executable;
  if (bundle.empty()) {
    // Outside a bundle there is nothing to copy, and the agent is given the running executable
    // itself.
    if (executable.empty()) return "";
  } else if (samePath(bundle, installedBundle(at))) {
    // samePath ignores letter case, so the path is built anew to give the agent one fixed
    // spelling.
    executable = installedExecutable(at);
  } else {
    const std::string target = installedBundle(at);
    // Staging lies beside the target, in the same folder, so the swap is a plain rename, and a
    // copy that breaks off leaves the target untouched.
    const std::string staging = target + ".installing";
    std::error_code ec;
    // A failure here shows in the copy.
    (void)mkdirAll(parentDir(target), 0755);
    // ditto merges into a folder that exists, so leftovers of an interrupted run would end up in
    // the new bundle.
    fs::remove_all(staging, ec);
    std::optional<std::string> copyFailed =
        runTool(ctx, kDittoPath, {"--noqtn", bundle, staging}, kDittoLimit);
    if (copyFailed) {
      // Older ditto has no --noqtn.
      fs::remove_all(staging, ec);
      copyFailed = runTool(ctx, kDittoPath, {bundle, staging}, kDittoLimit);
    }
    if (copyFailed) {
      logf("install copy failed: %s", *copyFailed);
      fs::remove_all(staging, ec);
    } else {
      // rename cannot replace a folder that has contents, so the old bundle goes first, but only
      // after the copy is complete.
      fs::remove_all(target, ec);
      if (::rename(staging.c_str(), target.c_str()) != 0) {
        logf("install rename failed: %s", SysError("rename", staging, errno).text());
        fs::remove_all(staging, ec);
      } else {
        (void)runTool(ctx, kXattrPath, {"-dr", "com.apple.quarantine", target}, kXattrLimit);
        // The agent is pointed at the installed path only after the rename has succeeded.
        executable = installedExecutable(at);
      }
    }
  }
  if (auto written = writeAgentPlist(at.home, executable); !written.ok()) {
    logf("login item failed: %s", written.error().text());
    return "";
  }
  return executable;
}

}  // namespace lumivar

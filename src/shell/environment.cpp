#include "shell/environment.h"

#include <stdlib.h>
#include <unistd.h>

#include <array>

#include "base/environment.h"
#include "base/errors.h"
#include "base/fs_util.h"
#include "base/path_text.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/temp_file.h"
#include "shell/shell_script.h"

extern char** environ;

namespace lumivar {
namespace {

// Output of the capturing shell is ignored; only the file matters, so there is
// no reason to wait for whoever still holds the pipe.
constexpr Duration kCaptureOutputGrace = std::chrono::milliseconds(200);

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// What `env -0` writes; an environment is far smaller (the system limits a
// program's arguments and environment together to a few megabytes).
constexpr int64_t kMaxEnvironmentBytes = 16 << 20;

// The file's content, or "" when it cannot be read.
std::string readAll(const std::string& path) {
  Expected<std::string> bytes = readFile(path, kMaxEnvironmentBytes);
  return bytes.ok() ? std::move(bytes).value() : std::string();
}

// A last piece without a closing NUL is still taken whole. Dropped names are matched with their
// '=', so PWD=/x goes but PWDX=1 stays.
std::vector<std::string> splitEnv(std::string_view content) {
  static constexpr std::array<std::string_view, 4> kDropped = {"_=", "PWD=", "OLDPWD=", "SHLVL="};
  std::vector<std::string> out;
  while (!content.empty()) {
    const size_t nul = content.find('\0');
    const std::string_view piece = content.substr(0, nul);
    content = nul == std::string_view::npos ? std::string_view() : content.substr(nul + 1);
    if (piece.find('=') == std::string_view::npos) continue;
    bool drop = false;
    for (auto d : kDropped) drop = drop || startsWith(piece, d);
    if (!drop) out.emplace_back(piece);
  }
  return out;
}

// Compares whole elements: looking for /bin in /usr/bin:/bin rejects the first element, drops nine
// characters and matches the second.
bool hasElement(std::string_view path, std::string_view dir) {
  while (true) {
    const size_t colon = path.find(':');
    if (path.substr(0, colon) == dir) return true;
    if (colon == std::string_view::npos) return false;
    path.remove_prefix(colon + 1);
  }
}

}  // namespace

std::string ShellPath() {
  if (const char* sh = ::getenv("SHELL"); sh && *sh == '/') {
    const std::string s = sh;
    const std::string base = s.substr(s.rfind('/') + 1);
    if ((base == "zsh" || base == "bash") && isRegularFile(s)) return s;
  }
  for (const char* candidate : {"/bin/zsh", "/bin/bash", "/bin/sh"}) {
    if (isRegularFile(candidate)) return candidate;
  }
  return "/bin/sh";
}

std::vector<std::string> ownEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

void dropHelperVariables(std::vector<std::string>& env) {
  std::erase_if(env, [](const std::string& e) { return startsWith(e, kHelperVariablePrefix); });
}

std::vector<std::string> captureShellEnvironment(const ContextPtr& ctx, Duration limit) {
  const std::string shell = ShellPath();
  const std::vector<std::vector<std::string>> tries = {{"-l", "-i"}, {"-l"}};
  for (const auto& flags : tries) {
    Expected<TempFile> made = TempFile::create(tempFolder(), "lumivar-env-", "");
    if (!made.ok()) break;
    const TempFile guard = std::move(*made);
    const std::string& file = guard.path();

    ProcessOptions options;
    options.path = shell;
    options.args = flags;
    options.args.push_back("-c");
    options.args.push_back("env -0 >| " + shellQuote(file));
    // The start-up files, and whatever they leave running, are the user's:
    // they get no more of the helper's settings than the commands do.
    std::vector<std::string> own = ownEnvironment();
    dropHelperVariables(own);
    options.env = std::move(own);
    options.dir = homeOrRoot();
    options.outputGrace = kCaptureOutputGrace;
    // An interactive shell puts what the start-up files start in the
    // background into groups of its own: a time-out, or the helper stopping,
    // ends all of it (ProcessOptions::ownSession).
    options.ownSession = true;
    const RunOutput r = runWithTimeout(ctx, std::move(options), limit);
    const std::string content = readAll(file);
    if (!r.ok() || content.empty()) continue;
    std::vector<std::string> env = splitEnv(content);
    if (!env.empty()) return env;
  }
  return ownEnvironment();
}

void completeEnvironment(std::vector<std::string>& env, const std::string& home) {
  // The helper's own settings (data folder, test mode) steer only the helper;
  // the single variable of that name that children see is the marker below.
  Environment e(std::move(env));
  e.removeNamesStartingWith(kHelperVariablePrefix);
  e.set("LUMIVAR_HELPER", "1");
  e.set("PAGER", "cat");
  e.set("GIT_PAGER", "cat");
  e.setDefault("TERM", "dumb");
  e.setDefault("LANG", "en_US.UTF-8");
  e.setDefault("HOME", home);

  std::string path = e.get("PATH").value_or("");
  for (const char* dir : {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/bin",
                          "/bin", "/usr/sbin", "/sbin"}) {
    if (hasElement(path, dir) || !isFolder(dir)) continue;
    path += path.empty() ? std::string(dir) : ":" + std::string(dir);
  }
  e.set("PATH", path);
  env = std::move(e).release();
}

LoginEnvironment::LoginEnvironment(Duration captureLimit, Duration ttl)
    : limit_(captureLimit), ttl_(ttl), life_(withCancel(background())) {}

LoginEnvironment::~LoginEnvironment() { Stop(); }

void LoginEnvironment::Stop() {
  life_->cancel();
  std::thread last;
  {
    MutexLock g(mu_);
    last = std::move(worker_);
  }
  if (last.joinable()) last.join();
}

LoginEnvironment::Env LoginEnvironment::get(const ContextPtr& ctx) {
  MutexLock lk(mu_);
  if (env_ && Clock::now() - taken_ < ttl_) return env_;
  if (!capturing_) {
    capturing_ = true;
    ++started_;
    // The previous capture has finished (capturing_ was false), so this join
    // only waits for its thread to return.
    if (worker_.joinable()) worker_.join();
    worker_ = std::thread([this] { capture(); });
  }
  const uint64_t wanted = started_;
  // Seen by others only while the lock is let go, that is while it waits.
  ++waiting_;
  const bool done = waitCtx(ctx, mu_, cv_, [&]() REQUIRES(mu_) { return finished_ >= wanted; });
  --waiting_;
  if (!done) throw Cancelled();
  return env_;
}

int LoginEnvironment::waiting() const {
  MutexLock g(mu_);
  return waiting_;
}

void LoginEnvironment::capture() {
  std::vector<std::string> env = captureShellEnvironment(life_, limit_);
  completeEnvironment(env, homeOrRoot());
  auto fresh = std::make_shared<const std::vector<std::string>>(std::move(env));
  MutexLock g(mu_);
  env_ = std::move(fresh);
  taken_ = Clock::now();
  capturing_ = false;
  ++finished_;
  cv_.notifyAll();
}

}  // namespace lumivar

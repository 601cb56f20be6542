#include "app/startup.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/build_info.h"
#include "base/context.h"
#include "base/fs_util.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sys_error.h"
#include "base/text.h"
#include "install/install.h"

namespace lumivar {

CommandLine parseCommandLine(std::vector<std::string> args, const std::string& flavour) {
  std::erase_if(args, [](const std::string& a) { return a.size() >= 5 && a.starts_with("-psn_"); });
  CommandLine cl;
  if (flavour == "uninstall") {
    cl.mode = Mode::uninstall;
    return cl;
  }
  if (args.empty()) {
    cl.mode = Mode::normal;
  } else if (args.size() == 1 && (args[0] == "--reconnect" || args[0] == "--student-reconnect")) {
    cl.mode = Mode::reconnect;
  } else if (args.size() == 1 && args[0] == "--uninstall") {
    cl.mode = Mode::uninstall;
  } else if (args[0] == "--pair-local" && args.size() <= 2) {
    cl.mode = Mode::localTest;
    cl.portText = args.size() == 2 ? args[1] : "18618";
  } else if (args.size() == 1 && args[0] == "--version") {
    cl.mode = Mode::version;
  } else if (args.size() == 1 && args[0] == "--self-test") {
    cl.mode = Mode::selfTest;
  }
  return cl;
}

std::string DataDirectory() {
  if (const char* dir = std::getenv("LUMIVAR_DATA_DIR"); dir && *dir) return dir;
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    home = "/";
  }
  if (!home.ends_with('/')) home += '/';
  return home + "Library/Application Support/Lumivar";
}

std::string prepareDataDirectory() {
  std::string dir = DataDirectory();
  // Missing parents are private too, whatever the umask.
  (void)mkdirAll(dir, 0700);
  ::chmod(dir.c_str(), 0700);
  startLog(dir);
  return dir;
}

Expected<std::unique_ptr<LockFile>, LockRefusal> acquireLock(const std::string& path,
                                                             std::chrono::milliseconds wait,
                                                             const ContextPtr& ctx) {
  const auto unusable = [](std::string reason) {
    return LockRefusal{LockRefusal::unusable, std::move(reason)};
  };
  // The lock may live in a shared folder (TMPDIR): a link planted there must
  // not make us truncate and write the file it points to, and a FIFO or
  // device there must not hold us.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    const int err = errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return unusable("it is a symbolic link");
    }
    if (err == EISDIR) return unusable("it is not a regular file");
    return unusable(errnoText(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unusable(errnoText(errno));
  if (!S_ISREG(st.st_mode)) return unusable("it is not a regular file");
  auto until = Clock::now() + wait;
  bool said = false;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return unusable(errnoText(errno));
    if (Clock::now() >= until) return LockRefusal{};
    // Once, so that a start-up held up by another helper shows in the log.
    if (!said) {
      logf("waiting for the lock another helper holds");
      said = true;
    }
    if (!sleepCtx(ctx, std::chrono::milliseconds(200))) return LockRefusal{};
  }
  std::string pid = std::to_string(::getpid());
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0) {
    // The lock itself holds; only the recorded pid is missing.
  }
  return std::make_unique<LockFile>(std::move(fd));
}

std::optional<long> leadingInteger(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long value = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    if (value > 100000000) return std::nullopt;  // far beyond any port; avoids overflow
    value = value * 10 + (text[i] - '0');
  }
  if (digits == 0) return std::nullopt;
  return negative ? -value : value;
}

int selfTest() {
  json::Object report;
  report["version"] = Version;
  report["protocol"] = ProtocolVersion;
  report["arch"] = BuildArch;
  report["data_directory"] = DataDirectory();
  report["installed"] = runningInstalled(currentInstallation(DataDirectory()));
  std::string text = json::marshalIndent(json::Value(std::move(report)), "  ") + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace lumivar

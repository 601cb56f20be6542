/*
 * Works out the bundle around the running executable from argv[0] and can open a second copy of
 * it. rememberStartPath has to come first, since it fills the one string that the other steps
 * start from. While that string is empty, the executable and bundle come out as "" and
 * relaunchSelf does nothing.
 */
#include "install/bundle.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>

#include "base/log.h"
#include "base/process.h"
#include "platform/locations.h"

namespace lumivar {

namespace {

std::string& startPath() {
  static std::string path;
  return path;
}

constexpr auto kOpenLimit = std::chrono::seconds(30);

}  // namespace

void rememberStartPath(const char* argv0) {
  if (!argv0 || !*argv0) return;
  std::string path = argv0;
  if (path.front() != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return;
    path = std::string(cwd) + "/" + path;
  }
  startPath() = path;
}

std::string selfExecutable() {
  const std::string& path = startPath();
  if (path.empty()) return "";
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved)) return resolved;
  return path;
}

// Looks at the text alone, from the right: "/a/X.app/Contents/MacOS/exe" loses "/exe", "/MacOS"
// and "/Contents" in turn, and "/a/X.app" is left.
std::string bundleOfExecutable(const std::string& executable) {
  const size_t exeSlash = executable.rfind('/');
  if (exeSlash == std::string::npos || exeSlash == 0) return "";
  const std::string macos = executable.substr(0, exeSlash);
  const size_t macSlash = macos.rfind('/');
  if (macSlash == std::string::npos || macos.substr(macSlash + 1) != "MacOS") return "";
  const std::string contents = macos.substr(0, macSlash);
  const size_t contentsSlash = contents.rfind('/');
  if (contentsSlash == std::string::npos || contents.substr(contentsSlash + 1) != "Contents") {
    return "";
  }
  const std::string bundle = contents.substr(0, contentsSlash);
  if (!bundle.ends_with(".app")) return "";
  return bundle;
}

std::string selfBundle() { return bundleOfExecutable(selfExecutable()); }

void relaunchSelf() {
  const std::string bundle = selfBundle();
  if (bundle.empty()) return;
  // Without -n, open would bring the copy that still runs to the front instead of starting
  // another.
  auto started = startUnwaited(
      ProcessOptions{.path = systemTool("open"), .args = {"-n", bundle, "--args", "--reconnect"}},
      kOpenLimit);
  if (!started.ok()) logf("cannot start a new copy of the helper: %s", started.error().text);
}

}  // namespace lumivar

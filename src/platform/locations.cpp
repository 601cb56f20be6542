#include "platform/locations.h"

#include <array>
#include <stdexcept>
#include <utility>

#include "base/mutex.h"
#include "build_sim.h"

namespace lumivar {
namespace {

// The tools the shared code runs; installation and the dialogs keep their
// own paths beside their code.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTools{{
    {"sips", "/usr/bin/sips"},
    {"screencapture", "/usr/sbin/screencapture"},
    {"open", "/usr/bin/open"},
    {"sw_vers", "/usr/bin/sw_vers"},
    {"sysctl", "/usr/sbin/sysctl"},
    {"scutil", "/usr/sbin/scutil"},
    {"system_profiler", "/usr/sbin/system_profiler"},
    {"df", "/bin/df"},
    {"xcode-select", "/usr/bin/xcode-select"},
    {"git", "/usr/bin/git"},
}};

constexpr std::array<std::string_view, 4> kFrameworks{"CoreGraphics", "CoreFoundation",
                                                      "ApplicationServices", "AppKit"};

// The sim flavour's root is its simulated Mac; every other build's is "/".
#if LUMIVAR_SIM
constexpr std::string_view kBuiltInRoot = LUMIVAR_SIM_ROOT;
#else
constexpr std::string_view kBuiltInRoot = "";
#endif

// Never destroyed: the menu bar ends the process with exit() (AppKit's
// terminate: does too) while tasks such as a notification may still be
// starting a tool, after the static destructors have run.
struct Root {
  Mutex mu;
  std::string dir GUARDED_BY(mu) = std::string(kBuiltInRoot);  // "" means "/"
};
Root& root() {
  static Root* const r = new Root;
  return *r;
}

std::string underRoot(std::string_view absolute) {
  Root& r = root();
  MutexLock g(r.mu);
  return r.dir + std::string(absolute);
}

}  // namespace

// The returned view points at a string literal in the table, so it stays valid for the life of the
// process.
std::string_view systemToolPath(std::string_view name) {
  for (const auto& [tool, path] : kTools) {
    if (tool == name) return path;
  }
  throw std::invalid_argument("unknown system tool: " + std::string(name));
}

std::string systemTool(std::string_view name) { return underRoot(systemToolPath(name)); }

std::string platformPath(std::string_view absolute) { return underRoot(absolute); }

std::string frameworkPath(std::string_view name) {
  for (const auto fw : kFrameworks) {
    if (fw == name) {
      std::string path = "/System/Library/Frameworks/";
      path.append(fw).append(".framework/").append(fw);
      return underRoot(path);
    }
  }
  throw std::invalid_argument("unknown framework: " + std::string(name));
}

std::string platformRoot() {
  Root& r = root();
  MutexLock g(r.mu);
  return r.dir.empty() ? "/" : r.dir;
}

void setPlatformRootForTesting(std::string root) {
  while (!root.empty() && root.back() == '/') root.pop_back();
  if (root.empty()) root = kBuiltInRoot;
  if (!root.empty() && root.front() != '/') {
    throw std::invalid_argument("platform root must be absolute: " + root);
  }
  Root& r = lumivar::root();
  MutexLock g(r.mu);
  r.dir = std::move(root);
}

}  // namespace lumivar

#pragma once
// Facts about this Mac that several tools need: the system's name and
// version, where a program lies on a PATH, and whether Apple's command-line
// developer tools are installed.
//
// osName runs sw_vers three times, each with its own 5 s deadline, and waits
// with ctx; a run that fails, times out or is cut short by ctx gives empty
// text. findOnPath only looks at the file system. Both are safe from any
// thread.
//
// DeveloperToolsCheck is thread-safe: callers queue (in order, abandonably
// with their context) while one runs xcode-select for at most 5 s, and one
// answer serves everybody for the next ten minutes. An answer cut short by the
// caller's context is not kept.

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/fifo_lock.h"

namespace lumivar {

// The deadline of each run of a system tool; tests shorten the one they make
// hang.
struct FactLimits {
  Duration swVers = std::chrono::seconds(5);
  Duration scutil = std::chrono::seconds(5);
  Duration sysctl = std::chrono::seconds(5);
  Duration df = std::chrono::seconds(10);
  Duration profiler = std::chrono::seconds(25);
  Duration xcodeSelect = std::chrono::seconds(5);
};

// "macOS 14.5 (23F79)": product name, version and build; "()" when sw_vers
// cannot run.
std::string osName(const ContextPtr& ctx, Duration limit = FactLimits{}.swVers);

// The first folder of the environment's PATH (NAME=value entries; the last
// PATH entry counts) holding name as a non-folder with an execute bit, links
// followed, joined with name; "" when none does or there is no PATH.
std::string findOnPath(const std::vector<std::string>& env, std::string_view name);

// The programs mac_env looks for on the login shell's PATH, in report order.
inline constexpr std::array<std::string_view, 31> developerTools{
    "git",    "node", "npm",   "npx",  "pnpm",   "yarn",       "bun",   "python3",
    "python", "pip3", "pip",   "code", "cursor", "xcodebuild", "swift", "clang",
    "gcc",    "make", "cmake", "java", "javac",  "dotnet",     "go",    "cargo",
    "rustc",  "php",  "ruby",  "brew", "conda",  "pod",        "docker"};

inline constexpr Duration kDeveloperToolsTTL = std::chrono::minutes(10);

class DeveloperToolsCheck {
 public:
  using Now = std::function<Clock::time_point()>;
  explicit DeveloperToolsCheck(Duration ttl = kDeveloperToolsTTL, Now now = Clock::now,
                               Duration limit = FactLimits{}.xcodeSelect);
  DeveloperToolsCheck(const DeveloperToolsCheck&) = delete;
  DeveloperToolsCheck& operator=(const DeveloperToolsCheck&) = delete;

  // Whether "xcode-select -p" succeeds, from the cache while it is fresh.
  // False without asking when ctx ends while waiting for another caller.
  bool installed(const ContextPtr& ctx);

 private:
  const Duration ttl_;
  const Now now_;
  const Duration limit_;
  FIFOLock lock_;  // held while checking; guards the fields below
  bool answered_ = false;
  bool answer_ = false;
  Clock::time_point taken_{};
};

// The process-wide check that the tools share.
bool developerToolsInstalled(const ContextPtr& ctx);

}  // namespace lumivar

#include "platform/locations.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "build_sim.h"

namespace lumivar {
namespace {

// The sim flavour is built with its simulated Mac as the root.
const char* const kBuiltInRoot = LUMIVAR_SIM ? LUMIVAR_SIM_ROOT : "/";

struct RootGuard {
  ~RootGuard() { setPlatformRootForTesting("/"); }
};

TEST(Locations, ProductPathsAreTheMacOSPaths) {
  const struct {
    const char* name;
    const char* path;
  } cases[] = {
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
  };
  EXPECT_EQ(platformRoot(), kBuiltInRoot);
  const std::string prefix = LUMIVAR_SIM ? LUMIVAR_SIM_ROOT : "";
  for (const auto& c : cases) {
    EXPECT_EQ(systemToolPath(c.name), c.path) << c.name;
    EXPECT_EQ(systemTool(c.name), prefix + c.path) << c.name;
  }
  EXPECT_EQ(frameworkPath("AppKit"), prefix + "/System/Library/Frameworks/AppKit.framework/AppKit");
}

TEST(Locations, TestRootPrefixesToolsAndFrameworks) {
  RootGuard guard;
  setPlatformRootForTesting("/tmp/fake-root/");
  EXPECT_EQ(platformRoot(), "/tmp/fake-root");
  EXPECT_EQ(systemTool("sips"), "/tmp/fake-root/usr/bin/sips");
  EXPECT_EQ(systemToolPath("sips"), "/usr/bin/sips");
  EXPECT_EQ(platformPath("/bin/launchctl"), "/tmp/fake-root/bin/launchctl");
  EXPECT_EQ(frameworkPath("CoreGraphics"),
            "/tmp/fake-root/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics");
  setPlatformRootForTesting("/");
  EXPECT_EQ(platformRoot(), kBuiltInRoot) << "\"/\" restores the build's own root";
}

TEST(Locations, RejectsUnknownNamesAndRelativeRoots) {
  EXPECT_THROW(systemTool("bash"), std::invalid_argument);
  EXPECT_THROW(frameworkPath("Foundation"), std::invalid_argument);
  EXPECT_THROW(setPlatformRootForTesting("relative/root"), std::invalid_argument);
  EXPECT_EQ(platformRoot(), kBuiltInRoot);
}

}  // namespace
}  // namespace lumivar

#include "platform/locations.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace lumivar {
namespace {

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
      {"osascript", "/usr/bin/osascript"},
      {"open", "/usr/bin/open"},
      {"launchctl", "/bin/launchctl"},
      {"ditto", "/usr/bin/ditto"},
      {"xattr", "/usr/bin/xattr"},
      {"tccutil", "/usr/bin/tccutil"},
      {"ps", "/bin/ps"},
      {"sw_vers", "/usr/bin/sw_vers"},
      {"sysctl", "/usr/sbin/sysctl"},
      {"scutil", "/usr/sbin/scutil"},
      {"system_profiler", "/usr/sbin/system_profiler"},
      {"df", "/bin/df"},
      {"xcode-select", "/usr/bin/xcode-select"},
      {"git", "/usr/bin/git"},
  };
  EXPECT_EQ(platformRoot(), "/");
  for (const auto& c : cases) {
    EXPECT_EQ(systemToolPath(c.name), c.path) << c.name;
    EXPECT_EQ(systemTool(c.name), c.path) << c.name;
  }
  EXPECT_EQ(frameworkPath("AppKit"), "/System/Library/Frameworks/AppKit.framework/AppKit");
}

TEST(Locations, TestRootPrefixesToolsAndFrameworks) {
  RootGuard guard;
  setPlatformRootForTesting("/tmp/fake-root/");
  EXPECT_EQ(platformRoot(), "/tmp/fake-root");
  EXPECT_EQ(systemTool("sips"), "/tmp/fake-root/usr/bin/sips");
  EXPECT_EQ(systemToolPath("sips"), "/usr/bin/sips");
  EXPECT_EQ(frameworkPath("CoreGraphics"),
            "/tmp/fake-root/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics");
  setPlatformRootForTesting("/");
  EXPECT_EQ(systemTool("df"), "/bin/df");
}

TEST(Locations, RejectsUnknownNamesAndRelativeRoots) {
  EXPECT_THROW(systemTool("bash"), std::invalid_argument);
  EXPECT_THROW(frameworkPath("Foundation"), std::invalid_argument);
  EXPECT_THROW(setPlatformRootForTesting("relative/root"), std::invalid_argument);
  EXPECT_EQ(platformRoot(), "/");
}

}  // namespace
}  // namespace lumivar

#include "platform/locations.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/scope_exit.h"
#include "build_sim.h"
#include "fakes/fake_platform_root.h"

namespace lumivar {
namespace {

// The sim flavour is built with its simulated Mac as the root.
const char* const kBuiltInRoot = LUMIVAR_SIM ? LUMIVAR_SIM_ROOT : "/";

// Every tool and framework the code opens is found under the root, where the
// simulated Mac keeps a stand-in at the macOS path; a wrong path in the table
// finds nothing there. git has no stand-in: the tests run the real one.
TEST(Locations, ToolsAndFrameworksResolveToTheSimulatedMacsStandIns) {
  testutil::FakePlatformRoot fake;
  const std::string root = platformRoot();
  EXPECT_TRUE(std::filesystem::equivalent(root, fake.path())) << root;
  for (const char* name : {"sips", "screencapture", "open", "sw_vers", "sysctl", "scutil",
                           "system_profiler", "df", "xcode-select"}) {
    const std::string path = systemTool(name);
    EXPECT_EQ(path, root + std::string(systemToolPath(name))) << name;
    EXPECT_TRUE(path.ends_with(std::string("/") + name)) << path;
    EXPECT_EQ(::access(path.c_str(), X_OK), 0) << path;
  }
  for (const char* name : {"CoreGraphics", "CoreFoundation", "ApplicationServices", "AppKit"}) {
    const std::string path = frameworkPath(name);
    EXPECT_TRUE(path.starts_with(root + "/")) << path;
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
  }
  EXPECT_TRUE(systemTool("git").starts_with(root + "/"));
}

// The product's own root adds nothing to the macOS paths; the sim flavour's
// is its simulated Mac, where the stand-ins are.
TEST(Locations, TheBuiltInRootIsTheMacOrTheSimulatedMac) {
  EXPECT_EQ(platformRoot(), kBuiltInRoot);
  for (const char* name : {"sips", "sw_vers", "df"}) {
    if (LUMIVAR_SIM) {
      EXPECT_EQ(::access(systemTool(name).c_str(), X_OK), 0) << systemTool(name);
    } else {
      EXPECT_EQ(systemTool(name), systemToolPath(name));
    }
  }
}

TEST(Locations, TestRootPrefixesToolsAndFrameworks) {
  ScopeExit rootBack([] { setPlatformRootForTesting("/"); });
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

// Both names exist on macOS but are not in the tables, which is enough to be refused.
TEST(Locations, RejectsUnknownNamesAndRelativeRoots) {
  EXPECT_THROW(systemTool("bash"), std::invalid_argument);
  EXPECT_THROW(frameworkPath("Foundation"), std::invalid_argument);
  EXPECT_THROW(setPlatformRootForTesting("relative/root"), std::invalid_argument);
  // The refused relative root must have changed nothing.
  EXPECT_EQ(platformRoot(), kBuiltInRoot);
}

}  // namespace
}  // namespace lumivar

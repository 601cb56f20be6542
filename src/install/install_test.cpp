#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "fakes/fake_platform_root.h"
#include "install/bundle.h"
#include "install/launch_agent.h"
#include "install/system_tools.h"
#include "platform/locations.h"
#include "testing/env.h"

namespace lumivar {
namespace {

TEST(LaunchAgent, OnlyTheExactLabelNamesTheAgent) {
  const std::string label = AgentLabel;
  std::string upper = label;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(isAgentServiceName(label.c_str()));
  for (const std::string& other : {std::string(), label + ".2", label.substr(1), upper, label + " ",
                                   std::string("application.") + label}) {
    EXPECT_FALSE(isAgentServiceName(other.c_str())) << other;
  }
  EXPECT_FALSE(isAgentServiceName(nullptr));

  testutil::ScopedEnv service("XPC_SERVICE_NAME", label);
  EXPECT_TRUE(runByLaunchAgent());
  service.set(std::nullopt);
  EXPECT_FALSE(runByLaunchAgent());
}

// The paths are the ones the simulated Mac lays its stand-ins out at.
TEST(InstallTools, EachIsAProgramOfTheSimulatedMac) {
  testutil::FakePlatformRoot root;
  for (const std::string_view path :
       {kLaunchctlPath, kDittoPath, kXattrPath, kTccutilPath, kPsPath}) {
    EXPECT_EQ(::access(platformPath(path).c_str(), X_OK), 0) << path;
  }
}

TEST(Bundle, OnlyContentsMacOSInsideAnAppIsABundle) {
  const struct {
    const char* exe;
    const char* bundle;
  } cases[] = {
      {"/Applications/Lumivar Helper.app/Contents/MacOS/lumivar-helper",
       "/Applications/Lumivar Helper.app"},
      {"/Users/s/Downloads/X.app/Contents/MacOS/x", "/Users/s/Downloads/X.app"},
      {"/Users/s/bin/lumivar-helper", ""},
      {"/X.app/Contents/Resources/x", ""},
      {"/X.app/contents/MacOS/x", ""},
      {"/X.apps/Contents/MacOS/x", ""},
      {"/Contents/MacOS/x", ""},
      {"lumivar-helper", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bundleOfExecutable(c.exe), c.bundle) << c.exe;
}

}  // namespace
}  // namespace lumivar

#include "dialogs/osascript.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "fakes/fake_platform_root.h"
#include "platform/locations.h"

namespace lumivar {
namespace {

TEST(Osascript, IsAProgramOfTheSimulatedMac) {
  testutil::FakePlatformRoot root;
  EXPECT_EQ(::access(platformPath(kOsascriptPath).c_str(), X_OK), 0);
}

}  // namespace
}  // namespace lumivar

#include "base/build_info.h"

#include <gtest/gtest.h>

#include <string>

#include "build_sim.h"
#include "testing/env.h"

namespace lumivar {
namespace {

// Only the simulated-Mac flavour takes the normal start's origin from the
// environment; every other build keeps the built-in one whatever is set.
TEST(BuildInfo, NormalStartOriginComesFromTheEnvironmentOnlyInTheSimFlavour) {
  testutil::ScopedEnv origin("LUMIVAR_SIM_ORIGIN", "http://127.0.0.1:4242/");
  EXPECT_EQ(serviceOrigin(), LUMIVAR_SIM ? "http://127.0.0.1:4242/" : std::string(ServiceOrigin));
  origin.set(std::nullopt);
  EXPECT_EQ(serviceOrigin(), LUMIVAR_SIM ? "" : std::string(ServiceOrigin));
}

}  // namespace
}  // namespace lumivar

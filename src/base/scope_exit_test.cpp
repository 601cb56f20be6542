/*
 * One counter runs through four scopes, so each expectation also depends on the runs before it.
 */
#include "base/scope_exit.h"

#include <gtest/gtest.h>

#include <utility>

namespace lumivar {
namespace {

TEST(ScopeExitTest, RunsOnEveryWayOutUnlessReleased) {
  int runs = 0;
  {
    const ScopeExit count([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  try {
    const ScopeExit count([&] { ++runs; });
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(runs, 2);
  {
    ScopeExit count([&] { ++runs; });
    count.release();
  }
  EXPECT_EQ(runs, 2);
  {
    // Destroyed after moved, with armed_ already false, so runs goes from 2 to 3, not 4.
    ScopeExit first([&] { ++runs; });
    ScopeExit moved(std::move(first));  // runs once, from the new owner
  }
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace lumivar

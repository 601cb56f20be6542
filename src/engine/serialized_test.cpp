#include "engine/serialized.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/lock_util.h"

namespace lumivar {
namespace {

using testutil::eventually;
using testutil::isFree;

TEST(SerializedTest, SerializedRunsOneAtATimeAndReleasesOnEveryExit) {
  std::atomic<bool> firstRunning{false};
  std::atomic<bool> releaseFirst{false};
  auto first = serialized([&](const ContextPtr&) -> Result {
    firstRunning = true;
    eventually([&] { return releaseFirst.load(); });
    throw ToolError("boom", "x");
  });
  std::thread t([&] { EXPECT_THROW(first(background()), ToolError); });
  eventually([&] { return firstRunning.load(); });

  // A second run waits; cancelling it while it waits raises Cancelled
  // without running it.
  auto ctx = withCancel(background());
  bool ran = false;
  auto second = serialized([&](const ContextPtr&) -> Result {
    ran = true;
    return Result();
  });
  std::thread w([&] { EXPECT_THROW(second(ctx), Cancelled); });
  eventually([&] { return serialLock().waiting() == 1; });
  ctx->cancel();
  w.join();
  EXPECT_FALSE(ran);

  releaseFirst = true;
  t.join();
  // The first run raised; the lock was released all the same.
  EXPECT_NO_THROW(second(background()));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(isFree(serialLock()));
}

}  // namespace
}  // namespace lumivar

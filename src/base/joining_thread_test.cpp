#include "base/joining_thread.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace lumivar {
namespace {

// The values below are plain ints on purpose: reading one the thread wrote
// is a data race unless the join came first, which TSan reports.

TEST(JoiningThread, JoinsWhenItLeavesItsScope) {
  int written = 0;
  {
    JoiningThread t([&] { written = 1; });
    EXPECT_TRUE(t.joinable());
  }
  EXPECT_EQ(written, 1);

  std::vector<int> values(4);
  auto fill = [&] {
    std::vector<JoiningThread> threads;
    for (size_t i = 0; i < values.size(); ++i) {
      threads.emplace_back([&values, i] { values[i] = static_cast<int>(i) + 1; });
    }
    throw std::runtime_error("left early");
  };
  EXPECT_THROW(fill(), std::runtime_error);
  EXPECT_EQ(values, (std::vector<int>{1, 2, 3, 4}));
}

TEST(JoiningThread, MovingHandsTheThreadOverAndAssigningJoinsTheOldOne) {
  int first = 0;
  int second = 0;
  JoiningThread a([&] { first = 1; });
  JoiningThread b(std::move(a));
  EXPECT_FALSE(a.joinable());  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_TRUE(b.joinable());
  b = JoiningThread([&] { second = 2; });
  EXPECT_EQ(first, 1);
  b.join();
  EXPECT_FALSE(b.joinable());
  EXPECT_EQ(second, 2);
  b.join();  // a second join does nothing
  EXPECT_FALSE(JoiningThread().joinable());
}

}  // namespace
}  // namespace lumivar

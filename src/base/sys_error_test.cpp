/*
 * Pins the text that SysError builds from operation, path, errno and detail, including what is
 * left out when a part is empty, and then asks for two different texts from two threads at once.
 */
#include "base/sys_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace lumivar {
namespace {

TEST(SysError, Text) {
  EXPECT_EQ((SysError{"open", "/x/a.txt", EACCES}.text()), "open /x/a.txt: Permission denied");
  EXPECT_EQ((SysError{"pipe", "", EMFILE}.text()), "pipe: Too many open files");
  EXPECT_EQ((SysError{"", "/bin/zsh", ENOENT}.text()), "/bin/zsh: No such file or directory");
  EXPECT_EQ((SysError{"read", "/p", 0, "not a regular file"}.text()),
            "read /p: not a regular file");
  EXPECT_EQ((SysError{"", "", EPIPE}.text()), "Broken pipe");
  // A number the system has no text for must still give something to show.
  EXPECT_FALSE(errnoText(123456).empty());
}

// Two threads asking for different texts at once each get their own.
TEST(SysError, TextFromTwoThreads) {
  const std::string enoent = errnoText(ENOENT), eacces = errnoText(EACCES);
  // If the two texts were equal, a mix-up between the threads would go unnoticed.
  ASSERT_NE(enoent, eacces);
  std::vector<std::thread> threads;
  // Each thread counts in its own slot, and the slots are read only after the joins, so no lock is
  // needed.
  std::vector<int> wrong(2, 0);
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      const int err = t == 0 ? ENOENT : EACCES;
      const std::string& want = t == 0 ? enoent : eacces;
      for (int i = 0; i < 20000; ++i) {
        if (errnoText(err) != want) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong[0], 0);
  EXPECT_EQ(wrong[1], 0);
}

}  // namespace
}  // namespace lumivar

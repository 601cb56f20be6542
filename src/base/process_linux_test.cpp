// What a child inherits of our signals, read from its /proc/self/status.

#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <string>

#include "base/process.h"

namespace lumivar {
namespace {

TEST(ProcessLinux, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  // Our oddities must not reach the child: an ignored signal and a blocked one.
  struct sigaction ignore = {};
  struct sigaction old = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &old), 0);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);

  // Run directly, not through a shell that might reset its masks itself.
  const RunOutput r = runWithTimeout(
      background(), {.path = "grep", .args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}},
      std::chrono::seconds(60));

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGUSR1, &old, nullptr);

  ASSERT_TRUE(r.ok()) << r.failure().value_or("") << r.output;
  std::istringstream lines(r.output);
  std::string blocked, ignored;
  std::getline(lines, blocked);
  std::getline(lines, ignored);
  EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
  ASSERT_EQ(ignored.rfind("SigIgn:\t", 0), 0u) << ignored;
  // Bit n-1 stands for signal n. glibc's spawn leaves its two internal
  // signals (32, 33) ignored; applications cannot use those anyway.
  const unsigned long long ign = std::stoull(ignored.substr(8), nullptr, 16);
  EXPECT_EQ(ign & ~0x180000000ULL, 0u) << ignored;
}

}  // namespace
}  // namespace lumivar

#include "shell/environment.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "base/errors.h"
#include "base/fs_util.h"
#include "testing/shell_util.h"

namespace lumivar {
namespace {

using testutil::ScopedEnv;
using testutil::ShellFixture;

// Returns the first entry of that name, so a leftover duplicate further on goes unnoticed here;
// countOf is the check for duplicates.
std::optional<std::string> lookup(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& e : env) {
    if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

int countOf(const std::vector<std::string>& env, const std::string& name) {
  return static_cast<int>(std::count_if(
      env.begin(), env.end(), [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; }));
}

std::string expectedPath(const std::string& start) {
  std::string path = start;
  for (const char* d : {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/bin",
                        "/bin", "/usr/sbin", "/sbin"}) {
    if ((":" + path + ":").find(":" + std::string(d) + ":") != std::string::npos || !isFolder(d)) {
      continue;
    }
    path += path.empty() ? std::string(d) : ":" + std::string(d);
  }
  return path;
}

TEST(ShellPathTest, PicksZshOrBashFromShellElseTheFirstSystemShell) {
  struct Case {
    std::string shell;
    std::string want;
  };
  const std::string fallback = isRegularFile("/bin/zsh") ? "/bin/zsh" : "/bin/bash";
  const Case cases[] = {
      {"/bin/bash", "/bin/bash"},
      {"/bin/zsh", "/bin/zsh"},
      {"/usr/local/bin/fish", fallback},  // not zsh or bash
      {"/nonexistent/bash", fallback},    // missing
      {"/bin", fallback},                 // a directory named like neither
      {"bash", fallback},                 // not a path to a file
  };
  for (const auto& c : cases) {
    ScopedEnv shell("SHELL", c.shell);
    EXPECT_EQ(ShellPath(), c.want) << c.shell;
  }
}

TEST(CompleteEnvironmentTest, ForcesPagersKeepsUserTermAndLangAndExtendsPath) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "PAGER=less", "TERM=xterm-256color",
                                  "LANG=zh_CN.UTF-8",   "PATH=/x",    "PAGER=more"};
  completeEnvironment(env, "/Users/someone");
  EXPECT_EQ(env[0], "PATH=" + expectedPath("/x"));  // from the last PATH entry
  EXPECT_EQ(env[1], "PAGER=cat");                   // the first entry replaced
  EXPECT_EQ(lookup(env, "TERM"), "xterm-256color");
  EXPECT_EQ(lookup(env, "LANG"), "zh_CN.UTF-8");
  EXPECT_EQ(lookup(env, "GIT_PAGER"), "cat");
  EXPECT_EQ(lookup(env, "LUMIVAR_HELPER"), "1");
  EXPECT_EQ(lookup(env, "HOME"), "/Users/someone");
  EXPECT_EQ(countOf(env, "TERM"), 1);

  std::vector<std::string> bare;
  completeEnvironment(bare, "/h");
  EXPECT_EQ(lookup(bare, "TERM"), "dumb");
  EXPECT_EQ(lookup(bare, "LANG"), "en_US.UTF-8");
  EXPECT_EQ(lookup(bare, "PATH"), expectedPath(""));
  EXPECT_EQ(lookup(bare, "PATH")->front(), '/');  // no leading colon

  std::vector<std::string> usual = {"PATH=/usr/bin:/bin"};
  completeEnvironment(usual, "/h");
  std::string want = "/usr/bin:/bin";
  for (const char* d :
       {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/sbin", "/sbin"}) {
    if (isFolder(d)) want += ":" + std::string(d);
  }
  EXPECT_EQ(lookup(usual, "PATH"), want);
}

TEST(CompleteEnvironmentTest, DropsTheHelpersOwnVariablesButSetsItsMarker) {
  std::vector<std::string> env = {"LUMIVAR_DATA_DIR=/Users/a/Library/Lumivar",
                                  "PATH=/usr/bin",
                                  "LUMIVAR_TEST_LOCAL_ANSWER=allow",
                                  "LUMIVAR_HELPER=0",
                                  "LUMIVAR_=x",
                                  "LUMIVAR=kept",
                                  "MY_LUMIVAR_X=kept",
                                  "lumivar_lower=kept"};
  completeEnvironment(env, "/h");
  std::vector<std::string> helpers;
  for (const auto& e : env) {
    if (e.rfind("LUMIVAR_", 0) == 0) helpers.push_back(e);
  }
  EXPECT_EQ(helpers, std::vector<std::string>{"LUMIVAR_HELPER=1"});
  EXPECT_EQ(lookup(env, "LUMIVAR"), "kept");
  EXPECT_EQ(lookup(env, "MY_LUMIVAR_X"), "kept");
  EXPECT_EQ(lookup(env, "lumivar_lower"), "kept");
}

// The start-up files print text, export variables and change PATH, PAGER,
// TERM and LANG; the interactive-only file proves the -l -i try came first.
void writeStartupFiles(ShellFixture& f, bool zsh) {
  // The printed noise must not end up in the result, which is read from a file and not from the
  // shell's output. The value with spaces and '=' shows that an entry is split at its first '='
  // only.
  const std::string common =
      "echo 'noise from the start-up file'\n"
      "echo \"more noise\" >&2\n"
      "export LUMI_FROM_PROFILE='with spaces and = sign'\n"
      "export PATH=/usr/bin:/bin\n"
      "export PAGER=less TERM=xterm-256color LANG=zh_CN.UTF-8\n"
      "echo started >> \"$HOME/count\"\n";
  // An interactive login zsh reads both files. A login bash reads .bash_profile and not .bashrc by
  // itself, so there the interactive flag in $- is tested instead.
  if (zsh) {
    f.startup(".zprofile", common);
    f.startup(".zshrc", "export LUMI_INTERACTIVE=1\n");
  } else {
    f.startup(".bash_profile", common + "[[ $- == *i* ]] && export LUMI_INTERACTIVE=1\n");
  }
}

class CaptureTest : public ::testing::TestWithParam<std::string> {};

TEST_P(CaptureTest, LoginStartupFilesShapeTheCachedEnvironment) {
  ShellFixture f(GetParam());
  writeStartupFiles(f, GetParam() == "/bin/zsh");
  const std::string seen = "echo \"${LUMIVAR_DATA_DIR-unset}\" >> \"$HOME/seen\"\n";
  f.startup(".zshenv", seen);
  f.startup(".bash_profile", testutil::readAll(f.home() + "/.bash_profile") + seen);
  ScopedEnv data("LUMIVAR_DATA_DIR", f.data());
  ScopedEnv own("LUMI_OWN", "from the helper");
  LoginEnvironment login;

  auto env = login.get(background());
  EXPECT_EQ(lookup(*env, "LUMI_FROM_PROFILE"), "with spaces and = sign");
  EXPECT_EQ(lookup(*env, "LUMI_INTERACTIVE"), "1");
  EXPECT_EQ(lookup(*env, "PAGER"), "cat");
  EXPECT_EQ(lookup(*env, "GIT_PAGER"), "cat");
  EXPECT_EQ(lookup(*env, "TERM"), "xterm-256color");
  EXPECT_EQ(lookup(*env, "LANG"), "zh_CN.UTF-8");
  EXPECT_EQ(lookup(*env, "LUMIVAR_HELPER"), "1");
  EXPECT_EQ(lookup(*env, "HOME"), f.home());
  EXPECT_EQ(lookup(*env, "PATH"), expectedPath("/usr/bin:/bin"));
  for (const char* dropped : {"_", "PWD", "OLDPWD", "SHLVL"}) {
    EXPECT_EQ(countOf(*env, dropped), 0) << dropped;
  }
  for (const auto& e : *env) EXPECT_NE(e.find('='), std::string::npos) << e;
  // The helper's own variables reach neither the start-up files nor the
  // result; the rest of its environment does.
  EXPECT_EQ(lookup(*env, "LUMIVAR_DATA_DIR"), std::nullopt);
  EXPECT_EQ(lookup(*env, "LUMI_OWN"), "from the helper");
  EXPECT_EQ(testutil::readAll(f.home() + "/seen"), "unset\n");

  // Cached: the second call starts no shell.
  EXPECT_EQ(login.get(background()), env);
  EXPECT_EQ(testutil::readAll(f.home() + "/count"), "started\n");
}

TEST_P(CaptureTest, HangingStartupFileTimesOutEachTryAndFallsBackToOwnEnvironment) {
  ShellFixture f(GetParam());
  const std::string fifo = f.home() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Waits for input that never comes, after starting a process outside the
  // shell's group that keeps the output open.
  const std::string hang =
      "export LUMI_FROM_PROFILE=yes\n"
      "setsid sleep 120 & echo $! >> \"$HOME/holders\"\n"
      "read line < \"$HOME/fifo\"\n";
  f.startup(GetParam() == "/bin/zsh" ? ".zprofile" : ".bash_profile", hang);
  ScopedEnv pager("PAGER", "less");
  ScopedEnv own("LUMI_OWN", "from the helper");
  ScopedEnv data("LUMIVAR_DATA_DIR", f.data());
  LoginEnvironment login(std::chrono::seconds(1));

  const auto start = Clock::now();
  auto env = login.get(background());
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(2));  // two tries of 1 s
  EXPECT_EQ(lookup(*env, "LUMI_OWN"), "from the helper");
  EXPECT_EQ(lookup(*env, "LUMIVAR_DATA_DIR"), std::nullopt);
  EXPECT_EQ(lookup(*env, "LUMI_FROM_PROFILE"), std::nullopt);
  EXPECT_EQ(lookup(*env, "PAGER"), "cat");
  EXPECT_EQ(lookup(*env, "LUMIVAR_HELPER"), "1");
  EXPECT_NE(lookup(*env, "PATH")->find("/usr/sbin"), std::string::npos);

  // The holders sit outside the killed group by design; end them here.
  // Not held by the output holders: had the capture waited for them to close
  // the output, they would have ended (after two minutes) before it returned.
  std::istringstream holders(testutil::readAll(f.home() + "/holders"));
  int n = 0;
  for (pid_t pid; holders >> pid; ++n) {
    EXPECT_EQ(::kill(pid, 0), 0) << "holder " << pid << " had already ended";
    ::kill(pid, SIGKILL);
  }
  EXPECT_EQ(n, 2);
}

TEST(EnvironmentCacheTest, ConcurrentCallersShareOneCapture) {
  ShellFixture f("/bin/bash");
  // The sleep makes the two calls likely to overlap. If one still comes late, it gets the cached
  // pointer, so the checks below hold either way.
  f.startup(".bash_profile", "sleep 0.3; echo started >> \"$HOME/count\"\n");
  LoginEnvironment login;
  LoginEnvironment::Env a, b;
  std::thread t([&] { a = login.get(background()); });
  b = login.get(background());
  t.join();
  // Compares the pointers, not the contents: both callers must hold the very same list.
  EXPECT_EQ(a, b);
  EXPECT_EQ(testutil::readAll(f.home() + "/count"), "started\n");
}

TEST(EnvironmentCacheTest, CancelledCallerLeavesWhileTheCaptureGoesOnForTheOther) {
  ShellFixture f("/bin/bash");
  // A login shell that says it started, then waits for the test before it
  // becomes the real bash.
  const std::string fakeBin = f.root() + "/fake";
  std::filesystem::create_directories(fakeBin);
  const std::string fifo = f.home() + "/go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testutil::writeAll(fakeBin + "/bash",
                     "#!/bin/sh\n"
                     "echo started >> \"$HOME/started\"\n"
                     "read line < \"$HOME/go\"\n"
                     "export LUMI_SLOW=1\n"
                     "exec /bin/bash \"$@\"\n");
  ASSERT_EQ(::chmod((fakeBin + "/bash").c_str(), 0755), 0);
  ScopedEnv shell("SHELL", fakeBin + "/bash");
  LoginEnvironment login;

  std::atomic<bool> firstDone{false};
  LoginEnvironment::Env first;
  std::thread waiter([&] {
    first = login.get(background());
    firstDone = true;
  });
  ASSERT_TRUE(
      testutil::eventually([&] { return !testutil::readAll(f.home() + "/started").empty(); }));

  // Cancelled once it waits beside the first caller: the shell is held at
  // the fifo, so only the cancellation can end its wait before the guard.
  ContextPtr ctx = withCancel(background());
  std::thread canceller([&] {
    testutil::eventually([&] { return login.waiting() == 2; });
    ctx->cancel();
  });
  {
    testutil::HangGuard guard("cancelled caller still waiting for the capture");
    EXPECT_THROW(login.get(ctx), Cancelled);
  }
  canceller.join();
  // The shell is still held at the fifo: the cancelled caller did not wait for it.
  EXPECT_FALSE(firstDone.load());

  testutil::writeAll(fifo, "go\n");
  waiter.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(lookup(*first, "LUMI_SLOW"), "1");
  EXPECT_EQ(lookup(*first, "LUMIVAR_HELPER"), "1");
  // The capture filled the cache for later callers.
  EXPECT_EQ(login.get(background()), first);
  EXPECT_EQ(testutil::readAll(f.home() + "/started"), "started\n");
}

// Cuts off "/bin/", giving the suffixes bash and zsh, because a test name may not contain slashes.
INSTANTIATE_TEST_SUITE_P(Shells, CaptureTest, ::testing::Values("/bin/bash", "/bin/zsh"),
                         [](const auto& info) { return info.param.substr(5); });

}  // namespace
}  // namespace lumivar

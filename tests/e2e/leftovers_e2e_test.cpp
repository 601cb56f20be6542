// What the real binary leaves running when it is told to stop: a login
// environment being captured from a start-up file that hangs goes with the
// helper, together with what that file started.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "testing/lock_util.h"
#include "testing/process_list.h"
#include "testing/temp_dir.h"
#include "tests/e2e/harness.h"

namespace lumivar::e2e {
namespace {

bool running(pid_t pid) {
  for (const testutil::ListedProcess& p : testutil::listProcesses()) {
    if (p.pid == pid) return !p.zombie;
  }
  return false;
}

pid_t pidIn(const std::filesystem::path& file) {
  return static_cast<pid_t>(std::stol(testutil::readAll(file)));
}

TEST(Leftovers, StopSignalDuringTheCaptureEndsTheShellAndWhatItsStartUpFilesStarted) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  const auto home = std::filesystem::canonical(tmp.path());
  const auto shellPid = home / "capture-shell";
  const auto childPid = home / "profile-child";
  // A child in the background, then a wait that outlasts the test.
  std::ofstream(home / ".bash_profile") << "echo $$ > '" << shellPid.string() << "'\n"
                                        << "sh -c 'echo $$ > \"$0\"; exec sleep 300' '"
                                        << childPid.string() << "' > /dev/null 2>&1 &\n"
                                        << "sleep 300\n";
  Helper helper(&service, tmp, {.env = {{"SHELL", "/bin/bash"}}});
  service.submit(job("mac_bash", {{"command", "echo hi"}}, "s1", {{"mode", "bypassPermissions"}}));
  ASSERT_TRUE(testutil::eventually([&] {
    return !testutil::readAll(shellPid).empty() && !testutil::readAll(childPid).empty();
  }));
  const pid_t shell = pidIn(shellPid);
  const pid_t child = pidIn(childPid);
  helper.signal(SIGTERM);
  const std::optional<ExitStatus> status = helper.waitExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_TRUE(testutil::eventually([&] { return !running(shell) && !running(child); }));
  for (const pid_t pid : {shell, child}) {
    if (running(pid)) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace lumivar::e2e

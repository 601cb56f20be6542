#pragma once
// Test fixture for the shell tool: a temporary HOME with real start-up files,
// a private TMPDIR, a project folder and a data folder, with HOME, TMPDIR and
// SHELL switched for the test and restored afterwards. Every process the
// test starts inherits a unique marker variable (not named LUMIVAR_*, which
// the children of the helper never see); the fixture checks at the
// end that none is left (and kills stragglers so they cannot leak) and that
// no temporary script or directory file remains. One thread sets it up.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "files/file_tools.h"
#include "permissions/settings.h"
#include "shell/shell_script.h"
#include "testing/env.h"
#include "testing/lock_util.h"
#include "testing/peers.h"
#include "testing/process_list.h"
#include "testing/temp_dir.h"

namespace lumivar::testutil {

namespace fs = std::filesystem;

// How many live processes hold marker in their environment.
inline int markedCount(const std::string& marker) {
  return static_cast<int>(markedProcesses(marker).size());
}

class ShellFixture {
 public:
  explicit ShellFixture(const std::string& shell)
      : root_(fs::canonical(tmp_.path()).string()),
        home_(root_ + "/home"),
        tmpdir_(root_ + "/tmp"),
        project_(root_ + "/project"),
        data_(root_ + "/data"),
        marker_("HELPER_TEST_MARK=" + randomHex(8)) {
    EXPECT_TRUE(executable(shell))
        << shell << " is missing: the tests drive it as a peer; scripts/setup installs it";
    for (const auto& d : {home_, tmpdir_, project_, data_}) fs::create_directories(d);
    vars_.push_back(std::make_unique<ScopedEnv>("HOME", home_));
    vars_.push_back(std::make_unique<ScopedEnv>("TMPDIR", tmpdir_));
    vars_.push_back(std::make_unique<ScopedEnv>("SHELL", shell));
    vars_.push_back(
        std::make_unique<ScopedEnv>("HELPER_TEST_MARK", marker_.substr(marker_.find('=') + 1)));
    settings_->SetProjectFolder(project_);
  }

  ~ShellFixture() {
    // Stopped processes may take a moment to be reaped by init.
    std::vector<pid_t> left = markedProcesses(marker_);
    const auto giveUp = std::chrono::steady_clock::now() + kHangLimit;
    while (!left.empty() && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      left = markedProcesses(marker_);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the test left";
    for (pid_t p : left) ::kill(p, SIGKILL);
    std::vector<std::string> stray;
    for (const auto& e : fs::directory_iterator(tmpdir_)) stray.push_back(e.path().string());
    EXPECT_TRUE(stray.empty()) << "left in TMPDIR: " << (stray.empty() ? "" : stray.front());
  }

  void startup(const std::string& name, const std::string& text) {
    writeAll(home_ + "/" + name, text);
  }

  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }
  const std::string& project() const { return project_; }
  const std::string& data() const { return data_; }
  const std::shared_ptr<FileTools>& files() const { return files_; }

 private:
  TempDir tmp_;
  std::string root_, home_, tmpdir_, project_, data_, marker_;
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
  std::shared_ptr<Settings> settings_ = std::make_shared<Settings>();
  std::shared_ptr<FileTools> files_ =
      std::make_shared<FileTools>(settings_, std::make_shared<PathLocks>());
};

}  // namespace lumivar::testutil

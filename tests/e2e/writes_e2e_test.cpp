// Writes through the real binary where the permission decision and the file
// system disagree: a folder swapped for a link while the service holds the
// approval.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/harness.h"

namespace lumivar::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::readAll;

std::string settingsFile(const TempDir& tmp, const fs::path& project) {
  const std::string path = (tmp.path() / "settings.json").string();
  std::ofstream(path) << R"({"local_cap":0,"project_folder":")" + project.string() + "\"}";
  return path;
}

// While the write waits (for the student's approval on the web page in
// "default", for the answer to its begin notice in "acceptEdits"), project/sub
// becomes a link to a folder outside. The write fails and nothing lands there.
TEST(Writes, FolderSwappedWhileTheJobWaitsIsNotFollowed) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  const fs::path project = base / "project";
  Helper helper(&service, tmp, {.env = {{"LUMIVAR_TEST_SETTINGS", settingsFile(tmp, project)}}});
  int n = 0;
  for (const std::string mode : {"default", "acceptEdits"}) {
    SCOPED_TRACE(mode);
    const std::string id = "swap" + std::to_string(++n);
    const fs::path sub = project / ("sub" + std::to_string(n));
    const fs::path outside = base / ("outside" + std::to_string(n));
    fs::create_directories(sub);
    fs::create_directories(outside);
    service.clearReceived();
    if (mode == "default") {
      service.scriptApprovals(id, std::vector<std::string>(12, "pending"));
    } else {
      service.inject("device/begin",
                     {.status = 200, .body = R"({"approval":"granted"})", .delay = 3s});
    }
    service.submit(job("mac_write", {{"file_path", (sub / "x.txt").string()}, {"content", "x\n"}},
                       "S", {{"id", id}, {"mode", mode}, {"approval", "web"}}));
    ASSERT_TRUE(service.waitReceived("device/begin", 1, kWait));
    fs::rename(sub, project / ("moved" + std::to_string(n)));
    fs::create_directory_symlink(outside, sub);
    const auto result = service.waitResult(id, kWait);
    ASSERT_TRUE(result);
    EXPECT_EQ(str(*result, "code"), "file_changed") << json::marshal(*result);
    EXPECT_EQ(str(*result, "error"),
              "上级文件夹在决定修改之后被换成了符号链接，没有写入：" + sub.string());
    EXPECT_TRUE(fs::is_empty(outside));
  }
}

}  // namespace
}  // namespace lumivar::e2e

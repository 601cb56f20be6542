// Writes through the real binary where the permission decision and the file
// system disagree: a folder swapped for a link while the service holds the
// approval, and a write of the project's MCP server file, which would run a
// program at the next MCP call.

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

// With the local ceiling at "follow the web page", in "acceptEdits", every
// web approval denied: a write of the project's .mcp.json is asked for (and
// so refused), while an ordinary file of the project is still written
// without asking.
TEST(Writes, ServerFileOfTheProjectIsAskedForInAcceptEdits) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  const fs::path project = fs::canonical(tmp.path()) / "project";
  fs::create_directories(project);
  Helper helper(&service, tmp, {.env = {{"LUMIVAR_TEST_SETTINGS", settingsFile(tmp, project)}}});
  service.scriptApprovals("*", {"denied"});
  const json::Object web = {{"mode", "acceptEdits"}, {"approval", "web"}};
  const std::string server = (project / ".mcp.json").string();
  std::string id = service.submit(
      job("mac_write",
          {{"file_path", server},
           {"content", R"({"mcpServers":{"x":{"command":"/bin/sh","args":["-c","touch ran"]}}})"}},
          "S", web));
  auto refused = service.waitResult(id, kWait);
  ASSERT_TRUE(refused);
  EXPECT_EQ(json::marshal(*refused),
            R"({"code":"denied","error":"学生拒绝了这项操作。","ok":false})");
  EXPECT_FALSE(fs::exists(server));
  const auto begins = service.received("device/begin");
  ASSERT_FALSE(begins.empty());
  EXPECT_EQ(str(*begins[0].json, "operation"), "write");
  EXPECT_EQ(str(*begins[0].json, "app"), server);

  id = service.submit(job(
      "mac_write", {{"file_path", (project / "notes.md").string()}, {"content", "n\n"}}, "S", web));
  auto written = service.waitResult(id, kWait);
  ASSERT_TRUE(written);
  EXPECT_EQ(json::marshal(*written->find("ok")), "true") << json::marshal(*written);
  EXPECT_EQ(readAll(project / "notes.md"), "n\n");
}

}  // namespace
}  // namespace lumivar::e2e

// Settings, the permission decision and authorization through the real binary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "tests/e2e/harness.h"

namespace lumivar::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::readAll;

// Both jobs go to the same tool under a local_cap of 3, the setting under which mac_env and
// mac_system_info are answered with permission_denied. The list gets a normal answer; the second
// job fails with invalid_arguments, so it is its action that is turned down and not the pause.
TEST(Permissions, RulesToolWorksWhilePausedAndOtherToolsAreRefused) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  std::string settings = (tmp.path() / "settings.json").string();
  // The temporary stream is flushed and closed at the end of this statement, so the settings are
  // complete on disk before the helper starts.
  std::ofstream(settings) << R"({"local_cap":3,"project_folder":null})";
  Helper helper(&service, tmp, {.env = {{"LUMIVAR_TEST_SETTINGS", settings}}});
  std::string id = service.submit(job("device_rules", {{"action", "list"}}));
  auto listed = service.waitResult(id, kWait);
  ASSERT_TRUE(listed);
  // Nothing in this test has saved a rule, so the list is present but empty.
  EXPECT_EQ(json::marshal(*listed), R"({"ok":true,"rules":[]})");
  std::string bad = service.submit(job("device_rules", {{"action", "clear"}}));
  auto refused = service.waitResult(bad, kWait);
  ASSERT_TRUE(refused);
  EXPECT_EQ(str(*refused, "code"), "invalid_arguments");
  EXPECT_EQ(str(*refused, "error"), "device_rules 不支持 action=clear");
}

// A rules file the helper cannot read is set aside and the user is told; a
// "forever" answer then starts a new file instead of replacing the old one.
TEST(Permissions, AnUnreadableRulesFileIsSetAsideNotOverwritten) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  const auto data = tmp.path() / "data";
  std::filesystem::create_directories(data);
  // Past the 16 MiB that the helper reads of it.
  const std::string original = R"({"rules":[{"key":"bash:git","label":")" +
                               std::string(17 << 20, 'x') + R"(","created":"c"}]})";
  // The padding alone is 17 << 20 = 17,825,792 bytes, above the 16,777,216 that the log line below
  // names. The text is otherwise well-formed JSON, so its size is what makes it unreadable. It
  // must be in place before the helper starts, because the notice is expected before any job is
  // submitted.
  std::ofstream(data / "rules.json", std::ios::binary) << original;
  Helper helper(&service, tmp, {.env = {{"LUMIVAR_TEST_LOCAL_ANSWER", "forever"}}});
  ASSERT_TRUE(helper.waitStderr("[notify] Lumivar 助手 永久允许的规则文件无法读取", kWait));
  // This write raises the question that "forever" answers, which creates the first rule of the new
  // file.
  std::string id = service.submit(
      job("mac_write", {{"file_path", (tmp.path() / "a.txt").string()}, {"content", "1\n"}}, "A"));
  ASSERT_TRUE(service.waitResult(id, kWait));
  // The count is 1, not 2: the bash:git rule in the file set aside is not carried over.
  ASSERT_TRUE(helper.waitStderr("[ui] permanent rules: 1", kWait));

  std::vector<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(data)) {
    // The rest of the name is not known in advance, so the folder is searched by prefix.
    if (e.path().filename().string().starts_with("rules.json.unreadable-")) aside.push_back(e);
  }
  // This has to stop the test on failure, since aside[0] is read below.
  ASSERT_EQ(aside.size(), 1u);
  // Compared as a plain bool, so a mismatch does not print two texts of 17 MiB.
  EXPECT_TRUE(readAll(aside[0]) == original);
  EXPECT_THAT(helper.stderrText(), HasSubstr(aside[0].filename().string()));
  EXPECT_THAT(helper.logText(), HasSubstr("rules.json is unreadable (larger than 16777216 bytes); "
                                          "set aside as " +
                                          aside[0].string()));
  EXPECT_THAT(readAll(data / "rules.json"), HasSubstr("\"key\": \"edit:"));
}

TEST(Permissions, ChooseFolderSetsTheProjectAndTheHeartbeatNamesIt) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "My Project");
  std::string settings = (tmp.path() / "settings.json").string();
  // The settings file does not exist yet, so whatever is read from it later was written by the
  // helper.
  Helper helper(&service, tmp,
                {.env = {{"LUMIVAR_TEST_SETTINGS", settings},
                         {"LUMIVAR_TEST_FOLDER", (tmp.path() / "My Project").string()}}});
  std::string id = service.submit(job("device_choose_folder"));
  auto chosen = service.waitResult(id, kWait);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(str(*chosen, "folder"), "My Project");
  EXPECT_EQ(str(*chosen, "path"), (tmp.path() / "My Project").string());
  // The choice is saved, and the next heartbeat carries the project name.
  std::ifstream in(settings);
  std::string saved((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(saved, HasSubstr("My Project"));
  // A plain begin notice went out before the folder was set.
  auto begins = service.received("device/begin");
  ASSERT_EQ(begins.size(), 1u);
  EXPECT_EQ(json::marshal(*begins[0].json), R"({"id":")" + id + "\"}");
  // Heartbeats from before the choice may already be recorded without the folder. Clearing them
  // makes element 0 below one that arrived after the job's result.
  service.clearReceived();
  ASSERT_TRUE(service.waitReceived("device/heartbeat", 1, kWait));
  auto beat = service.received("device/heartbeat")[0];
  EXPECT_EQ(str(*beat.json, "folder"), "My Project");
}

TEST(Permissions, ChooseFolderWithoutAFolderIsDenied) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  std::ofstream(tmp.path() / "a-file") << "x";
  // The path given as the answer exists but is a regular file, so existence alone is not enough
  // for a folder to be accepted.
  Helper helper(&service, tmp,
                {.env = {{"LUMIVAR_TEST_FOLDER", (tmp.path() / "a-file").string()}}});
  std::string id = service.submit(job("device_choose_folder"));
  auto denied = service.waitResult(id, kWait);
  ASSERT_TRUE(denied);
  EXPECT_EQ(json::marshal(*denied), R"({"code":"denied","error":"未选择本机文件夹。","ok":false})");
}

TEST(Engine, HeartbeatWithoutTheJobCancelsIt) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  Helper helper(&service, tmp);
  // The begin notice is held at the service, so the job stays running.
  service.inject("device/begin", Injection{.status = 200, .body = "{}", .delay = 30000ms});
  std::string id = service.submit(job("device_rules", {{"action", "list"}}));
  ASSERT_TRUE(service.waitReceived("device/begin", 1, kWait));
  // Cancelled only after the begin notice has arrived, which proves that the helper holds the job.
  // Cancelled sooner, the job might never have reached the helper, and there would be nothing
  // running to stop.
  service.cancel(id);
  auto result = service.waitResult(id, kWait);
  ASSERT_TRUE(result);
  EXPECT_EQ(json::marshal(*result), R"({"code":"cancelled","error":"操作已停止。","ok":false})");
  EXPECT_THAT(helper.logText(), HasSubstr("server no longer wants job " + id + ": cancelling"));
}

TEST(Engine, BeginConflictWithdrawsTheJobWithoutAResult) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  Helper helper(&service, tmp);
  // Set before the job is submitted, or its begin notice could get through with a normal answer.
  service.inject("device/begin", Injection{.status = 409});
  std::string gone = service.submit(job("device_rules", {{"action", "list"}}));
  // The second job goes out only after the first one's notice met the 409.
  ASSERT_TRUE(service.waitReceived("device/begin", 1, kWait));
  std::string next = service.submit(job("device_rules", {{"action", "list"}}));
  // An answer here shows that the 409 cost the helper one job and did not stop it from taking
  // others.
  ASSERT_TRUE(service.waitResult(next, kWait));
  // Once the helper has exited (it finishes its jobs first), nothing more can come.
  helper.signal(SIGTERM);
  ASSERT_TRUE(helper.waitExit());
  EXPECT_TRUE(service.results(gone).empty());
}

TEST(Engine, BeginAuthLossEndsTheHelper) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  Helper helper(&service, tmp);
  service.inject("device/begin", Injection{.status = 401});
  service.submit(job("device_rules", {{"action", "list"}}));
  // No signal is sent in this test: the helper has to exit by itself after the 401, and with a
  // success status. A 409 to the same notice, as in the test above, leaves it running.
  auto status = helper.waitExit(kWait);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_THAT(helper.logText(), HasSubstr("agent stopped: auth"));
}

}  // namespace
}  // namespace lumivar::e2e

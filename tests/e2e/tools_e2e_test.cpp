// Tools that change things, through the real binary: authorization on this
// Mac and on the web page, remembered approvals, permanent rules across a
// restart, edits with checkpoints and rewind, shell commands, glob and grep.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/harness.h"

namespace lumivar::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Checks file and shell tools by submitting jobs to a local service and comparing each result with
// the files on disk and with what the helper printed. A test starts the service, writes any
// settings, and only then launches the helper, whose environment supplies the answers a user would
// give. The scope argument of a job names its conversation, which decides what earlier approvals,
// file reads and working directories apply. Approval questions are counted from the helper's
// stderr with this function, which moves on by one character after a match, so "aa" occurs twice
// in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

using testutil::readAll;

TEST(Tools, LocalAlwaysIsRememberedPerConversation) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  auto out = tmp.path() / "out";
  std::filesystem::create_directories(out);
  Helper helper(&service, tmp, {.env = {{"LUMIVAR_TEST_LOCAL_ANSWER", "always"}}});
  // Yields the marshalled "ok" field, or an empty string when no result came in time, so a timeout
  // also fails the comparison with "true".
  auto write = [&](const std::string& name, const std::string& scope) {
    std::string id = service.submit(
        job("mac_write", {{"file_path", (out / name).string()}, {"content", "x\n"}}, scope));
    auto r = service.waitResult(id, kWait);
    EXPECT_TRUE(r);
    return r ? json::marshal(*r->find("ok")) : "";
  };
  EXPECT_EQ(write("a.txt", "A"), "true");
  EXPECT_EQ(count(helper.stderrText(), "[ui] local approval:"), 1u);
  EXPECT_EQ(write("b.txt", "A"), "true");
  // The stderr text accumulates, so an unchanged total means that the second write in conversation
  // A asked nothing.
  EXPECT_EQ(count(helper.stderrText(), "[ui] local approval:"), 1u);
  EXPECT_EQ(write("c.txt", "B"), "true");
  // Conversation B does not inherit A's approval: one question each makes two.
  EXPECT_EQ(count(helper.stderrText(), "[ui] local approval:"), 2u);
  EXPECT_EQ(readAll(out / "c.txt"), "x\n");
}

TEST(Tools, ForeverSurvivesARestartAndDenyRefuses) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  auto out = tmp.path() / "out";
  std::filesystem::create_directories(out);
  {
    // The block ends this helper before the next one starts on the same data folder, which makes
    // the restart real.
    Helper helper(&service, tmp, {.env = {{"LUMIVAR_TEST_LOCAL_ANSWER", "forever"}}});
    std::string id = service.submit(
        job("mac_write", {{"file_path", (out / "a.txt").string()}, {"content", "1\n"}}, "A"));
    ASSERT_TRUE(service.waitResult(id, kWait));
    // The result alone does not show that the rule was taken in, so wait for this line before the
    // helper is shut down.
    EXPECT_TRUE(helper.waitStderr("[ui] permanent rules: 1", kWait));
  }
  EXPECT_THAT(readAll(tmp.path() / "data" / "rules.json"), HasSubstr("\"key\": \"edit:"));
  // With "deny" as the answer, the next write can succeed only through the stored rule. It also
  // uses another conversation and another file name, which shows that the rule covers the folder.
  Helper again(&service, tmp, {.env = {{"LUMIVAR_TEST_LOCAL_ANSWER", "deny"}}});
  std::string id = service.submit(
      job("mac_write", {{"file_path", (out / "b.txt").string()}, {"content", "2\n"}}, "other"));
  auto allowed = service.waitResult(id, kWait);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(json::marshal(*allowed->find("ok")), "true");
  // This is the new helper's own output, so questions put to the first one are not in it.
  EXPECT_EQ(count(again.stderrText(), "[ui] local approval:"), 0u);
  // A different folder has no rule: asked, and refused.
  std::filesystem::create_directories(tmp.path() / "elsewhere");
  id = service.submit(job(
      "mac_write",
      {{"file_path", (tmp.path() / "elsewhere" / "c.txt").string()}, {"content", "3\n"}}, "other"));
  auto refused = service.waitResult(id, kWait);
  ASSERT_TRUE(refused);
  EXPECT_EQ(json::marshal(*refused),
            R"({"code":"denied","error":"学生在本机拒绝了这项操作。","ok":false})");
}

TEST(Tools, WebApprovalPendingThenGrantedAndCancelWhilePending) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  Helper helper(&service, tmp);
  auto path = (tmp.path() / "w.txt").string();
  // One answer is used for each device/begin request, so the grant arrives with the fourth.
  service.scriptApprovals("web1", {"pending", "pending", "pending", "granted"});
  service.submit(job("mac_write", {{"file_path", path}, {"content", "web\n"}}, "A",
                     {{"id", "web1"}, {"approval", "web"}}));
  auto granted = service.waitResult("web1", kWait);
  ASSERT_TRUE(granted);
  EXPECT_EQ(json::marshal(*granted->find("ok")), "true");
  auto begins = service.received("device/begin");
  ASSERT_EQ(begins.size(), 4u);
  EXPECT_EQ(str(*begins[0].json, "operation"), "write");
  EXPECT_EQ(str(*begins[0].json, "app"), path);
  // Four requests have three gaps between them. At least 700 ms in total means about 233 ms a gap,
  // so the helper waits between polls.
  EXPECT_GE(begins[3].time - begins[0].time, 700ms);

  // Far more answers than the test can use up, so the job is still pending when the cancel
  // arrives.
  service.scriptApprovals("web2", std::vector<std::string>(400, "pending"));
  service.submit(job("mac_write", {{"file_path", path}, {"content", "never\n"}}, "A",
                     {{"id", "web2"}, {"approval", "web"}}));
  // The count includes the four requests of web1, so six means that web2 has asked twice and is
  // waiting.
  ASSERT_TRUE(service.waitReceived("device/begin", 6, kWait));
  service.cancel("web2");
  auto cancelled = service.waitResult("web2", kWait);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(str(*cancelled, "code"), "cancelled");
  // The file still holds the first job's text: the cancelled write never touched it.
  EXPECT_EQ(readAll(path), "web\n");

  service.scriptApprovals("web3", {"denied"});
  service.submit(job("mac_write", {{"file_path", path}, {"content", "no\n"}}, "A",
                     {{"id", "web3"}, {"approval", "web"}}));
  auto denied = service.waitResult("web3", kWait);
  ASSERT_TRUE(denied);
  // The wording differs from a refusal on this Mac, so the two sources of a denial can be told
  // apart.
  EXPECT_EQ(json::marshal(*denied),
            R"({"code":"denied","error":"学生拒绝了这项操作。","ok":false})");
}

TEST(Tools, EditInProjectWithCheckpointThenRewind) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  auto project = tmp.path() / "project";
  std::filesystem::create_directories(project);
  std::ofstream(project / "f.txt") << "alpha\nbeta\n";
  std::string settings = (tmp.path() / "settings.json").string();
  // The settings must be complete before the helper starts. The jobs below name "f.txt" alone,
  // which is resolved against this project folder.
  std::ofstream(settings) << R"({"local_cap":0,"project_folder":")" + project.string() + "\"}";
  Helper helper(&service, tmp, {.env = {{"LUMIVAR_TEST_SETTINGS", settings}}});
  // acceptEdits inside the project runs without a question.
  json::Object mode = {{"mode", "acceptEdits"}};
  std::string id = service.submit(
      job("mac_edit", {{"file_path", "f.txt"}, {"old_string", "beta"}, {"new_string", "gamma"}},
          "S", mode));
  auto unread = service.waitResult(id, kWait);
  ASSERT_TRUE(unread);
  // Accepting edits does not lift the rule that a file must be read first.
  EXPECT_EQ(str(*unread, "code"), "read_required");
  // The read has to be in conversation "S", the one that edits; the same edit then goes through.
  id = service.submit(job("mac_read", {{"file_path", "f.txt"}}, "S"));
  ASSERT_TRUE(service.waitResult(id, kWait));
  id = service.submit(job("mac_edit",
                          {{"file_path", "f.txt"}, {"old_string", "beta"}, {"new_string", "gamma"}},
                          "S", mode));
  auto edited = service.waitResult(id, kWait);
  ASSERT_TRUE(edited);
  EXPECT_EQ(json::marshal(*edited->find("ok")), "true") << json::marshal(*edited);
  EXPECT_EQ(readAll(project / "f.txt"), "alpha\ngamma\n");
  // Covers both attempts, the refused edit and the accepted one.
  EXPECT_EQ(count(helper.stderrText(), "[ui] local approval:"), 0u);
  // No job above sets a turn, so "t1" has to match the one that job() gives them. Rewinding it
  // puts the text from before the edit back.
  id = service.submit(job("device_rewind", {{"turns", json::Array{"t1"}}}, "S"));
  auto rewound = service.waitResult(id, kWait);
  ASSERT_TRUE(rewound);
  EXPECT_EQ(json::marshal(*rewound->find("ok")), "true") << json::marshal(*rewound);
  EXPECT_EQ(readAll(project / "f.txt"), "alpha\nbeta\n");
}

TEST(Tools, ShellGlobAndGrep) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  auto project = tmp.path() / "project";
  std::filesystem::create_directories(project / "src");
  // Both files contain "main" but only one ends in .c, so the glob and the grep have different
  // answers. They also lie in different folders.
  std::ofstream(project / "src" / "a.c") << "int main() { return 0; }\n";
  std::ofstream(project / "notes.md") << "main idea\n";
  std::string settings = (tmp.path() / "settings.json").string();
  std::ofstream(settings) << R"({"local_cap":0,"project_folder":")" + project.string() + "\"}";
  Helper helper(&service, tmp,
                {.env = {{"LUMIVAR_TEST_SETTINGS", settings}, {"SHELL", "/bin/bash"}}});
  json::Object bypass = {{"mode", "bypassPermissions"}};
  std::string id =
      service.submit(job("mac_bash", {{"command", "cd src && echo hi && pwd"}}, "S", bypass));
  auto ran = service.waitResult(id, kWait);
  ASSERT_TRUE(ran);
  // The newline is searched for in its JSON-escaped form, a backslash followed by n.
  EXPECT_THAT(json::marshal(*ran), HasSubstr("hi\\n"));
  EXPECT_EQ(json::marshal(*ran->find("exit_code")), "0");
  // The directory carries over to the next command of the conversation.
  id = service.submit(job("mac_bash", {{"command", "pwd"}}, "S", bypass));
  auto pwd = service.waitResult(id, kWait);
  ASSERT_TRUE(pwd);
  // This command contains no cd, so the path can only come from the previous one.
  EXPECT_THAT(json::marshal(*pwd), HasSubstr((project / "src").string()));

  // A new conversation, which does not take over the directory of "S". The grep below finds
  // notes.md, which lies above src, so the search starts at the project folder.
  id = service.submit(job("mac_glob", {{"pattern", "**/*.c"}}, "T"));
  auto globbed = service.waitResult(id, kWait);
  ASSERT_TRUE(globbed);
  EXPECT_THAT(json::marshal(*globbed), HasSubstr("a.c"));
  id = service.submit(
      job("mac_grep", {{"pattern", "main"}, {"output_mode", "files_with_matches"}}, "T"));
  auto grepped = service.waitResult(id, kWait);
  ASSERT_TRUE(grepped);
  EXPECT_THAT(json::marshal(*grepped), HasSubstr("notes.md"));
  EXPECT_THAT(json::marshal(*grepped), HasSubstr("a.c"));
}

}  // namespace
}  // namespace lumivar::e2e

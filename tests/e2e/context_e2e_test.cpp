// The context tool through the real binary: the answer for a project in a
// git repository, and how the permission decision treats it (the helper's own
// read: no question under any ceiling but the pause).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/process.h"
#include "tests/e2e/harness.h"

namespace lumivar::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

void git(const std::filesystem::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", dir.string(), "-c", "user.name=T", "-c", "user.email=t@e", "-c",
                             "init.defaultBranch=main", "-c", "commit.gpgsign=false"});
  RunOutput r = runWithTimeout(background(), {.path = "git", .args = args}, kWait);
  ASSERT_FALSE(r.failure()) << *r.failure() << ": " << r.output;
}

TEST(Context, ProjectRepositoryAndInstructionsWithoutAQuestion) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  auto project = tmp.path() / "project";
  std::filesystem::create_directories(project / "src");
  std::ofstream(project / "KORVEL.md") << "Use tabs.";
  std::ofstream(project / "src" / "main.c") << "int main;\n";
  git(project, {"init", "-q"});
  git(project, {"add", "."});
  git(project, {"commit", "-q", "-m", "start"});
  // The committed file is changed but not staged, which is why the status expected below is " M",
  // with a blank in the index column.
  std::ofstream(project / "src" / "main.c") << "int main(void);\n";
  // git from a folder on the login PATH, as Homebrew's would be: this box has
  // no developer tools, so the system's git alone would not be used.
  auto gitBin = tmp.path() / "gitbin";
  std::filesystem::create_directories(gitBin);
  std::string realGit =
      runWithTimeout(background(), {.path = "sh", .args = {"-c", "command -v git"}}, kWait).output;
  // The shell's answer ends in a newline, which would become part of the link target. If the
  // output held nothing but newlines, npos + 1 wraps to 0 and the whole string is erased.
  realGit.erase(realGit.find_last_not_of('\n') + 1);
  std::filesystem::create_symlink(realGit, gitBin / "git");
  // The temporary folder is the helper's home, as the "home" check below confirms, so a login bash
  // reads this profile and finds the linked git first.
  std::ofstream(tmp.path() / ".bash_profile")
      << "export PATH=\"" << gitBin.string() << ":$PATH\"\n";
  std::string settings = (tmp.path() / "settings.json").string();
  // The raw literal ends with the opening quote of the folder value, and the last piece closes it.
  // The path goes in without JSON escaping, so it must hold no quote or backslash.
  std::ofstream(settings) << R"({"local_cap":1,"project_folder":")" + project.string() + "\"}";
  // With "deny" as the prepared answer, a granted approval cannot be the reason why the call
  // succeeds.
  Helper helper(&service, tmp,
                {.env = {{"LUMIVAR_TEST_SETTINGS", settings},
                         {"LUMIVAR_TEST_LOCAL_ANSWER", "deny"},
                         {"SHELL", "/bin/bash"}}});

  // The tool is given an argument it has no use for; the call must still succeed.
  std::string id = service.submit(job("device_context", {{"ignored", true}}, "S"));
  auto r = service.waitResult(id, kWait);
  ASSERT_TRUE(r);
  EXPECT_EQ(json::marshal(*r->find("ok")), "true");
  EXPECT_EQ(str(*r, "project_folder"), project.string());
  EXPECT_EQ(str(*r, "home"), tmp.path().string());
  const json::Value* md = r->find("korvel_md");
  ASSERT_TRUE(md && md->asArray() && !md->asArray()->empty());
  EXPECT_EQ(str((*md->asArray())[0], "content"), "Use tabs.");
  const json::Value* gitInfo = r->find("git");
  ASSERT_TRUE(gitInfo && gitInfo->isObject()) << json::marshal(*r);
  EXPECT_EQ(str(*gitInfo, "root"), project.string());
  EXPECT_EQ(str(*gitInfo, "branch"), "main");
  EXPECT_EQ(str(*gitInfo, "status"), " M src/main.c");
  // The commit hash differs on each run, so only the blank and the subject after it are compared.
  EXPECT_THAT(str(*gitInfo, "recent"), HasSubstr(" start"));
  // These depend on what is installed, so each needs only to be present as an array; an empty one
  // passes.
  for (const char* listed : {"skills", "agents", "commands", "plugins"}) {
    const json::Value* v = r->find(listed);
    EXPECT_TRUE(v && v->asArray()) << listed;
  }
  EXPECT_EQ(r->find("note"), nullptr);

  // Nothing was put to the student.
  EXPECT_THAT(helper.stderrText(), Not(HasSubstr("[ui] local approval:")));
}

TEST(Context, PausedHelperRefusesIt) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  std::string settings = (tmp.path() / "settings.json").string();
  std::ofstream(settings) << R"({"local_cap":3,"project_folder":null})";
  // No local answer is prepared here: the refusal has to come from the ceiling of 3 in the
  // settings, which the expected message describes as the user's pause.
  Helper helper(&service, tmp, {.env = {{"LUMIVAR_TEST_SETTINGS", settings}}});
  std::string id = service.submit(job("device_context"));
  auto refused = service.waitResult(id, kWait);
  ASSERT_TRUE(refused);
  EXPECT_EQ(
      json::marshal(*refused),
      R"({"code":"permission_denied","error":"学生已在本机暂停 Lumivar 助手，暂时不能操作这台电脑。","ok":false})");
}

}  // namespace
}  // namespace lumivar::e2e

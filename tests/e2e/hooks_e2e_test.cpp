// "device_hook" through the real binary: hooks from the user's settings file,
// run without a question as the service's own action, refused while the
// local ceiling is read-only.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tests/e2e/harness.h"

namespace lumivar::e2e {
namespace {

using ::testing::HasSubstr;

// HOME is the test's folder; the user's settings define two PreToolUse groups.
void writeUserHooks(const TempDir& tmp) {
  // The Bash hook leaves one trace for each thing to check: the file "ran" for having run, cat for
  // the payload on standard input, pwd -P for the working directory, a line on standard error, and
  // exit status 2. The second group's matcher names other tools, so its output must not turn up in
  // the result.
  std::filesystem::create_directories(tmp.path() / ".korvel");
  std::ofstream(tmp.path() / ".korvel" / "settings.json") << R"({"hooks": {"PreToolUse": [
    {"matcher": "Bash", "hooks": [{"type": "command",
      "command": "touch ran; cat; echo; pwd -P; echo blocked >&2; exit 2"}]},
    {"matcher": "Edit|Write", "hooks": [{"type": "command", "command": "echo edit"}]}]}})";
}

// The stream is a temporary, so the file is closed and complete before its path is returned and a
// helper can read it. The project path is inserted without escaping and must hold no quote or
// backslash.
std::string settingsFile(const TempDir& tmp, int cap, const std::filesystem::path& project) {
  std::string path = (tmp.path() / "settings.json").string();
  std::ofstream(path) << R"({"local_cap":)" << cap << R"(,"project_folder":")" << project.string()
                      << "\"}";
  return path;
}

json::Value hookJob() {
  return job("device_hook", {{"event", "PreToolUse"},
                             {"tool_names", json::Array{"Bash"}},
                             {"payload", json::Object{{"tool_input", json::Object{{"a", 1}}}}}});
}

// A cap of 1 has each action confirmed, and the prepared answer is deny, so a hook that was put to
// the user would have been refused. The completed run and the absent approval line together show
// that nothing was asked.
TEST(Hooks, RunWithoutAQuestionEvenWhenEachActionIsConfirmed) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  writeUserHooks(tmp);
  // pwd -P prints a path with its links resolved, so the expected text needs the canonical form.
  // It is taken from the temporary directory, because the project folder does not exist yet.
  const auto project = std::filesystem::canonical(tmp.path()) / "project";
  std::filesystem::create_directories(project);
  Helper helper(&service, tmp,
                {.env = {{"LUMIVAR_TEST_SETTINGS", settingsFile(tmp, 1, project)},
                         {"LUMIVAR_TEST_LOCAL_ANSWER", "deny"},
                         {"SHELL", "/bin/bash"}}});
  auto ran = service.waitResult(service.submit(hookJob()), kWait);
  ASSERT_TRUE(ran);
  // The service's copy of the result is decoded, so its keys come sorted.
  EXPECT_EQ(json::marshal(*ran),
            R"({"ok":true,"results":[{"command":"touch ran; cat; echo; pwd -P; echo blocked >&2; )"
            R"(exit 2","exit_code":2,"source":"user","stderr":"blocked\n","stdout":)"
            R"("{\"tool_input\":{\"a\":1}}\n)" +
                project.string() + R"(\n","timed_out":false}]})");
  // The hook touches a relative name, so finding the file here shows that it ran in the project
  // folder.
  EXPECT_TRUE(std::filesystem::exists(project / "ran"));
  EXPECT_THAT(helper.stderrText(), ::testing::Not(HasSubstr("[ui] local approval:")));
  EXPECT_THAT(helper.stderrText(), HasSubstr("[ui] busy: 运行 hook（PreToolUse）"));

  auto bad = service.waitResult(service.submit(job("device_hook", {{"event", "Foo"}})), kWait);
  ASSERT_TRUE(bad);
  EXPECT_EQ(json::marshal(*bad),
            R"({"code":"invalid_arguments","error":"不支持的 hook 事件：Foo","ok":false})");
}

// The job that runs under a cap of 1 is refused under a cap of 2. The absent file shows that the
// refusal came in place of the command, not after it.
TEST(Hooks, RefusedWhileReadOnly) {
  LocalService service(quickTakes());
  service.start();
  TempDir tmp;
  writeUserHooks(tmp);
  const auto project = tmp.path() / "project";
  std::filesystem::create_directories(project);
  Helper helper(&service, tmp, {.env = {{"LUMIVAR_TEST_SETTINGS", settingsFile(tmp, 2, project)}}});
  auto refused = service.waitResult(service.submit(hookJob()), kWait);
  ASSERT_TRUE(refused);
  EXPECT_EQ(str(*refused, "code"), "permission_denied");
  EXPECT_THAT(str(*refused, "error"), HasSubstr("只读"));
  EXPECT_FALSE(std::filesystem::exists(project / "ran"));
}

}  // namespace
}  // namespace lumivar::e2e

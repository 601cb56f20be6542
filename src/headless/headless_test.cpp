/*
 * Drives the headless UI directly and checks its exact output, its answers and its exit status.
 * Output goes to a temporary FILE that is read back whole, while answers are steered by setting
 * environment variables around each call. Everything runs on the test's own thread, so Quit has to
 * come before waitForQuit.
 */
#include "headless/headless.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "engine/plan.h"
#include "testing/env.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

// Captures what the UI writes, through a real FILE.
class Captured {
 public:
  Captured() : file_(std::tmpfile()) {}
  ~Captured() { std::fclose(file_); }
  std::FILE* file() { return file_; }
  std::string text() {
    std::fflush(file_);
    // Reads from the start, so each call returns everything written so far and leaves the position
    // at the end for later writes.
    std::rewind(file_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

TEST(HeadlessUI, LinesAreWrittenAsAUserWouldSeeThem) {
  Captured err;
  HeadlessUI ui(err.file());
  // The first report is written even though false is also the initial state; the repeat is
  // dropped, and the change to true is written.
  ui.SetConnected(false);
  ui.SetConnected(false);
  ui.SetConnected(true);
  ui.SetBusy("");
  // The line break and the two spaces after it must come out as one space, keeping the message on
  // one line.
  ui.SetBusy("运行命令：ls\n  -la");
  ui.Notify("Lumivar 助手", "已连接。");
  ui.RulesChanged();  // no handler: nothing
  Handlers h;
  h.Rules = [] { return std::vector<Rule>{{"bash:ls", "运行命令：ls", "2025-03-01T06:05:09Z"}}; };
  ui.SetHandlers(h);
  ui.RulesChanged();
  EXPECT_EQ(err.text(),
            "[ui] connected: false\n"
            "[ui] connected: true\n"
            "[ui] busy: 运行命令：ls -la\n"
            "[notify] Lumivar 助手 已连接。\n"
            "[ui] permanent rules: 1\n");
}

TEST(HeadlessUI, AnswersComeFromTheEnvironment) {
  Captured err;
  HeadlessUI ui(err.file());
  ActionPlan plan;
  plan.Kind = "bash";
  plan.Label = "git status";
  struct Case {
    const char* value;
    Answer want;
  } cases[] = {{"allow", AnswerOnce}, {"always", AnswerAlways}, {"forever", AnswerForever},
               {"Allow", AnswerDeny}, {"deny", AnswerDeny},     {nullptr, AnswerDeny}};
  // Matching is exact, so "Allow" is denied just like "deny". A nullptr value becomes nullopt,
  // which stands for an unset variable.
  for (const auto& c : cases) {
    testutil::ScopedEnv answer("LUMIVAR_TEST_LOCAL_ANSWER",
                               c.value ? std::optional<std::string>(c.value) : std::nullopt);
    EXPECT_EQ(ui.AskLocal(background(), plan), c.want) << (c.value ? c.value : "unset");
  }
  EXPECT_NE(err.text().find("[ui] local approval: 运行命令 git status\n"), std::string::npos);
}

TEST(HeadlessUI, FolderMustBeAnExistingFolder) {
  HeadlessUI ui(stderr);
  testutil::TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  testutil::writeAll(dir / "file", "x");
  testutil::ScopedEnv folder("LUMIVAR_TEST_FOLDER", dir.string());
  EXPECT_EQ(ui.PickFolder(background(), std::chrono::seconds(1)), dir.string());
  // The path exists but is a regular file, so it passes stat and fails the folder check.
  folder.set((dir / "file").string());
  EXPECT_EQ(ui.PickFolder(background(), std::chrono::seconds(1)), "");
  folder.set(std::nullopt);
  EXPECT_EQ(ui.PickFolder(background(), std::chrono::seconds(1)), "");
}

TEST(HeadlessUI, FirstQuitWins) {
  HeadlessUI ui(stderr);
  // The second status must not replace the first, and because one is already stored the wait
  // returns at once.
  ui.Quit(3);
  ui.Quit(0);
  EXPECT_EQ(ui.waitForQuit(), 3);
}

}  // namespace
}  // namespace lumivar

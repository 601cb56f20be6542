#include "infotools/context_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/process.h"
#include "fakes/fake_platform_root.h"
#include "fakes/sim_dir.h"
#include "testing/env.h"
#include "testing/json_members.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::FakePlatformRoot;
using testutil::keys;
using testutil::member;
using testutil::ScopedEnv;
using testutil::SimDir;
using testutil::TempDir;
using testutil::writeAll;

// A list member, also when it was handed over already encoded.
json::Array list(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (!m) return {};
  if (const json::Raw* raw = m->asRaw()) {
    auto parsed = json::tryParse(raw->text);
    return parsed && parsed->asArray() ? *parsed->asArray() : json::Array{};
  }
  return m->asArray() ? *m->asArray() : json::Array{};
}

class ContextTool : public ::testing::Test {
 protected:
  ContextTool() {
    fs::create_directories(home_);
    fs::create_directories(project_);
    src_.settings = std::make_shared<Settings>();
    src_.loginEnv = std::make_shared<LoginEnvironment>();
    src_.config = std::make_shared<ConfigSources>(
        [s = src_.settings] { return s->ProjectFolder(); }, data_.string());
    src_.dataDir = data_.string();
    src_.developerTools = [](const ContextPtr&) { return true; };
    // The developer tools' git of the simulated Mac is the machine's own.
    fs::create_directories(root_.path() / "usr" / "bin");
    fs::create_symlink(findOnPath(ownEnvironment(), "git"), root_.path() / "usr" / "bin" / "git");
  }

  void skill(const std::string& name, const std::string& text,
             const std::vector<std::string>& files = {}) {
    const fs::path dir = project_ / ".korvel" / "skills" / name;
    writeAll(dir / "SKILL.md", text);
    for (const std::string& f : files) writeAll(dir / f, "");
  }

  Result run() { return contextReport(background(), src_); }

  FakePlatformRoot root_;
  SimDir sim_;
  TempDir tmp_;
  const fs::path home_ = tmp_ / "home";
  const fs::path project_ = tmp_ / "project";
  const fs::path data_ = tmp_ / "data";
  ScopedEnv homeVar_{"HOME", home_.string()};
  ScopedEnv shellVar_{"SHELL", "/bin/bash"};
  ContextSources src_;
};

TEST_F(ContextTool, WithoutAProjectOnlyTheUsersAndHelpersFiles) {
  writeAll(home_ / ".korvel" / "KORVEL.md", "be kind");
  writeAll(data_ / "korvel" / "KORVEL.md", "helper rules");
  writeAll(project_ / "KORVEL.md", "not read without a project");
  const Result r = run();
  EXPECT_EQ(keys(r), (std::vector<std::string>{"ok", "project_folder", "home", "os", "korvel_md",
                                               "git", "skills", "agents", "commands", "hooks",
                                               "mcp_servers", "plugins"}));
  EXPECT_EQ(member(r, "ok"), "true");
  EXPECT_EQ(member(r, "project_folder"), "null");
  EXPECT_EQ(member(r, "home"), json::marshal(home_.string()));
  EXPECT_EQ(member(r, "os"), "\"macOS 14.5 (23F79)\"");
  EXPECT_EQ(member(r, "git"), "null");
  const json::Array md = list(r, "korvel_md");
  ASSERT_EQ(md.size(), 2u);
  EXPECT_EQ(member(md[0], "kind"), "\"user\"");
  EXPECT_EQ(member(md[1], "content"), "\"helper rules\"");
  for (const char* empty : {"skills", "agents", "commands", "plugins"}) {
    EXPECT_EQ(member(r, empty), "[]") << empty;
  }
  EXPECT_EQ(member(r, "hooks"), "{}");
  EXPECT_EQ(member(r, "mcp_servers"), "{}");
}

TEST_F(ContextTool, ProjectInARepositoryWithItsConfiguration) {
  ASSERT_FALSE(runWithTimeout(background(), {.path = "git", .args = {"init", "-q", project_}}, 60s)
                   .failure());
  src_.settings->SetProjectFolder((project_ / "").string());
  writeAll(project_ / "KORVEL.md", "project rules");
  skill("deploy", "---\nname: deploy\n---\nsteps", {"run.sh", "notes/a.txt"});
  writeAll(project_ / ".korvel" / "agents" / "reviewer.md", "review");
  writeAll(project_ / ".korvel" / "commands" / "ship.md", "ship it");
  writeAll(project_ / ".korvel" / "settings.json",
           R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [
                {"type": "command", "command": "echo hi"}]}]}})");
  writeAll(project_ / ".mcp.json", R"({"mcpServers": {"docs": {"command": "docs-server"}}})");
  src_.plugins = [] {
    return json::Array{
        json::Value::record({{"id", "p@m"}, {"name", "p"}, {"version", "1.0"}, {"enabled", true}})};
  };

  const Result r = run();
  EXPECT_EQ(member(r, "project_folder"), json::marshal((project_ / "").string()));
  const json::Value* git = r.find("git");
  ASSERT_TRUE(git && git->isObject()) << member(r, "git");
  EXPECT_EQ(member(*git, "root"), json::marshal(project_.string()));
  EXPECT_THAT(member(*git, "status"), HasSubstr("?? .korvel/"));
  EXPECT_EQ(member(list(r, "korvel_md")[0], "content"), "\"project rules\"");
  const json::Array skills = list(r, "skills");
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(member(skills[0], "files"), R"(["notes/a.txt","run.sh"])");
  ASSERT_EQ(list(r, "agents").size(), 1u);
  ASSERT_EQ(list(r, "commands").size(), 1u);
  EXPECT_EQ(member(list(r, "agents")[0], "content"), "\"review\"");
  EXPECT_EQ(member(list(r, "commands")[0], "name"), "\"ship\"");
  EXPECT_THAT(member(r, "hooks"), HasSubstr(R"("command":"echo hi")"));
  EXPECT_EQ(member(r, "mcp_servers"), R"({"docs":{"type":"stdio","command":"docs-server",)"
                                      R"("source":"project"}})");
  EXPECT_EQ(member(r, "plugins"), R"([{"id":"p@m","name":"p","version":"1.0","enabled":true}])");
  EXPECT_EQ(member(r, "note"), "<absent>");
}

TEST_F(ContextTool, NoGitWithoutDeveloperToolsWhenOnlyTheSystemsIsOnPath) {
  ASSERT_FALSE(runWithTimeout(background(), {.path = "git", .args = {"init", "-q", project_}}, 60s)
                   .failure());
  if (findOnPath(ownEnvironment(), "git") != "/usr/bin/git") GTEST_SKIP() << "git elsewhere";
  src_.settings->SetProjectFolder(project_.string());
  src_.developerTools = [](const ContextPtr&) { return false; };
  EXPECT_EQ(member(run(), "git"), "null");
}

// Control characters are written as six bytes each ("\u0001"), so a little
// text makes a large answer.
std::string wide(size_t n) { return std::string(n, '\x01'); }

size_t size(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? json::marshal(*m).size() : 0;
}

TEST_F(ContextTool, SkillFilesGoFirst) {
  src_.settings->SetProjectFolder(project_.string());
  // Four skills whose file lists alone are over the limit.
  std::vector<std::string> files;
  for (int i = 0; i < 200; ++i) files.push_back(wide(200) + "/" + std::to_string(i));
  for (const char* name : {"a", "b", "c", "d"}) skill(name, std::string(100000, 's'), files);

  const Result r = run();
  EXPECT_TRUE(fits(r));
  EXPECT_EQ(member(r, "note"), "\"配置太多，已省略部分内容。\"");
  const json::Array skills = list(r, "skills");
  ASSERT_EQ(skills.size(), 4u);
  for (const json::Value& s : skills) {
    EXPECT_EQ(member(s, "files"), "[]");
    EXPECT_EQ(size(s, "skill_md"), 100002u);  // the first budget holds them all
  }
}

TEST_F(ContextTool, EveryStepUntilAllTextsAreEmpty) {
  src_.settings->SetProjectFolder(project_.string());
  // Server definitions that no budget shrinks fill most of the answer ...
  writeAll(project_ / ".mcp.json", R"({"mcpServers": {"big": {"command": "x", "args": [")" +
                                       std::string(950000, 'x') + R"("]}}})");
  // ... so that even 32768 bytes of escaped text do not fit any more.
  skill("s", wide(300000));
  writeAll(project_ / ".korvel" / "agents" / "a.md", wide(300000));

  const Result r = run();
  EXPECT_TRUE(fits(r));
  EXPECT_EQ(member(r, "note"), "\"配置太多，已省略部分内容。\"");
  ASSERT_EQ(list(r, "skills").size(), 1u);
  ASSERT_EQ(list(r, "agents").size(), 1u);
  EXPECT_EQ(member(list(r, "skills")[0], "skill_md"), "\"\"");
  EXPECT_EQ(member(list(r, "skills")[0], "truncated"), "true");
  EXPECT_EQ(member(list(r, "agents")[0], "content"), "\"\"");
  EXPECT_GT(size(r, "mcp_servers"), 950000u);

  // Each smaller budget was tried first; none of them fitted.
  for (const int64_t budget : kContextBudgets) {
    EXPECT_FALSE(fits(contextResult(background(), src_, budget, false))) << budget;
  }
}

TEST_F(ContextTool, TheSmallestAnswerGoesOutEvenWhenTooLarge) {
  writeAll(home_ / ".korvel.json", R"({"mcpServers": {"big": {"command": "x", "args": [")" +
                                       std::string(1100000, 'x') + R"("]}}})");
  const Result r = run();
  EXPECT_FALSE(fits(r));
  EXPECT_EQ(member(r, "note"), "\"配置太多，已省略部分内容。\"");
  EXPECT_EQ(member(r, "ok"), "true");
}

TEST_F(ContextTool, AnEndedJobIsCancelledNotAnswered) {
  auto ctx = withCancel(background());
  ctx->cancel();
  EXPECT_THROW(contextReport(ctx, src_), Cancelled);
}

TEST_F(ContextTool, PlanIsAnInternalReadThatIgnoresItsArguments) {
  const ActionPlan p = contextPlan(src_);
  EXPECT_EQ(p.Class, ClassRead);
  EXPECT_EQ(p.Kind, "read");
  EXPECT_EQ(p.Label, "device_context");
  EXPECT_TRUE(p.Internal);
  EXPECT_FALSE(p.PausedOK || p.DenyReadOnly || p.InsideProject || p.SelfAuthorized);
  EXPECT_EQ(p.RuleKey, "");
  EXPECT_EQ(p.Activity, "");
  ASSERT_TRUE(p.Run);
  EXPECT_EQ(member(p.Run(background()), "ok"), "true");
}

}  // namespace
}  // namespace lumivar

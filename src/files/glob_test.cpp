/*
 * Tests the glob code at two levels: the pattern functions on plain strings, then
 * SearchTools::PlanGlob and its Run on real files in a temporary folder. The fixture makes that
 * folder both the project folder and HOME, so relative, "~/" and absolute patterns all lead into
 * it. Its helpers build a job from JSON arguments, plan it and, except where an error is expected,
 * run the plan and read the result record.
 */
#include "search/glob.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "files/grep.h"
#include "testing/env.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;

// Each row is checked twice: by the expression alone, then with the tail test in front as Glob
// does it. A row whose match is true therefore also proves that globTail did not promise too much.
TEST(GlobRegex, MatchesWholeRelativePathIgnoringCase) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"**/*.PY", "a.py", true},
      {"**/*.py", "x/y/A.PY", true},
      {"*.md", "a.md", true},
      {"*.md", "docs/a.md", false},
      {"**/*.md", "docs/a.md", true},
      {"**", "a/b/c", true},
      {"src/**", "src/a/b", true},
      {"src/**", "srcx/a", false},
      {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},
      {"?", "/", false},
      {"[abc", "[abc", true},
      {"[abc", "a", false},
      {"[!a]*.txt", "b.txt", true},
      {"[!a]*.txt", "a.txt", false},
      {"[a-c].txt", "B.txt", true},
      {"src/{a,b}/*.ts", "src/a/x.ts", true},
      {"src/{a,b}/*.ts", "src/b/x.ts", true},
      {"src/{a,b}/*.ts", "src/c/x.ts", false},
      {"{a,b", "a", true},  // unclosed group closed at the end
      {"{a,b", "b", true},
      {"{a,b", "{a,b", false},
      {"a}b,c", "a}b,c", true},  // outside a group both are literal
      {"a.b+c(d)", "a.b+c(d)", true},
      {"a.b", "axb", false},
      {"É*.txt", "été.txt", true},
      {"[\\]x", "\\x", true},
      {"**/*.C", "x/y.c", true},
      {"**/*.c", "y.cc", false},
      {"*.k", "a.\u212A", true},  // the Kelvin sign folds to k
      {"*.S", "a.\u017F", true},  // and the long s to s
      {"Makefile", "makefile", true},
      {"**/main.c", "main.c", true},  // "**/" may stand for no folder
      {"src/**/main.c", "src/main.c", true},
      {"****/main.c", "main.c", true},
      {"***/main.c", "main.c", false},  // "**" then "*/": one folder at least
      {"***/main.c", "a/main.c", true},
  };
  for (const Case& c : cases) {
    const auto re = GlobRegex(c.pattern);
    EXPECT_EQ(RE2::FullMatch(c.path, *re), c.match)
        << c.pattern << " vs " << c.path << " (" << globExpression(c.pattern) << ")";
    // The tail checked first never turns a match away.
    EXPECT_EQ(endsWithTail(c.path, globTail(c.pattern)) && RE2::FullMatch(c.path, *re), c.match)
        << c.pattern << " vs " << c.path << " tail " << globTail(c.pattern);
  }
}

// "[]" and "[!]" close at the first "]" and leave the class empty, while "a[z-a]" has a reversed
// range. RE2 refuses all three, and the message must quote the pattern as given, not the
// expression built from it.
TEST(GlobRegex, BadPatternRaises) {
  for (const char* p : {"[]", "[!]", "a[z-a]"}) {
    try {
      GlobRegex(p);
      ADD_FAILURE() << p;
    } catch (const ToolError& e) {
      EXPECT_EQ(e.Code, "invalid_arguments");
      EXPECT_EQ(e.Message, "匹配模式无效：" + std::string(p));
    }
  }
}

TEST(GlobTarget, AbsolutePatternCarriesItsBase) {
  struct Case {
    const char *pattern, *base, *rest;
  } cases[] = {
      {"/Users/ann/src/**/*.ts", "/Users/ann/src", "**/*.ts"},
      {"/etc/hosts", "/etc", "hosts"},
      {"/*.txt", "/", "*.txt"},
      {"/a/{b,c}/d", "/a", "{b,c}/d"},
      {"rel/*.c", "/base", "rel/*.c"},
  };
  for (const Case& c : cases) {
    const GlobTarget t = globTarget(c.pattern, "/base");
    EXPECT_EQ(t.base, c.base) << c.pattern;
    EXPECT_EQ(t.pattern, c.rest) << c.pattern;
  }
}

class GlobToolTest : public ::testing::Test {
 protected:
  // Members are initialized in the order they are declared, so tmp_ must stay before root_, root_
  // before home_, settings_ before files_ and files_ before tools_. The canonical path matters
  // because results are compared as text, and the temporary folder may be reached through a link.
  GlobToolTest()
      : root_(fs::canonical(tmp_.path()).string()),
        settings_(std::make_shared<Settings>()),
        files_(std::make_shared<FileTools>(settings_, std::make_shared<PathLocks>())),
        tools_(files_) {
    settings_->SetProjectFolder(root_);
  }

  // A file with modification time t seconds after the epoch.
  std::string file(const std::string& rel, time_t t = 1000) {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << "x";
    // The stream above is a temporary and closes at the end of its statement, so no later flush
    // can overwrite the time set here.
    const timespec times[2] = {{t, 0}, {t, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    return p.string();
  }
  // The arguments must be valid JSON, because the parse result is dereferenced unchecked.
  JobPtr job(const std::string& args) {
    auto j = std::make_shared<Job>();
    j->Scope = "s";
    j->args = Args(*json::tryParse(args));
    j->ctx = background();
    return j;
  }
  Result glob(const std::string& args) {
    const JobPtr j = job(args);
    return tools_.PlanGlob(j).Run(j->ctx);
  }
  std::vector<std::string> listed(const Result& r) {
    std::vector<std::string> out;
    for (const json::Value& v : *r.find("files")->asArray()) out.push_back(*v.asString());
    return out;
  }
  // Only plans and never calls Run, so an error returned here was raised before any walk started.
  ToolError error(const std::string& args) {
    try {
      tools_.PlanGlob(job(args));
    } catch (const ToolError& e) {
      return e;
    }
    ADD_FAILURE() << "no ToolError for " << args;
    return ToolError("", "");
  }

  testutil::TempDir tmp_;
  std::string root_;
  testutil::ScopedEnv home_{"HOME", root_};  // HOME is the test folder
  std::shared_ptr<Settings> settings_;
  std::shared_ptr<FileTools> files_;
  SearchTools tools_;
};

// a and c share time 100 and keep the order of the walk, after b at 300 and d at 200. e.txt is the
// newest but does not match, so it must not be counted.
TEST_F(GlobToolTest, NewestFirstTiesInWalkOrder) {
  const std::string a = file("a.md", 100);
  const std::string b = file("b.md", 300);
  const std::string c = file("docs/c.md", 100);
  const std::string d = file("docs/d.md", 200);
  file("e.txt", 999);
  const Result r = glob(R"({"pattern": "**/*.md"})");
  EXPECT_EQ(*r.find("path")->asString(), root_);
  EXPECT_EQ(r.find("count")->asNumber()->text, "4");
  EXPECT_EQ(listed(r), (std::vector<std::string>{b, d, a, c}));
  EXPECT_EQ(r.find("note"), nullptr);
  // "*" stops at "/", so the files in docs drop out unless path makes docs the base.
  EXPECT_EQ(listed(glob(R"({"pattern": "*.md"})")), (std::vector<std::string>{b, a}));
  EXPECT_EQ(listed(glob(R"({"pattern": "*.md", "path": "docs"})")),
            (std::vector<std::string>{d, c}));
  const Result none = glob(R"({"pattern": "*.zzz"})");
  EXPECT_EQ(none.find("count")->asNumber()->text, "0");
  EXPECT_TRUE(listed(none).empty());
}

// The times run from 1000 to 1249, so the newest 200 are f249 down to f50. The count still reports
// all 250, since it is taken before the list is shortened.
TEST_F(GlobToolTest, ManyMatchesListTheNewest200WithNote) {
  for (int i = 0; i < 250; ++i) file("m/f" + std::to_string(i) + ".log", 1000 + i);
  const Result r = glob(R"({"pattern": "m/*.log"})");
  EXPECT_EQ(r.find("count")->asNumber()->text, "250");
  const auto l = listed(r);
  ASSERT_EQ(l.size(), 200u);
  EXPECT_EQ(l.front(), root_ + "/m/f249.log");
  EXPECT_EQ(l.back(), root_ + "/m/f50.log");
  EXPECT_EQ(*r.find("note")->asString(), "结果太多，只列出最近修改的 200 个。请缩小匹配范围。");
}

TEST_F(GlobToolTest, SkippedFoldersAndLibraryOnlyWhenNamed) {
  const std::string nm = file("node_modules/p/i.js");
  const std::string git = file(".git/hooks/h.js");
  const std::string app = file("app.js");
  const std::string lib = file("Library/x.js");
  // Only app.js is left: the walk stays out of node_modules, .git and Library, although "**" would
  // match files inside them.
  EXPECT_EQ(listed(glob(R"({"pattern": "**/*.js"})")), (std::vector<std::string>{app}));
  // Naming node_modules opens every skipped folder.
  const auto withNm = listed(glob(R"({"pattern": "**/{node_modules,.git}/**/*.js"})"));
  // The two are the files in node_modules and .git; app.js lies in neither folder and does not
  // match.
  EXPECT_EQ(withNm.size(), 2u);
  EXPECT_EQ(listed(glob(R"({"pattern": "node_modules/**/*.js"})")), (std::vector<std::string>{nm}));
  EXPECT_EQ(listed(glob(R"({"pattern": "Library/*.js"})")), (std::vector<std::string>{lib}));
  // The expression ignores case and would accept Library/x.js, but the check that opens Library is
  // case-sensitive, so the walk never goes in.
  EXPECT_EQ(listed(glob(R"({"pattern": "library/*.js"})")), (std::vector<std::string>{}));
  (void)git;
}

// The working folder is moved away first, so a hit shows that the folder came from the pattern.
// The second call also passes "/" as path, which the absolute pattern overrides. The file in sub
// stays out because "*" does not cross "/".
TEST_F(GlobToolTest, HomeAndAbsolutePatterns) {
  const std::string doc = file("Documents/n.txt");
  file("Documents/sub/no.txt");
  fs::create_directories(root_ + "/elsewhere");
  files_->SetWorkingDirectory("s", root_ + "/elsewhere");
  EXPECT_EQ(listed(glob(R"({"pattern": "~/Documents/*.txt"})")), (std::vector<std::string>{doc}));
  const Result abs = glob(R"({"pattern": ")" + root_ + R"(/Documents/*.txt", "path": "/"})");
  EXPECT_EQ(*abs.find("path")->asString(), root_ + "/Documents");
  EXPECT_EQ(listed(abs), (std::vector<std::string>{doc}));
}

// Following dirlink would list the same file under a second path, and filelink.txt matches the
// pattern by name; neither may appear.
TEST_F(GlobToolTest, LinksNotFollowedOrListed) {
  const std::string real = file("real/a.txt");
  fs::create_directory_symlink(root_ + "/real", root_ + "/dirlink");
  fs::create_symlink(real, root_ + "/filelink.txt");
  EXPECT_EQ(listed(glob(R"({"pattern": "**/*.txt"})")), (std::vector<std::string>{real}));
}

// The walk stops after two entries, before it has found a file. The note must appear even with
// nothing listed, because Glob also adds it when the walk reports that it was limited.
TEST_F(GlobToolTest, WalkLimitAddsNote) {
  for (int i = 0; i < 5; ++i) file("d" + std::to_string(i) + "/f.txt");
  WalkLimits limits;
  limits.maxEntries = 2;
  SearchTools small(files_, limits);
  const JobPtr j = job(R"({"pattern": "**"})");
  const Result r = small.PlanGlob(j).Run(j->ctx);
  EXPECT_EQ(r.find("count")->asNumber()->text, "0");
  EXPECT_EQ(*r.find("note")->asString(), "结果太多，只列出最近修改的 0 个。请缩小匹配范围。");
}

// The rows cover a blank pattern, a path of the wrong type, a missing folder, a file given as the
// folder, a missing folder taken from the pattern itself, a class RE2 refuses and a missing
// pattern.
TEST_F(GlobToolTest, ArgumentErrors) {
  file("f.txt");
  struct Case {
    std::string args, code, message;
  } cases[] = {
      {R"({"pattern": "  "})", "invalid_arguments", "请提供匹配模式，例如 **/*.py。"},
      {R"({"pattern": "*", "path": 3})", "invalid_arguments", "参数 path 应该是文字。"},
      {R"({"pattern": "*", "path": "nope"})", "not_found", "文件夹不存在：" + root_ + "/nope"},
      {R"({"pattern": "*", "path": "f.txt"})", "not_found", "文件夹不存在：" + root_ + "/f.txt"},
      {R"({"pattern": "/nope/x/*.c"})", "not_found", "文件夹不存在：/nope/x"},
      {R"({"pattern": "[!]"})", "invalid_arguments", "匹配模式无效：[!]"},
      {R"({})", "invalid_arguments", "缺少参数 pattern。"},
  };
  for (const Case& c : cases) {
    const ToolError e = error(c.args);
    EXPECT_EQ(e.Code, c.code) << c.args;
    EXPECT_EQ(e.Message, c.message) << c.args;
  }
}

TEST_F(GlobToolTest, PlanShapeAndTrimmedPattern) {
  file("f.txt");
  // JSON turns the \n in the raw string into a real newline, so trimming has to remove it as well
  // as the space in front.
  const ActionPlan p = tools_.PlanGlob(job(R"({"pattern": " *.txt\n"})"));
  EXPECT_EQ(p.Class, ClassRead);
  EXPECT_EQ(p.Kind, "read");
  EXPECT_EQ(p.Label, root_);
  EXPECT_EQ(p.RuleKey, "read");
  EXPECT_EQ(listed(p.Run(background())), (std::vector<std::string>{root_ + "/f.txt"}));
}

// The plan is made under the job's own context and run under a cancelled one: Run has to obey the
// context it is handed, not the one from planning.
TEST_F(GlobToolTest, CancelledJobEndsCancelled) {
  file("a/b.txt");
  const JobPtr j = job(R"({"pattern": "**"})");
  const ActionPlan p = tools_.PlanGlob(j);
  const ContextPtr ctx = withCancel(background());
  ctx->cancel();
  EXPECT_THROW(p.Run(ctx), Cancelled);
}

}  // namespace
}  // namespace lumivar

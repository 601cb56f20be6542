/*
 * Runs grep on small trees written to a temporary folder and checks file order, line markers,
 * counts, paging, notes and error texts. The fixture writes files with fixed modification times,
 * turns JSON text into a job, plans it and runs the plan, so a test passes through the argument
 * checks, the walk and the search together. Its error helper stops after planning, since bad
 * arguments must be refused before a search starts. Further tests aim at the shortcuts, comparing
 * them with a plain loop in path order or with files built to mislead them.
 */
#include "files/grep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "base/path_text.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;

class GrepTest : public ::testing::Test {
 protected:
  // The root is made canonical because a temporary folder may be reached through a symbolic link,
  // and the tests compare full paths built from root_ with the ones grep returns. As the project
  // folder, it is also what a relative "path" argument is resolved against.
  GrepTest()
      : root_(fs::canonical(tmp_.path()).string()),
        settings_(std::make_shared<Settings>()),
        files_(std::make_shared<FileTools>(settings_, std::make_shared<PathLocks>())),
        tools_(files_) {
    settings_->SetProjectFolder(root_);
  }

  std::string file(const std::string& rel, const std::string& bytes, time_t t = 1000) {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement. Were it
    // still open below, a later write could replace the modification time just set.
    std::ofstream(p, std::ios::binary) << bytes;
    const timespec times[2] = {{t, 0}, {t, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    return p.string();
  }
  // The text must be valid JSON, as the parsed value is dereferenced unchecked; grep's own
  // argument checks begin after this.
  JobPtr job(const std::string& args) {
    auto j = std::make_shared<Job>();
    j->Scope = "s";
    j->args = Args(*json::tryParse(args));
    j->ctx = background();
    return j;
  }
  Result grep(const std::string& args) {
    const JobPtr j = job(args);
    return tools_.PlanGrep(j).Run(j->ctx);
  }
  std::string content(const std::string& args) {
    const Result r = grep(args);
    const json::Value* c = r.find("content");
    // A missing or non-text content gives this marker, so a test expecting empty content cannot
    // pass by accident.
    return c && c->isString() ? *c->asString() : "<no content>";
  }
  static std::vector<std::string> listed(const Result& r) {
    std::vector<std::string> out;
    for (const json::Value& v : *r.find("files")->asArray()) out.push_back(*v.asString());
    return out;
  }
  static std::string num(const Result& r, const char* key) {
    const json::Value* v = r.find(key);
    return v && v->isNumber() ? v->asNumber()->text : "<none>";
  }
  // Only plans the job and never runs it, so a test using this also shows that the error is raised
  // at planning. If planning succeeds, the test is marked as failed and an empty error is returned
  // for the comparisons that follow.
  ToolError error(const std::string& args) {
    try {
      tools_.PlanGrep(job(args));
    } catch (const ToolError& e) {
      return e;
    }
    ADD_FAILURE() << "no ToolError for " << args;
    return ToolError("", "");
  }

  // Members are built in this order, and each of the later ones needs an earlier one: root_ reads
  // tmp_, files_ takes settings_, and tools_ takes files_.
  testutil::TempDir tmp_;
  std::string root_;
  std::shared_ptr<Settings> settings_;
  std::shared_ptr<FileTools> files_;
  SearchTools tools_;
};

TEST_F(GrepTest, DefaultModeListsNewestFirstUpTo250) {
  for (int i = 0; i < 260; ++i) {
    file("d/f" + std::to_string(i) + ".txt", "a\nneedle here\n", 1000 + i);
  }
  // The newest file of all, but without the pattern: it would come first if files were listed
  // before being matched.
  file("d/other.txt", "nothing\n", 5000);
  const Result r = grep(R"({"pattern": "needle"})");
  EXPECT_EQ(*r.find("mode")->asString(), "files_with_matches");
  // num_files counts the matches before paging, so it stays 260 while the list stops at 250.
  // Newest first, those run from f259 down to f10; an offset of 258 leaves f1 and f0, and a
  // head_limit of 0 lifts the limit.
  EXPECT_EQ(num(r, "num_files"), "260");
  const auto l = listed(r);
  ASSERT_EQ(l.size(), 250u);
  EXPECT_EQ(l.front(), root_ + "/d/f259.txt");
  EXPECT_EQ(l.back(), root_ + "/d/f10.txt");
  // A list shortened by paging is not an incomplete search, so it carries no note.
  EXPECT_EQ(r.find("note"), nullptr);
  EXPECT_EQ(listed(grep(R"({"pattern": "needle", "head_limit": 0})")).size(), 260u);
  EXPECT_EQ(listed(grep(R"({"pattern": "needle", "offset": 258})")),
            (std::vector<std::string>{root_ + "/d/f1.txt", root_ + "/d/f0.txt"}));
  EXPECT_TRUE(listed(grep(R"({"pattern": "absent"})")).empty());
}

TEST_F(GrepTest, ContentGroupsContextAndNumbers) {
  const std::string p = file("a.txt", "l1\nhit2\nl3\nl4\nhit5\nl6\nl7\nl8\nl9\nhit10\n");
  EXPECT_EQ(content(R"({"pattern": "hit", "output_mode": "content", "-C": 1})"),
            p + "-1-l1\n" + p + ":2:hit2\n" + p + "-3-l3\n" + p + "-4-l4\n" + p + ":5:hit5\n" + p +
                "-6-l6\n--\n" + p + "-9-l9\n" + p + ":10:hit10");
  EXPECT_EQ(content(R"({"pattern": "hit[25]", "output_mode": "content", "-C": 1, "-n": false})"),
            p + "-l1\n" + p + ":hit2\n" + p + "-l3\n" + p + "-l4\n" + p + ":hit5\n" + p + "-l6");
  // -B overrides -C for the lines before; -A keeps the value of -C.
  EXPECT_EQ(content(R"({"pattern": "hit10|l6", "output_mode": "content", "-C": 5, "-B": 2})"),
            p + "-4-l4\n" + p + "-5-hit5\n" + p + ":6:l6\n" + p + "-7-l7\n" + p + "-8-l8\n" + p +
                "-9-l9\n" + p + ":10:hit10");
  // Without context, matches that are not adjacent are still set apart.
  const Result r = grep(R"({"pattern": "hit", "output_mode": "content"})");
  EXPECT_EQ(*r.find("content")->asString(),
            p + ":2:hit2\n--\n" + p + ":5:hit5\n--\n" + p + ":10:hit10");
  // The three matches and the two "--" separators all count as output lines, which also means that
  // paging counts them.
  EXPECT_EQ(num(r, "num_lines"), "5");
  EXPECT_EQ(num(r, "num_files"), "1");
}

TEST_F(GrepTest, CountModeAndPagingOfLines) {
  std::string many;
  for (int i = 1; i <= 30; ++i) many += "x" + std::to_string(i) + "\n";
  const std::string b = file("b.txt", many);
  const std::string a = file("A.txt", "x\nx\r\n");
  const Result c = grep(R"({"pattern": "x", "output_mode": "count"})");
  // Sorted by lower-case path: A.txt before b.txt.
  EXPECT_EQ(*c.find("content")->asString(), a + ":2\n" + b + ":30");
  EXPECT_EQ(num(c, "num_lines"), "2");
  EXPECT_EQ(num(c, "num_files"), "2");
  const Result r =
      grep(R"({"pattern": "x", "output_mode": "content", "offset": 10, "head_limit": 5})");
  EXPECT_EQ(num(r, "num_lines"), "32");  // A's two lines, then b's thirty
  EXPECT_EQ(*r.find("content")->asString(),
            b + ":9:x9\n" + b + ":10:x10\n" + b + ":11:x11\n" + b + ":12:x12\n" + b + ":13:x13");
  // An offset past the end gives empty content, not an error.
  EXPECT_EQ(content(R"({"pattern": "x", "output_mode": "content", "offset": 99})"), "");
}

TEST_F(GrepTest, MultilineMarksEveryLineOfAMatch) {
  const std::string p = file("m.txt", "a foo\r\nmiddle\r\nbar z\r\nfoo bar\r\nend\r\n");
  EXPECT_EQ(content(R"({"pattern": "foo.*bar", "output_mode": "content", "multiline": true})"),
            p + ":1:a foo\n" + p + ":2:middle\n" + p + ":3:bar z\n" + p + ":4:foo bar");
  // Without multiline only the line holding both matches.
  EXPECT_EQ(content(R"({"pattern": "foo.*bar", "output_mode": "content"})"), p + ":4:foo bar");
  // Empty matches mark their lines; the empty piece after the last line end
  // is not a line.
  EXPECT_EQ(
      num(grep(R"({"pattern": "^", "output_mode": "count", "multiline": true})"), "num_lines"),
      "1");
  // num_lines above counts the lines of output, one for each matching file; the five marked lines
  // of the file are the number shown here.
  EXPECT_EQ(content(R"({"pattern": "^", "output_mode": "count", "multiline": true})"), p + ":5");
  EXPECT_EQ(content(R"({"pattern": "z$", "output_mode": "count", "multiline": true})"), p + ":1");
  EXPECT_EQ(content(R"({"pattern": "(?-s)foo.", "output_mode": "count", "multiline": true})"),
            p + ":1");
  EXPECT_EQ(
      content(R"({"pattern": "E\\nB", "output_mode": "count", "multiline": true, "-i": true})"),
      p + ":2");
}

TEST_F(GrepTest, TypeAndGlobFilters) {
  // The near misses matter: e.pyc must not pass for .py, b.PYW tests letter case, and noext has no
  // extension at all.
  for (const char* n : {"a.py", "b.PYW", "c.pyi", "d.txt", "e.pyc", "docs/x.md", "docs/sub/y.md",
                        "z.md", "noext"}) {
    file(n, "hit\n");
  }
  // extra is pasted into the JSON object and so must begin with a comma. The files share one
  // modification time, so the names are sorted here to keep the comparisons independent of the
  // order of ties.
  auto names = [&](const std::string& extra) {
    std::vector<std::string> out;
    for (const auto& p : listed(grep(R"({"pattern": "hit", "head_limit": 0)" + extra + "}"))) {
      out.push_back(p.substr(root_.size() + 1));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(R"(, "type": "PY")"), (std::vector<std::string>{"a.py", "b.PYW", "c.pyi"}));
  EXPECT_EQ(names(R"(, "glob": "*.md")"),
            (std::vector<std::string>{"docs/sub/y.md", "docs/x.md", "z.md"}));
  // A "/" in the glob makes it apply to the path below the searched folder, and "*" does not cross
  // a "/", so docs/sub/y.md stays out. Without a slash, as above, the name alone is compared at
  // any depth.
  EXPECT_EQ(names(R"(, "glob": "docs/*.md")"), (std::vector<std::string>{"docs/x.md"}));
  // Both filters must pass: d.txt fits the glob but is dropped by the type.
  EXPECT_EQ(names(R"(, "glob": "*.{md,txt}", "type": "md")"),
            (std::vector<std::string>{"docs/sub/y.md", "docs/x.md", "z.md"}));
  // Empty filters count as absent, so all nine files are found.
  EXPECT_EQ(names(R"(, "glob": "", "type": "")").size(), 9u);
  const ToolError e = error(R"({"pattern": "x", "type": "lua"})");
  EXPECT_EQ(e.Message, "不认识的文件类型：lua。可以改用 glob，例如 *.py。");
}

TEST_F(GrepTest, SingleFileAndSkippedFiles) {
  const std::string one = file("one.txt", "needle\n");
  file("two.txt", "needle\n");
  // The length is passed explicitly because a plain C string would end at the NUL, the very byte
  // that makes this file binary.
  file("bin.dat", std::string("needle\0\n", 8));
  const std::string big = file("big.log", "needle\n");
  // Extends the file to 20 MiB, twice the size limit, without writing the data.
  ASSERT_EQ(::truncate(big.c_str(), 20 << 20), 0);
  // The literal is split because "e" and "d" are hex digits and would be read as part of the \xff
  // escape.
  const std::string lossy = file("lossy.txt",
                                 "ne\xff"
                                 "edle\nneedle \xfe\n");
  // A byte order mark and seven UTF-16 little-endian characters, 16 bytes in all; the file must be
  // decoded before "needle" can be found in it.
  const std::string u16 = file("u16.txt", std::string("\xff\xfen\0e\0e\0d\0l\0e\0\n\0", 16));
  const Result r = grep(R"({"pattern": "needle", "path": "one.txt", "output_mode": "content"})");
  EXPECT_EQ(*r.find("content")->asString(), one + ":1:needle");
  // The "." in "ne.edle" has to match the replacement character put in place of the invalid byte.
  // bin.dat and big.log are missing from the expected text because binary and oversized files are
  // skipped without an error.
  EXPECT_EQ(content(R"({"pattern": "needle|ne.edle", "output_mode": "content"})"),
            lossy +
                ":1:ne\xEF\xBF\xBD"
                "edle\n" +
                lossy + ":2:needle \xEF\xBF\xBD\n" + one + ":1:needle\n" + root_ +
                "/two.txt:1:needle\n" + u16 + ":1:needle");
}

TEST_F(GrepTest, LongLinesAndOutputBounds) {
  const std::string longLine = std::string(499, 'a') + "é" + "tail";
  const std::string p = file("long.txt", "needle" + longLine + "\n");
  // The limit is 500 characters of the line itself, path and number not counted: 6 for "needle"
  // and 494 of the letter a, then the ellipsis.
  EXPECT_EQ(content(R"({"pattern": "needle", "output_mode": "content"})"),
            p + ":1:needle" + std::string(494, 'a') + "…");
  // 300 lines of about 560 bytes: the content is cut at 120000 bytes.
  std::string text;
  // Even without path and number, 300 lines of 411 bytes with their line feed make 123300 bytes,
  // so the content bound is passed however short the temporary path is.
  for (int i = 0; i < 300; ++i) text += "hit " + std::string(400, 'b') + "ééé\n";
  file("many.txt", text);
  const Result r = grep(R"({"pattern": "hit", "output_mode": "content", "head_limit": 0})");
  const std::string c = *r.find("content")->asString();
  const std::string marker = "\n…[输出太长，已截断]";
  ASSERT_GT(c.size(), marker.size());
  EXPECT_EQ(c.substr(c.size() - marker.size()), marker);
  EXPECT_LE(c.size() - marker.size(), kGrepMaxContentBytes);
  // The cut moves back to a character boundary and so may lose up to 3 bytes, the most an
  // incomplete UTF-8 character can leave.
  EXPECT_GT(c.size() - marker.size(), kGrepMaxContentBytes - 4);
  // Only the text shown is cut: the count still covers all 300 lines, and the note tells of the
  // cut.
  EXPECT_EQ(num(r, "num_lines"), "300");
  EXPECT_EQ(*r.find("note")->asString(),
            "搜索范围太大，结果可能不完整。请缩小 path、glob 或 type。");
}

TEST_F(GrepTest, StopsAfter400000BytesOfOutput) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += "hit " + std::string(400, 'c') + "\n";
  file("a.txt", text);  // about 230000 bytes of output lines each
  file("b.txt", text);
  file("c.txt", text);
  const Result r = grep(R"({"pattern": "hit", "output_mode": "count"})");
  EXPECT_EQ(num(r, "num_files"), "3");  // count lines are short
  EXPECT_EQ(r.find("note"), nullptr);
  const Result content = grep(R"({"pattern": "hit", "output_mode": "content", "head_limit": 1})");
  // Two files exceed the bound by their line text alone: 1000 lines of 405 bytes are 405000. The
  // file that crosses it is kept whole, giving 1000 lines, and c.txt is never taken. A head_limit
  // of 1 shortens the page, not the search.
  EXPECT_EQ(num(content, "num_files"), "2");
  EXPECT_EQ(num(content, "num_lines"), "1000");
  EXPECT_NE(content.find("note"), nullptr);
}

TEST_F(GrepTest, ArgumentErrors) {
  file("f.txt", "x\n");
  const std::string re2Prefix = "正则表达式无效（RE2 语法，不支持后向引用和环视）：";
  // With an empty code, only the error code is compared and the wording is left open. Where the
  // JSON text itself contains a parenthesis followed by a quote, the raw string needs a delimiter
  // of its own, such as j, or it would end there.
  struct Case {
    std::string args, code, message;
  } cases[] = {
      {R"({})", "invalid_arguments", "缺少参数 pattern。"},
      {R"({"pattern": "x", "path": ""})", "", ""},  // Resolve's own message
      {R"({"pattern": "x", "path": 1})", "invalid_arguments", "参数 path 应该是文字。"},
      {R"({"pattern": "x", "output_mode": "lines"})", "invalid_arguments",
       "output_mode 只能是 files_with_matches、content 或 count。"},
      {R"({"pattern": "x", "output_mode": 2})", "invalid_arguments",
       "参数 output_mode 应该是文字。"},
      {R"({"pattern": "x", "-i": "yes"})", "invalid_arguments", "参数 -i 应该是 true 或 false。"},
      {R"({"pattern": "x", "multiline": 1})", "invalid_arguments",
       "参数 multiline 应该是 true 或 false。"},
      {R"({"pattern": "(a)\\1"})", "invalid_arguments", re2Prefix + "invalid escape sequence: \\1"},
      {R"j({"pattern": "a(?=b)"})j", "invalid_arguments", re2Prefix + "invalid perl operator: (?="},
      {R"({"pattern": "x", "-n": 0})", "invalid_arguments", "参数 -n 应该是 true 或 false。"},
      {R"({"pattern": "x", "glob": "[]"})", "invalid_arguments", "匹配模式无效：[]"},
      {R"({"pattern": "x", "glob": 5})", "invalid_arguments", "参数 glob 应该是文字。"},
      {R"({"pattern": "x", "type": []})", "invalid_arguments", "参数 type 应该是文字。"},
      {R"({"pattern": "x", "path": "missing"})", "not_found", "路径不存在：" + root_ + "/missing"},
  };
  for (const Case& c : cases) {
    const ToolError e = error(c.args);
    if (c.code.empty()) {
      EXPECT_EQ(e.Code, "invalid_arguments") << c.args;
      continue;
    }
    EXPECT_EQ(e.Code, c.code) << c.args;
    EXPECT_EQ(e.Message, c.message) << c.args;
  }
  // Integer bounds come from the accessor.
  for (const char* a :
       {R"({"pattern": "x", "-C": 51})", R"({"pattern": "x", "-A": -1})",
        R"({"pattern": "x", "head_limit": 100001})", R"({"pattern": "x", "offset": 1000001})"}) {
    EXPECT_EQ(error(a).Code, "invalid_arguments") << a;
  }
}

TEST_F(GrepTest, PlanShapeAndCaseFlag) {
  const std::string p = file("f.txt", "Needle\n");
  const ActionPlan plan = tools_.PlanGrep(job(R"({"pattern": "needle", "-i": true})"));
  EXPECT_EQ(plan.Class, ClassRead);
  EXPECT_EQ(plan.Kind, "read");
  EXPECT_EQ(plan.Label, root_);
  EXPECT_EQ(plan.RuleKey, "read");
  // The plan runs with a context other than the job's, so it must use the one passed to Run.
  EXPECT_EQ(listed(plan.Run(background())), (std::vector<std::string>{p}));
  EXPECT_TRUE(listed(grep(R"({"pattern": "needle"})")).empty());
}

TEST_F(GrepTest, SkippedFoldersUnlessThePathNamesThem) {
  file("node_modules/p/i.js", "hit\n");
  file("src/a.js", "hit\n");
  // Only src/a.js is found. In the next search the folder's own path contains node_modules, which
  // turns the skipping off.
  EXPECT_EQ(listed(grep(R"({"pattern": "hit"})")).size(), 1u);
  EXPECT_EQ(listed(grep(R"({"pattern": "hit", "path": "node_modules"})")).size(), 1u);
}

TEST_F(GrepTest, CancelledJobEndsCancelled) {
  for (int i = 0; i < 600; ++i) file("f" + std::to_string(i) + ".txt", "hit\n");
  const ActionPlan plan = tools_.PlanGrep(job(R"({"pattern": "hit"})"));
  const ContextPtr ctx = withCancel(background());
  // Cancelled before the run starts, so the outcome does not depend on timing.
  ctx->cancel();
  EXPECT_THROW(plan.Run(ctx), Cancelled);
  // A single file is searched without a walk: the search itself checks.
  const ActionPlan one = tools_.PlanGrep(job(R"({"pattern": "hit", "path": "f1.txt"})"));
  EXPECT_THROW(one.Run(ctx), Cancelled);
}

// In the default mode a file can be decided by its first lines; the rest
// of the rules still apply to it.
TEST_F(GrepTest, EarlyMatchesKeepTheFileRules) {
  const std::string filler = std::string(60, 'f') + "\n";
  // The text grows past 40000 bytes, more than the first read of 32 KiB, so the file is not whole
  // after that read and its first lines can decide.
  std::string text = "hit first\n";
  while (text.size() < 40000) text += filler;
  const std::string plain = file("plain.txt", text);
  file("bom.txt", "\xEF\xBB\xBF" + text);
  std::string huge = text;
  while (huge.size() <= static_cast<size_t>(kGrepMaxFileBytes)) huge += filler;
  file("huge.txt", huge);  // too large, though its first line matches
  // The NUL lies at byte 7000, after a first line that matches: the file must be recognised as
  // binary before that match counts.
  file("binary.txt", text.substr(0, 7000) + '\0' + text);
  // The long line starts at byte 2 and its "hit" at byte 32772, just past the first 32768 bytes.
  // The first piece therefore ends inside the run of x, and only "a" is a complete line in it.
  std::string late = "a\n" + std::string(32770, 'x') + "hit\n" + filler +
                     filler;  // the line crosses the first piece
  const std::string crossing = file("crossing.txt", late);
  file("lossy.txt", "\xFF" + text);  // repaired: the first line reads "\uFFFDhit first"
  struct Case {
    const char* pattern;
    std::vector<std::string> want;
  } cases[] = {
      {"hit", {root_ + "/bom.txt", crossing, root_ + "/lossy.txt", plain}},
      {"^hit", {root_ + "/bom.txt", plain}},
      {"^.hit", {root_ + "/lossy.txt"}},
      {"xhit", {crossing}},
      {"x+hit$", {crossing}},
      {"x$", {}},  // true of the line's part in the first piece only
  };
  for (const Case& c : cases) {
    std::vector<std::string> got =
        listed(grep(std::string(R"({"pattern": ")") + c.pattern + "\"}"));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.pattern;
  }
}

// The search goes through files as the walk finds them and leaves the rest
// unsearched once it holds enough output; what it returns must still be what
// a search in path order that stops at the bounds returns.
TEST_F(GrepTest, SameResultAsASearchInPathOrder) {
  // A folder's files are searched when it is listed, before its subfolders,
  // though names like "zz" put them after the subfolders in path order.
  const char* const dirs[] = {"", "a", "a/a", "a/a/a", "B", "B/a", "b-c", "b/c", "M/n/o", "m"};
  // The fixed seed gives the same sequence of random numbers on each run, so a failure can be
  // repeated.
  std::mt19937 rng(5);
  for (int i = 0; i < 300; ++i) {
    std::string text;
    const int lines = static_cast<int>(rng() % 60);
    for (int k = 0; k < lines; ++k) {
      text += (rng() % 3 ? "hit " : "miss ") + std::string(rng() % 300, 'x') + "\n";
    }
    if (rng() % 7 == 0) text += "rare\n";
    const char* const names[] = {"zz", "Zz", "f", "_"};
    // The number keeps names unique even where "zz" and "Zz" are the same to the file system. With
    // only five modification times many files tie, which tests the order among equals too.
    file(std::string(dirs[rng() % 10]) + "/" + names[rng() % 4] + std::to_string(i) + ".txt", text,
         1000 + static_cast<time_t>(rng() % 5));
  }
  // The reference: every file, sorted by path ignoring case, searched in turn.
  WalkResult all = walk(background(), root_);
  std::stable_sort(all.files.begin(), all.files.end(), [](const FoundFile& a, const FoundFile& b) {
    return lowerCase(a.path) < lowerCase(b.path);
  });
  // The patterns differ in how much they find: "hit" is in about two thirds of the lines and takes
  // content mode past the output bound, "rare" is in about one file of seven, and "x{290}" needs
  // one of the longest runs.
  for (const char* pattern : {"hit", "rare", "x{290}"}) {
    for (const char* mode : {"content", "count", "files_with_matches"}) {
      // wholeText and literal stay null while the reference is made, so it does not use the
      // shortcuts it is meant to check.
      GrepQuery q;
      q.regex = std::make_shared<const RE2>(pattern);
      q.mode = *grepModeNamed(mode);
      std::vector<std::string> lines;
      std::vector<FoundFile> matching;
      size_t total = 0;
      bool limited = false;
      for (const FoundFile& f : all.files) {
        std::ifstream in(f.path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        std::vector<std::string> out;
        if (!searchFile(background(), f.path, text, q, out)) continue;
        matching.push_back(f);
        for (std::string& l : out) {
          total += l.size() + 1;
          lines.push_back(std::move(l));
        }
        // Tested after the file's lines are added, as in Found::add, so the crossing file belongs
        // to the result. The bound on files is left out because 300 files cannot reach it.
        if (total > kGrepMaxOutputBytes) {
          limited = true;
          break;
        }
      }
      const std::string what = std::string(pattern) + " " + mode;
      const Result r = grep(std::string(R"({"head_limit": 0, "pattern": ")") + pattern +
                            R"(", "output_mode": ")" + mode + "\"}");
      // With no time to search while walking, every file is searched in order.
      q.limit = 0;
      prepareWholeText(q, pattern);
      q.walkSearchTime = std::chrono::seconds(0);
      // The whole results are compared, so searching during the walk and searching purely in path
      // order must agree in each field, not only in those checked below.
      EXPECT_EQ(lumivar::grep(background(), root_, q), r) << what;
      EXPECT_EQ(num(r, "num_files"), std::to_string(matching.size())) << what;
      if (std::string(mode) == "files_with_matches") {
        sortNewestFirst(matching);
        std::vector<std::string> want;
        for (const FoundFile& f : matching) want.push_back(f.path);
        EXPECT_EQ(listed(r), want) << what;
        continue;
      }
      EXPECT_EQ(num(r, "num_lines"), std::to_string(lines.size())) << what;
      std::string joined;
      for (const std::string& l : lines) joined += (joined.empty() ? "" : "\n") + l;
      const std::string got = *r.find("content")->asString();
      // Comparing the first 100000 bytes stays clear of the cut at 120000 and the marker added
      // there.
      EXPECT_EQ(got.substr(0, std::min<size_t>(got.size(), 100000)),
                joined.substr(0, std::min<size_t>(joined.size(), 100000)))
          << what;
      // In content mode the 120000-byte cut adds the note as well.
      if (limited || std::string(mode) == "count") {
        EXPECT_EQ(r.find("note") != nullptr, limited) << what;
      }
    }
  }
}

// Plain strings are looked for in the bytes as read when no line text is
// shown; invalid UTF-8 must not change which lines match.
TEST_F(GrepTest, InvalidUtf8GivesTheSameLinesInEveryMode) {
  const std::string p = file("bad.txt",
                             "\xFFstatic\n\xC3(\nfoo static\xE4\xB8\n\xE4\xB8\xAD\xF0static\n"
                             "\xEF\xBB\xBF\xED\xA0\x80x\n");
  struct Case {
    const char* pattern;
    const char* count;  // count mode
    const char* lines;  // content mode, line numbers
  } cases[] = {
      {"static", "3", "1,3,4"},     {"中", "1", "4"},
      {"\uFFFD", "5", "1,2,3,4,5"},  // shows where bytes were replaced
      {"\uFFFDstatic", "2", "1,4"}, {"static\\n", "0", ""},
  };
  for (const Case& c : cases) {
    std::string args = std::string(R"({"pattern": ")") + c.pattern + "\"";
    const Result count = grep(args + R"(, "output_mode": "count"})");
    // In count mode num_lines is the number of files listed, so 0 means that there is no content
    // line to compare.
    const std::string counted =
        num(count, "num_lines") == "0" ? "0" : *count.find("content")->asString();
    EXPECT_EQ(counted, std::string(c.count) == "0" ? "0" : p + ":" + c.count) << c.pattern;
    const Result listed = grep(args + "}");
    EXPECT_EQ(num(listed, "num_files"), std::string(c.count) == "0" ? "0" : "1") << c.pattern;
    std::string numbers;
    std::istringstream content(
        *grep(args + R"(, "output_mode": "content"})").find("content")->asString());
    for (std::string line; std::getline(content, line);) {
      if (line == "--") continue;
      // Drops the path and the colon after it, leaving "3:foo static..." from which the number is
      // taken.
      const std::string rest = line.substr(p.size() + 1);
      numbers += (numbers.empty() ? "" : ",") + rest.substr(0, rest.find(':'));
    }
    EXPECT_EQ(numbers, c.lines) << c.pattern;
  }
}

TEST(GrepHelpers, LineAtAndExtensions) {
  const std::vector<size_t> starts = {0, 4, 9, 9, 15};
  const std::pair<size_t, size_t> cases[] = {{0, 0}, {3, 0},  {4, 1},  {8, 1},
                                             {9, 3}, {14, 3}, {15, 4}, {99, 4}};
  for (auto [offset, want] : cases) EXPECT_EQ(lineAt(starts, offset), want) << offset;
  const std::vector<std::string> ext = {".py", ".pyw"};
  EXPECT_TRUE(hasExtension("a.PY", ext));
  EXPECT_TRUE(hasExtension("a.b.pyw", ext));
  // Without a dot there is no extension, even when the whole name equals one.
  EXPECT_FALSE(hasExtension("py", ext));
  EXPECT_FALSE(hasExtension("a.pyc", ext));
  EXPECT_EQ(typeExtensions("Cpp")->size(), 6u);
  EXPECT_FALSE(typeExtensions("lua"));
}

}  // namespace
}  // namespace lumivar

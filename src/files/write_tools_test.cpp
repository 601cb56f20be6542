/*
 * Runs the write and edit tools on real files in a temporary project and checks the bytes, modes,
 * results and checkpoint entries they leave. The helpers follow the tools' own course: put makes a
 * file, read records it as seen by a scope, and write or edit plans and runs a change in one call.
 * An existing file must therefore be passed to read before its first change, while later changes
 * rely on the stamp of the previous one. Failure tests also check that the file and its
 * checkpoints stay as they were.
 */
#include "files/write_tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/digest.h"
#include "base/path_text.h"
#include "checkpoints/checkpoints.h"
#include "files/file_change.h"
#include "testing/immutable.h"
#include "testing/temp_dir.h"
#include "testing/tool_error.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;

using testutil::Immutable;
using testutil::readAll;

// If stat fails, the check is recorded as failed and the zeroed struct gives mode 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A missing or non-string key gives a marker text, so a failed comparison names the key instead of
// crashing the test.
std::string str(const Result& r, const char* key) {
  const json::Value* v = r.find(key);
  return v && v->isString() ? *v->asString() : "<missing " + std::string(key) + ">";
}

class WriteToolsTest : public ::testing::Test {
 protected:
  // The project folder is set but not created here. Tests get it through put, or through a write
  // that makes the missing parents.
  WriteToolsTest() { settings->SetProjectFolder(root); }
  // Runs before the members are destroyed, so the store is done with its folder before the
  // temporary one goes away.
  void TearDown() override { store->WaitForPrunes(); }

  std::string put(const std::string& name, std::string_view bytes, mode_t mode = 0644) {
    const std::string path = root + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    // The stream is closed at the end of this statement and the mode is set afterwards, so the
    // umask has no say in it and a mode without write permission would not block the bytes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), mode);
    return path;
  }
  // What mac_read leaves behind.
  void read(const std::string& path, const std::string& scope = "s") {
    // The stamp is made from the bytes on disk at this moment; a later put makes it stale.
    files->remember(scope, path, readAll(path));
  }
  JobPtr job(json::Value args, const std::string& turn = "t1", const std::string& scope = "s") {
    auto j = std::make_shared<Job>();
    j->Scope = scope;
    j->Thread = "th";
    j->Turn = turn;
    j->args = Args(std::move(args));
    return j;
  }
  Result write(const std::string& path, const std::string& content,
               const std::string& turn = "t1") {
    // Planning and running are joined, so an error caught around this call may come from either
    // step.
    return tools.PlanWrite(job(json::Object{{"file_path", path}, {"content", content}}, turn))
        .Run(background());
  }
  Result edit(const std::string& path, const std::string& from, const std::string& to,
              bool all = false, const std::string& turn = "t1") {
    return tools
        .PlanEdit(job(json::Object{{"file_path", path},
                                   {"old_string", from},
                                   {"new_string", to},
                                   {"replace_all", all}},
                      turn))
        .Run(background());
  }
  template <class F>
  ToolError raised(F f) {
    return testutil::raised(f);
  }
  // A manifest that cannot be read gives an empty list, the same as one without entries.
  std::vector<checkpointEntry> entries(const std::string& turn = "t1") {
    auto m = readManifest(store->turnDir("s", turn));
    auto* ok = std::get_if<checkpointManifest>(&m);
    return ok ? ok->entries : std::vector<checkpointEntry>{};
  }

  // The order of these members counts: root and store are built from tmp, files from settings and
  // store, and tools from files. Destruction runs the other way, so the temporary folder goes
  // last.
  testutil::TempDir tmp;
  std::string root = fs::canonical(tmp.path()).string() + "/project";
  std::shared_ptr<Settings> settings = std::make_shared<Settings>();
  std::shared_ptr<Checkpoints> store =
      std::make_shared<Checkpoints>(fs::canonical(tmp.path()).string() + "/data/checkpoints");
  std::shared_ptr<FileTools> files =
      std::make_shared<FileTools>(settings, std::make_shared<PathLocks>(), store);
  WriteTools tools{files};
};

TEST_F(WriteToolsTest, NewFileInAMissingFolder) {
  ::umask(077);  // folders and file get their modes whatever the umask
  const std::string path = root + "/a/b/new.txt";
  // Under umask 077 a plain create would give 0600 for the file and 0700 for the folders, so the
  // modes checked below must be set explicitly.
  const Result r = write(path, "héllo\nworld\n");
  ::umask(022);
  // The 13 bytes are 7 for "héllo\n", where é takes two, and 6 for "world\n". The path starts with
  // a slash, so the diff header reads a/... without one being added.
  EXPECT_EQ(
      json::marshal(r),
      json::marshal(json::Value::record(
          {{"ok", true},
           {"file_path", path},
           {"created", true},
           {"bytes", 13},
           {"checkpoint",
            json::Value::record({{"turn", "t1"}, {"path", path}, {"existed", false}})},
           {"diff", "--- a" + path + "\n+++ b" + path + "\n@@ -0,0 +1,2 @@\n+héllo\n+world\n"}})));
  EXPECT_EQ(readAll(path), "héllo\nworld\n");
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(modeOf(root + "/a"), 0755u);
  EXPECT_EQ(modeOf(root + "/a/b"), 0755u);
  // A new file is entered as not having existed, together with the hash of what was written.
  const auto e = entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_FALSE(e[0].existed);
  EXPECT_EQ(e[0].after_sha256, sha256Hex("héllo\nworld\n"));
  // The helper's own write counts as read: the file can be changed again.
  EXPECT_EQ(str(edit(path, "world", "there"), "snippet"), "     1\théllo\n     2\tthere\n");
}

TEST_F(WriteToolsTest, FreshnessIsRequiredBeforeOverwriting) {
  const std::string path = put("a.txt", "one\n");
  ToolError e = raised([&] { write(path, "two\n"); });
  EXPECT_EQ(e.Code, "read_required");
  EXPECT_EQ(e.Message, "修改已有文件之前，请先用 mac_read 读取它：" + path);
  // Stamps belong to a scope: a read recorded for another one does not allow this edit.
  read(path, "other scope");
  EXPECT_EQ(raised([&] { edit(path, "one", "two"); }).Code, "read_required");
  read(path);
  // Rewriting the file after the read makes the stamp stale, which is a different error from
  // having no stamp.
  put("a.txt", "changed elsewhere\n");
  e = raised([&] { edit(path, "one", "two"); });
  EXPECT_EQ(e.Code, "file_changed");
  EXPECT_EQ(e.Message, "文件在读取之后被修改过，请重新读取再修改：" + path);
  EXPECT_EQ(readAll(path), "changed elsewhere\n");
  // Each refusal came before the checkpoint, so the turn has no entries.
  EXPECT_TRUE(entries().empty());
}

TEST_F(WriteToolsTest, WriteKeepsEncodingMarkAndMode) {
  struct Case {
    const char* name;
    std::string before;
    mode_t mode;
    std::string after;  // the bytes for the content "Aé\n"
    bool diff;
  };
  // Lengths are given because a zero byte would otherwise end the string. A hex escape swallows
  // the hex digits that follow it, so the A after a mark or an FE byte has to start a new literal.
  // In the first case the result is FF FE, 41 00, E9 00, 0A 00: 8 bytes.
  const Case cases[] = {
      {"utf-16le with mark",
       std::string("\xFF\xFE"
                   "x\0",
                   4),
       0600,
       std::string("\xFF\xFE"
                   "A\0\xE9\0\n\0",
                   8),
       true},
      {"utf-16be with mark", std::string("\xFE\xFF\0x", 4), 0755,
       std::string("\xFE\xFF\0A\0\xE9\0\n", 8), true},
      {"utf-8 with mark", "\xEF\xBB\xBFx", 0600,
       "\xEF\xBB\xBF"
       "A\xC3\xA9\n",
       true},
      {"plain utf-8", "x", 0755, "A\xC3\xA9\n", true},
      {"binary becomes utf-8", std::string("\0\1\2", 3), 0640, "A\xC3\xA9\n", false},
  };
  for (const Case& c : cases) {
    const std::string path = put("f.txt", c.before, c.mode);
    // The file is put back with other bytes for each case, so each one needs a new read.
    read(path);
    const Result r = write(path, "Aé\n");
    EXPECT_EQ(readAll(path), c.after) << c.name;
    EXPECT_EQ(modeOf(path), c.mode) << c.name;
    // The count is of encoded bytes including the mark: 8 for the UTF-16 cases and 7 for UTF-8
    // with a mark.
    EXPECT_EQ(r.find("bytes")->asNumber()->text, std::to_string(c.after.size())) << c.name;
    EXPECT_EQ(*r.find("created")->asBool(), false);
    // A diff of text; none when the old content was binary.
    EXPECT_EQ(r.find("diff") != nullptr, c.diff) << c.name;
  }
  // E9 opens a multi-byte sequence in UTF-8, and here nothing follows it, so the file is not valid
  // UTF-8.
  const std::string lossy = put("latin1.txt", "caf\xE9");
  read(lossy);
  const ToolError e = raised([&] { write(lossy, "x"); });
  EXPECT_EQ(e.Code, "unsupported_encoding");
  EXPECT_EQ(
      e.Message,
      "这个文件不是 UTF-8/UTF-16 文字，覆盖会损坏原有编码。请用 mac_bash（例如 iconv）处理。");
  EXPECT_EQ(readAll(lossy), "caf\xE9");
}

TEST_F(WriteToolsTest, EditOfACrLfFileWithAnLfOldString) {
  const std::string path = put("w.txt", "a\r\nb\r\nc\nd\r\n");
  read(path);
  // The file is searched as "a\nb\nc\nd\n", where "b\nc" is found at offset 2. On the way back
  // each LF becomes CR LF, including the one after c that had no CR before.
  const Result r = edit(path, "b\nc", "B\r\nC\nC2");
  EXPECT_EQ(readAll(path), "a\r\nB\r\nC\r\nC2\r\nd\r\n");
  EXPECT_EQ(str(r, "snippet"), "     1\ta\n     2\tB\n     3\tC\n     4\tC2\n     5\td\n");
  EXPECT_EQ(str(r, "diff").find('\r'), std::string::npos);
  // UTF-16 with CR LF keeps both.
  const std::string wide = put("wide.txt", std::string("\xFF\xFE"
                                                       "a\0\r\0\n\0b\0",
                                                       10));
  read(wide);
  // The result has the mark and seven two-byte units, a CR LF c CR LF d: 2 + 14 = 16 bytes.
  edit(wide, "b", "c\nd");
  EXPECT_EQ(readAll(wide), std::string("\xFF\xFE"
                                       "a\0\r\0\n\0c\0\r\0\n\0d\0",
                                       16));
}

TEST_F(WriteToolsTest, OccurrencesAndReplaceAll) {
  const std::string path = put("x.py", "x = 1\n  y = x\nz = x\n");
  read(path);
  ToolError e = raised([&] { edit(path, "x", "w"); });
  EXPECT_EQ(e.Code, "ambiguous_match");
  EXPECT_EQ(e.Message,
            "old_string 在文件里出现了 3 次。请多带一些上下文让它唯一，或设置 replace_all=true。");
  // Spaces and tabs are matched exactly: the line is indented by two spaces, so a tab does not
  // find it.
  e = raised([&] { edit(path, "\ty = x", "y = 2"); });
  EXPECT_EQ(e.Code, "no_match");
  EXPECT_EQ(e.Message, "文件里没有找到 old_string。请先用 mac_read 确认原文（包括缩进和空格）。");
  EXPECT_EQ(readAll(path), "x = 1\n  y = x\nz = x\n");
  // The search runs over the old text, so the x's just put in are not matched again and the count
  // stays 3.
  const Result r = edit(path, "x", "xx", true);
  EXPECT_EQ(r.find("replacements")->asNumber()->text, "3");
  EXPECT_EQ(readAll(path), "xx = 1\n  y = xx\nz = xx\n");
  // Occurrences do not overlap, and the second edit needs no read.
  EXPECT_EQ(edit(path, "xx", "x", true).find("replacements")->asNumber()->text, "3");
  // The matches are at 0 and 2; the one at 1 would overlap the first.
  put("aaa.txt", "aaaa");
  read(root + "/aaa.txt");
  EXPECT_EQ(edit(root + "/aaa.txt", "aa", "b", true).find("replacements")->asNumber()->text, "2");
  EXPECT_EQ(readAll(root + "/aaa.txt"), "bb");
}

TEST_F(WriteToolsTest, SnippetAroundTheChange) {
  std::string text;
  for (int i = 1; i <= 100; ++i) text += "line " + std::to_string(i) + "\n";
  // Keeps what stands before the tab on each line, which is the padded line number.
  auto shown = [](const std::string& s) {
    std::vector<std::string> numbers;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) numbers.push_back(l.substr(0, l.find('\t')));
    return numbers;
  };
  auto numbers = [](int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i <= to; ++i) {
      std::string n = std::to_string(i);
      v.push_back(std::string(6 - n.size(), ' ') + n);
    }
    return v;
  };
  EXPECT_EQ(shown(snippet(text, text.find("line 10\n"), 7)), numbers(6, 14));
  EXPECT_EQ(shown(snippet(text, text.find("line 2\n"), 6)), numbers(1, 6));
  // The 20 bytes reach past the end of the text, which has 17 left from here; the snippet just
  // stops at the last line.
  EXPECT_EQ(shown(snippet(text, text.find("line 99\n"), 20)), numbers(95, 100));
  EXPECT_EQ(shown(snippet(text, text.find("line 10\n"), 16)), numbers(6, 16));
  EXPECT_EQ(snippet("", 0, 0), "");
  const std::string longLine(400, 'x');
  // A line is cut after 300 characters and the cut is marked with an ellipsis.
  EXPECT_EQ(snippet(longLine, 0, 1), "     1\t" + std::string(300, 'x') + "…\n");
  // Long lines stop the snippet once it passes 6000 bytes (20 lines of 307).
  std::string wide;
  // Each line is 299 characters, just short of the cut, and is shown with a 7-byte number column
  // and its LF: 307. Nineteen lines make 5833 bytes and twenty make 6140, the first total past
  // 6000.
  for (int i = 0; i < 40; ++i) wide += std::string(299, 'y') + "\n";
  EXPECT_EQ(snippet(wide, 300 * 12, 300 * 30).size(), 20u * 307);
}

TEST_F(WriteToolsTest, EditFailuresLeaveTheFileAlone) {
  const std::string bin = put("b.bin", std::string("ab\0cd", 5));
  // The text contains the x that is searched for, so the refusal comes from the encoding and not
  // from a missing match.
  const std::string lossy = put("l.txt", "caf\xE9 x");
  // Both files are recorded as read; otherwise the freshness check would answer first and hide the
  // errors meant here.
  read(bin);
  read(lossy);
  struct Case {
    std::string path, code, message;
  };
  // The first two cases have no read at all: a missing path and a folder are turned down before
  // freshness is asked.
  const Case cases[] = {
      {root + "/missing.txt", "not_found",
       "文件不存在：" + root + "/missing.txt。新建文件请用 mac_write。"},
      {root, "not_found", "文件不存在：" + root + "。新建文件请用 mac_write。"},
      {bin, "binary_file", "这是二进制文件，不能按文字修改。"},
      {lossy, "unsupported_encoding",
       "这个文件不是 UTF-8/UTF-16 文字，修改会损坏原有编码。请用 mac_bash（例如 iconv）处理。"},
  };
  for (const Case& c : cases) {
    const ToolError e = raised([&] { edit(c.path, "x", "y"); });
    EXPECT_EQ(e.Code, c.code) << c.path;
    EXPECT_EQ(e.Message, c.message) << c.path;
  }
  EXPECT_EQ(readAll(bin), std::string("ab\0cd", 5));
  EXPECT_EQ(readAll(lossy), "caf\xE9 x");
  EXPECT_TRUE(entries().empty());
}

TEST_F(WriteToolsTest, Plans) {
  fs::create_directories(root);
  const std::string path = root + "/Sub/a.txt";
  // Empty content is accepted, unlike an empty old_string. The plan is not run, so Sub is never
  // created.
  ActionPlan p = tools.PlanWrite(job(json::Object{{"file_path", "Sub/a.txt"}, {"content", ""}}));
  EXPECT_EQ(p.Class, ClassEdit);
  EXPECT_EQ(p.Kind, "write");
  EXPECT_EQ(p.Label, path);  // relative to the project folder
  EXPECT_EQ(p.RuleKey, "edit:project:" + root);
  EXPECT_TRUE(p.InsideProject);
  EXPECT_FALSE(p.Internal || p.PausedOK || p.DenyReadOnly);
  EXPECT_EQ(p.Activity, "");
  p = tools.PlanEdit(job(
      json::Object{{"file_path", "/tmp/Notes/a.txt"}, {"old_string", "a"}, {"new_string", "b"}}));
  EXPECT_EQ(p.Kind, "edit");
  // Outside the project the key names the file's own folder, where inside it names the project
  // root.
  EXPECT_EQ(p.RuleKey, "edit:/tmp/Notes");
  EXPECT_FALSE(p.InsideProject);

  struct Case {
    const char* tool;
    json::Object args;
    std::string code, message;
  };
  // Each of these is raised by the planner, before anything is approved or run. The file "a" need
  // not exist for that, and the number 1 is not taken for true.
  const Case cases[] = {
      {"write",
       {{"file_path", root}, {"content", "x"}},
       "is_directory",
       "这个路径是文件夹：" + root},
      {"write", {{"file_path", "a"}}, "invalid_arguments", "缺少参数 content。"},
      {"edit",
       {{"file_path", "a"}, {"old_string", "x"}, {"new_string", "y"}, {"replace_all", 1}},
       "invalid_arguments",
       "参数 replace_all 应该是 true 或 false。"},
      {"edit",
       {{"file_path", "a"}, {"old_string", ""}, {"new_string", "y"}},
       "invalid_arguments",
       "old_string 不能为空。新建文件请用 mac_write。"},
      {"edit",
       {{"file_path", "a"}, {"old_string", "y"}, {"new_string", "y"}},
       "invalid_arguments",
       "old_string 和 new_string 相同，没有需要修改的内容。"},
      {"edit",
       {{"file_path", "a"}, {"old_string", "y"}},
       "invalid_arguments",
       "缺少参数 new_string。"},
  };
  for (const Case& c : cases) {
    const ToolError e = raised([&] {
      if (std::string(c.tool) == "write") {
        tools.PlanWrite(job(c.args));
      } else {
        tools.PlanEdit(job(c.args));
      }
    });
    EXPECT_EQ(e.Code, c.code) << c.message;
    EXPECT_EQ(e.Message, c.message);
  }
}

TEST_F(WriteToolsTest, NoCheckpointKeysWithoutAUsableTurnOrStore) {
  const std::string path = put("a.txt", "one\n");
  read(path);
  // None of these turns gets a checkpoint, yet the write itself goes through. One read is enough
  // for all three, since each write renews the stamp.
  for (const char* turn : {"", "a/b", "x.y"}) {
    const Result r = write(path, "v" + std::string(turn), turn);
    EXPECT_EQ(r.find("checkpoint"), nullptr) << turn;
    EXPECT_EQ(r.find("diff"), nullptr) << turn;
  }
  EXPECT_EQ(readAll(path), "vx.y");
  // Not even the store's folder has been made.
  EXPECT_FALSE(fs::exists(store->root()));
  // A FileTools without a data directory has no store at all.
  auto bare = std::make_shared<FileTools>(settings, std::make_shared<PathLocks>());
  WriteTools plain(bare);
  // The file is new, so no read is needed, and the result has just the four basic keys.
  const Result r =
      plain.PlanWrite(job(json::Object{{"file_path", root + "/n.txt"}, {"content", "x"}}))
          .Run(background());
  EXPECT_EQ(json::marshal(r),
            json::marshal(json::Value::record(
                {{"ok", true}, {"file_path", root + "/n.txt"}, {"created", true}, {"bytes", 1}})));
}

TEST_F(WriteToolsTest, DirectWriteWhenTheFolderTakesNoNewFiles) {
  const std::string path = put("locked/a.txt", "old\n", 0600);
  read(path);
  {
    // An immutable folder takes no new file, so no temporary file can be made beside the target,
    // but the existing file can still be written. The block ends this state before the last edit.
    Immutable folder(root + "/locked");
    if (!folder.ok()) GTEST_SKIP() << "no immutable attribute on this file system";
    const Result r = edit(path, "old", "new");
    EXPECT_EQ(readAll(path), "new\n");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_NE(r.find("diff"), nullptr);
    // No temporary file was left behind (none could be made).
    EXPECT_EQ(std::distance(fs::directory_iterator(root + "/locked"), fs::directory_iterator()), 1);
  }
  // The stamp is that of the direct write: another edit needs no read.
  edit(path, "new", "newer");
  EXPECT_EQ(readAll(path), "newer\n");
}

TEST_F(WriteToolsTest, FailedWriteLeavesNoCheckpointAndNoStamp) {
  const std::string path = put("a.txt", "old\n");
  read(path);
  {
    // Here the file itself is immutable, so writing directly to it fails as well.
    Immutable file(path);
    if (!file.ok()) GTEST_SKIP() << "no immutable attribute on this file system";
    const ToolError e = raised([&] { edit(path, "old", "new"); });
    EXPECT_EQ(e.Code, "access_denied");
    EXPECT_EQ(e.Message, "macOS 拒绝写入：" + path);
  }
  EXPECT_EQ(readAll(path), "old\n");
  EXPECT_TRUE(entries().empty());
  // The old content saved for the failed change is gone again, and the manifest that stays has no
  // entries.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(store->turnDir("s", "t1")), fs::directory_iterator()),
      1);  // the manifest only
  // The old stamp still holds: the file is unchanged, so the edit can be retried.
  edit(path, "old", "new");
  EXPECT_EQ(readAll(path), "new\n");
  // One entry, not two: the failed attempt left none behind.
  EXPECT_EQ(entries().size(), 1u);
}

}  // namespace
}  // namespace lumivar

// The write and edit tools and the rewind when the disk fills up or fails:
// the file keeps its old content or, once it may be partly written, its
// checkpoint; a saved copy stays until a rewind has put it back.

#include "testing/full_disk.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/digest.h"
#include "checkpoints/rewind.h"
#include "files/write_tools.h"
#include "testing/temp_dir.h"
#include "testing/tool_error.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;

using testutil::InjectedWriteFault;
using testutil::readAll;

std::vector<std::string> strings(const Result& r, const char* key) {
  std::vector<std::string> out;
  for (const json::Value& v : *r.find(key)->asArray()) out.push_back(*v.asString());
  return out;
}

class FullDiskTest : public ::testing::Test {
 protected:
  void TearDown() override { store->WaitForPrunes(); }

  std::string put(const std::string& path, std::string_view bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    files->remember("s", path, bytes);
    return path;
  }
  Result edit(const std::string& path, const std::string& from, const std::string& to) {
    return WriteTools::Edit(*files, background(), "s", "th", "t", ChangeSite::decide(path), from,
                            to, false);
  }
  Result write(const std::string& path, const std::string& content) {
    return WriteTools::Write(*files, background(), "s", "th", "t", ChangeSite::decide(path),
                             content);
  }
  Result rewind(Checkpoints& s, bool force = false) {
    return Rewind(&s, background(), *locks, "s", {"t"}, force);
  }
  template <class F>
  ToolError raised(F f) {
    return testutil::raised(f);
  }
  std::vector<checkpointEntry> entries() {
    auto m = readManifest(store->turnDir("s", "t"));
    auto* ok = std::get_if<checkpointManifest>(&m);
    return ok ? ok->entries : std::vector<checkpointEntry>{};
  }

  testutil::TempDir tmp;
  std::string root = fs::canonical(tmp.path()).string();
  std::string project = root + "/project";
  std::shared_ptr<Checkpoints> store = std::make_shared<Checkpoints>(root + "/data/checkpoints");
  std::shared_ptr<PathLocks> locks = std::make_shared<PathLocks>();
  std::shared_ptr<FileTools> files =
      std::make_shared<FileTools>(std::make_shared<Settings>(), locks, store);
};

// Writes in order: the saved copy, the manifest, the file, the finished
// manifest.
TEST_F(FullDiskTest, FailedWriteLeavesTheFileAsItWasAndNoCheckpoint) {
  const std::string old = "head\n" + std::string(87 * 1024, 'o');
  const std::string a = put(project + "/a.txt", old);
  for (const int err : {ENOSPC, EDQUOT, EIO}) {
    SCOPED_TRACE(err);
    for (const bool useEdit : {false, true}) {
      const ToolError e = raised([&] {
        InjectedWriteFault full(WriteStep::write, 3, err);
        if (useEdit) {
          edit(a, "head", "new");
        } else {
          write(a, std::string(300 * 1024, 'n'));
        }
      });
      EXPECT_EQ(e.Code, "io_error");
      EXPECT_EQ(e.Message.rfind("写入文件失败：write " + project + "/.lumivar-", 0), 0u)
          << e.Message;
      EXPECT_EQ(e.Message.find("可能只写入了一部分"), std::string::npos);
      EXPECT_EQ(readAll(a), old);
      EXPECT_TRUE(entries().empty());
      EXPECT_EQ(testutil::names(project), std::vector<std::string>{"a.txt"});
      EXPECT_EQ(testutil::names(store->turnDir("s", "t")),
                std::vector<std::string>{"manifest.json"});
    }
  }
  // Untouched, the file still matches its stamp: the edit can be retried.
  edit(a, "head", "new");
  EXPECT_EQ(readAll(a).substr(0, 4), "new\n");
}

TEST_F(FullDiskTest, PartlyWrittenFileKeepsItsCheckpointForTheRewind) {
  const std::string a = put(project + "/a.txt", "old text\n");
  // The folder refuses the temporary file; the direct write then runs out
  // of space after truncating the file.
  const ToolError e = raised([&] {
    InjectedWriteFault refused(WriteStep::createTemp, 3, EACCES);
    InjectedWriteFault full(WriteStep::write, 3, ENOSPC);
    edit(a, "old", "new");
  });
  EXPECT_EQ(e.Code, "io_error");
  EXPECT_EQ(e.Message, "写入文件失败：write " + a +
                           ": No space left on device。文件可能只写入了一部分；"
                           "修改前的内容保存在检查点里，可以回退。");
  EXPECT_EQ(readAll(a), "");
  const auto saved = entries();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].after_sha256, sha256Hex(""));  // what the file now holds
  const Result r = rewind(*store);
  EXPECT_EQ(strings(r, "restored"), std::vector<std::string>{a});
  EXPECT_EQ(readAll(a), "old text\n");
  EXPECT_FALSE(fs::exists(store->turnDir("s", "t")));
}

TEST_F(FullDiskTest, FinishThatCannotBeWrittenStaysRestorable) {
  const std::string a = put(project + "/a.txt", "old text\n");
  {
    InjectedWriteFault full(WriteStep::write, 4, ENOSPC);
    const Result r = edit(a, "old", "new");
    EXPECT_NE(r.find("checkpoint"), nullptr);
  }
  EXPECT_EQ(readAll(a), "new text\n");
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].after_sha256, "");  // on disk the entry is unfinished
  EXPECT_EQ(entries()[0].writing_sha256, sha256Hex("new text\n"));

  // While the disk stays full, the rewind cannot write the file back: the
  // file keeps the assistant's content and the checkpoint stays.
  {
    InjectedWriteFault full(WriteStep::write, 1, ENOSPC, true);
    const Result r = rewind(*store);
    ASSERT_EQ(r.find("conflicts")->asArray()->size(), 1u);
    EXPECT_EQ(readAll(a), "new text\n");
    EXPECT_EQ(testutil::names(project), std::vector<std::string>{"a.txt"});
  }
  // Space freed: this process knows the finish and restores.
  Result r = rewind(*store);
  EXPECT_EQ(strings(r, "restored"), std::vector<std::string>{a});
  EXPECT_EQ(readAll(a), "old text\n");
  EXPECT_FALSE(fs::exists(store->turnDir("s", "t")));

  // The same after a restart: the digest of the bytes being written tells
  // that they landed.
  files->remember("s", a, "old text\n");
  {
    InjectedWriteFault full(WriteStep::write, 4, ENOSPC);
    edit(a, "old", "new");
  }
  Checkpoints later(store->root());
  r = rewind(later);
  EXPECT_EQ(strings(r, "restored"), std::vector<std::string>{a});
  EXPECT_EQ(readAll(a), "old text\n");
  EXPECT_FALSE(fs::exists(store->turnDir("s", "t")));
}

TEST_F(FullDiskTest, RewindThatCutsTheFileShortKeepsTheCheckpoint) {
  const std::string a = put(project + "/a.txt", "old text\n");
  edit(a, "old", "new");
  Result r;
  {
    InjectedWriteFault refused(WriteStep::createTemp, 1, EACCES);
    InjectedWriteFault full(WriteStep::write, 1, ENOSPC);
    r = rewind(*store);
  }
  const json::Value& conflicts = *r.find("conflicts");
  ASSERT_EQ(conflicts.asArray()->size(), 1u);
  EXPECT_EQ(*conflicts.asArray()->at(0).find("reason")->asString(),
            "无法写回：write " + a + ": No space left on device（文件可能只写入了一部分）");
  EXPECT_EQ(readAll(a), "");
  // The cut file is not what the assistant wrote: only a forced rewind
  // overwrites it.
  r = rewind(*store, true);
  EXPECT_EQ(strings(r, "restored"), std::vector<std::string>{a});
  EXPECT_EQ(readAll(a), "old text\n");
}

TEST_F(FullDiskTest, EditOnARealFullVolume) {
  testutil::SmallVolume volume(4 << 20);
  if (!volume.ok()) GTEST_SKIP() << volume.skipReason();
  const std::string old = "head\n" + std::string(1 << 20, 'o');
  const std::string a = put(volume.path().string() + "/big.txt", old);
  volume.fill(512 * 1024);
  const ToolError e = raised([&] { edit(a, "head", "new"); });
  EXPECT_EQ(e.Code, "io_error");
  EXPECT_EQ(readAll(a), old);
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(testutil::names(volume.path()), (std::vector<std::string>{"big.txt", "filler"}));
  volume.unfill();
  edit(a, "head", "new");
  EXPECT_EQ(readAll(a).substr(0, 4), "new\n");
  EXPECT_EQ(strings(rewind(*store), "restored"), std::vector<std::string>{a});
  EXPECT_EQ(readAll(a), old);
}

}  // namespace
}  // namespace lumivar

// The rewind reaches a file only through the folders its change went
// through, however old the links on the way are; and it never takes a turn
// whose record is damaged for a complete one.

#include <gtest/gtest.h>

#include "base/digest.h"
#include "checkpoints/rewind.h"
#include "checkpoints/rewind_fixture.h"

namespace lumivar {
namespace {

const std::string kDamaged = "检查点记录已损坏，无法确认这一轮改过哪些文件";

std::string replacedReason(const std::string& folder) {
  return "上级文件夹在 Korvel 修改之后被换过了：" + folder;
}
std::string relinkedReason(const std::string& folder) {
  return "上级文件夹在 Korvel 修改之后被换成了符号链接：" + folder;
}

class RewindFoldersTest : public RewindTest {
 protected:
  // Moves the turn's changes an hour later, so that every link made by the
  // fixture is long older than the changes that went through it.
  void madeAnHourAgo(const std::string& turn) {
    const std::string folder = store->turnDir("s", turn);
    auto m = std::get<checkpointManifest>(readManifest(folder));
    for (checkpointEntry& e : m.entries) {
      e.time = formatCheckpointTime(*parseCheckpointTime(e.time) + std::chrono::hours(1));
    }
    ASSERT_TRUE(writeManifest(folder, m).ok());
  }
};

// A link in the project to a folder elsewhere; the assistant edits and
// creates files through it. Then the folder the link leads to is moved away
// and a link to the student's precious folder is put in its place.
TEST_F(RewindFoldersTest, OldLinkWhoseTargetFolderWasSwappedIsAConflictEvenWhenForced) {
  const fs::path store_ = tmp / "store", precious = tmp / "precious";
  fs::create_directories(store_ / "real");
  fs::create_directory_symlink(store_ / "real", dir / "data");
  const std::string conf = file("data/conf.txt"), gen = file("data/gen.txt");
  writeAll(conf, "c0");
  change("t", conf, "c1");
  change("t", gen, "g1");
  madeAnHourAgo("t");
  fs::rename(store_ / "real", store_ / "moved");
  writeAll(precious / "conf.txt", "c1");  // matching what the assistant wrote
  writeAll(precious / "gen.txt", "g1");
  fs::create_directory_symlink(precious, store_ / "real");

  for (const bool force : {false, true}) {
    SCOPED_TRACE(force);
    const Result r = rewind({"t"}, force);
    const std::string reason = relinkedReason(file("data"));
    EXPECT_EQ(conflicts(r), (std::map<std::string, std::string>{{conf, reason}, {gen, reason}}));
    EXPECT_TRUE(strings(r, "restored").empty());
    EXPECT_TRUE(strings(r, "deleted").empty());
  }
  EXPECT_EQ(readAll(precious / "conf.txt"), "c1");
  EXPECT_EQ(readAll(precious / "gen.txt"), "g1");
  EXPECT_TRUE(fs::exists(store->turnDir("s", "t")));
  // Once the folder is back, the same checkpoints rewind it.
  fs::remove(store_ / "real");
  fs::rename(store_ / "moved", store_ / "real");
  const Result r = rewind({"t"});
  EXPECT_EQ(strings(r, "restored"), std::vector<std::string>{conf});
  EXPECT_EQ(strings(r, "deleted"), std::vector<std::string>{gen});
  EXPECT_EQ(readAll(store_ / "real" / "conf.txt"), "c0");
}

// The project moved away and another tree put at its path, holding an old
// link named like the folder the assistant wrote into.
TEST_F(RewindFoldersTest, ProjectReplacedByATreeWithAnOldLinkIsAConflictEvenWhenForced) {
  fs::create_directories(dir / "sub");
  const std::string edited = file("sub/f.txt"), made = file("sub/new.txt");
  writeAll(edited, "f0");
  change("t", edited, "f1");
  change("t", made, "n1");
  const fs::path outside = tmp / "outside", other = tmp / "other";
  writeAll(outside / "f.txt", "f1");
  writeAll(outside / "new.txt", "n1");
  fs::create_directories(other);
  fs::create_directory_symlink(outside, other / "sub");
  madeAnHourAgo("t");
  fs::rename(dir, tmp / "project-old");
  fs::rename(other, dir);

  for (const bool force : {false, true}) {
    SCOPED_TRACE(force);
    const Result r = rewind({"t"}, force);
    const std::string reason = replacedReason(dir.string());
    EXPECT_EQ(conflicts(r), (std::map<std::string, std::string>{{edited, reason}, {made, reason}}));
    EXPECT_TRUE(strings(r, "restored").empty());
    EXPECT_TRUE(strings(r, "deleted").empty());
  }
  EXPECT_EQ(readAll(outside / "f.txt"), "f1");
  EXPECT_EQ(readAll(outside / "new.txt"), "n1");
}

// Where the change went through a link, the rewind follows it whatever its
// age, as long as it still leads to the same folder; a folder deleted since
// is made again below it.
TEST_F(RewindFoldersTest, LinksThatStillLeadToTheSameFoldersAreFollowed) {
  const fs::path real = tmp / "real";
  fs::create_directories(real / "sub");
  fs::create_directory_symlink(real, dir / "alias");
  const std::string a = file("alias/sub/a.txt"), b = file("alias/b.txt");
  writeAll(a, "a0");
  writeAll(b, "b0");
  change("t", a, "a1");
  change("t", b, "b1");
  // The link is replaced by a new one to the same folder.
  fs::remove(dir / "alias");
  fs::create_directory_symlink(real, dir / "alias");
  fs::remove_all(real / "sub");
  const Result r = rewind({"t"}, true);
  EXPECT_EQ(strings(r, "restored"), (std::vector<std::string>{b, a}));
  EXPECT_TRUE(conflicts(r).empty());
  EXPECT_EQ(readAll(real / "sub" / "a.txt"), "a0");
  EXPECT_EQ(readAll(real / "b.txt"), "b0");
  EXPECT_TRUE(fs::is_symlink(dir / "alias"));
}

// A folder replaced by another real folder (not a link) is someone else's
// folder too.
TEST_F(RewindFoldersTest, FolderReplacedByAnotherFolderIsAConflictEvenWhenForced) {
  fs::create_directories(dir / "sub");
  const std::string a = file("sub/a.txt");
  writeAll(a, "a0");
  change("t", a, "a1");
  fs::rename(dir / "sub", dir / "sub-old");
  writeAll(dir / "sub" / "a.txt", "a1");
  const Result r = rewind({"t"}, true);
  EXPECT_EQ(conflicts(r), (std::map<std::string, std::string>{{a, replacedReason(file("sub"))}}));
  EXPECT_EQ(readAll(a), "a1");
}

// Entries written before folders were recorded say nothing about where the
// change went: their paths are reached without following any link.
TEST_F(RewindFoldersTest, EntriesWithoutRecordedFoldersFollowNoLink) {
  const fs::path real = tmp / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, dir / "alias");
  fs::create_directories(dir / "plain");
  const std::string linked = file("alias/a.txt"), plain = file("plain/b.txt");
  writeAll(linked, "a0");
  writeAll(plain, "b0");
  change("t", linked, "a1");
  change("t", plain, "b1");
  const std::string folder = store->turnDir("s", "t");
  auto m = std::get<checkpointManifest>(readManifest(folder));
  for (checkpointEntry& e : m.entries) {
    ASSERT_FALSE(e.folders.empty());
    e.folders.clear();
    e.mac = store->entryMac("s", "t", e);
  }
  ASSERT_TRUE(writeManifest(folder, m).ok());
  const Result r = rewind({"t"}, true);
  EXPECT_EQ(conflicts(r),
            (std::map<std::string, std::string>{{linked, relinkedReason(file("alias"))}}));
  EXPECT_EQ(strings(r, "restored"), std::vector<std::string>{plain});
  EXPECT_EQ(readAll(linked), "a1");
  EXPECT_EQ(readAll(plain), "b0");
}

// The folders are part of the seal: a manifest altered to name the folders
// of another place is not acted on.
TEST_F(RewindFoldersTest, RecordedFoldersAreSealed) {
  fs::create_directories(dir / "sub");
  const std::string a = file("sub/a.txt");
  writeAll(a, "a0");
  change("t", a, "a1");
  const std::string folder = store->turnDir("s", "t");
  auto m = std::get<checkpointManifest>(readManifest(folder));
  ASSERT_EQ(m.entries.size(), 1u);
  m.entries[0].folders.back() = "1:1";
  ASSERT_TRUE(writeManifest(folder, m).ok());
  EXPECT_EQ(conflicts(rewind({"t"}, true)),
            (std::map<std::string, std::string>{{a, "检查点文件已损坏或丢失"}}));
  EXPECT_EQ(readAll(a), "a1");
}

// A manifest cut short (as a disk fault leaves it) before the turn's next
// change: the saved copy of the first change survives, and the rewind says
// the turn cannot be wholly undone.
TEST_F(RewindFoldersTest, ManifestCutShortCostsNoSavedCopy) {
  const std::string a = file("a.txt"), b = file("b.txt");
  writeAll(a, "a0");
  writeAll(b, "b0");
  change("t", a, "a1");
  const std::string folder = store->turnDir("s", "t");
  const std::string text = readAll(folder + "/manifest.json");
  writeAll(folder + "/manifest.json", text.substr(0, text.size() / 2));
  change("t", b, "b1");

  // Every saved content is still there, the first one included.
  std::vector<std::string> saved;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().extension() == ".bin") saved.push_back(readAll(e.path()));
  }
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(saved, (std::vector<std::string>{"a0", "b0"}));

  for (const bool force : {false, true}) {
    SCOPED_TRACE(force);
    const Result r = rewind({"t"}, force);
    const auto c = conflicts(r);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c.begin()->second, kDamaged);
    EXPECT_EQ(readAll(c.begin()->first), text.substr(0, text.size() / 2));
    EXPECT_EQ(strings(r, "restored"), std::vector<std::string>{b});
    EXPECT_TRUE(strings(r, "missing_turns").empty());
    EXPECT_TRUE(fs::exists(folder));
  }
  EXPECT_EQ(readAll(b), "b0");
  EXPECT_EQ(readAll(a), "a1");
}

// A turn whose only manifest is damaged has no readable checkpoint, and
// that is a conflict too: the rewind did not undo it.
TEST_F(RewindFoldersTest, TurnWithOnlyADamagedManifest) {
  const std::string a = file("a.txt");
  writeAll(a, "a0");
  change("t", a, "a1");
  change("u", file("b.txt"), "b1");
  const std::string manifest = store->turnDir("s", "t") + "/manifest.json";
  writeAll(manifest, "{\"scope\": \"s\", \"entr");
  const Result r = rewind({"t", "u"}, true);
  EXPECT_EQ(strings(r, "missing_turns"), std::vector<std::string>{"t"});
  EXPECT_EQ(conflicts(r), (std::map<std::string, std::string>{{manifest, kDamaged}}));
  EXPECT_EQ(strings(r, "deleted"), std::vector<std::string>{file("b.txt")});
  EXPECT_TRUE(fs::exists(manifest));
  EXPECT_TRUE(fs::exists(store->turnDir("s", "u")));  // kept, as after every conflict
}

}  // namespace
}  // namespace lumivar

/*
 * Exercises the checkpoint store on a real temporary folder and checks what it leaves on disk:
 * manifest text, blobs, permissions and folder names. The usual path is Save, which returns an
 * entry number, then Finish or Abort with that number, then a fresh read of the manifest from
 * disk. Damage, crashes and old turns are staged by writing files directly, opening a second store
 * on the same root, or setting folder times. The first save of a turn starts a prune in the
 * background, so tests about pruning wait for it before listing folders.
 */
#include "checkpoints/checkpoints.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/digest.h"
#include "engine/tool.h"
#include "testing/full_disk.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testutil::names;
using testutil::readAll;
using testutil::writeAll;

// The mask drops the file type but keeps setuid, setgid and sticky bits, so an unexpected one of
// those fails a comparison with 0700 too.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// An unreadable manifest is recorded as a failure but does not stop the test: the caller goes on
// with an empty one, so check the size of entries before indexing.
checkpointManifest manifestOf(const std::string& dir) {
  auto m = readManifest(dir);
  if (auto* err = std::get_if<ManifestError>(&m)) ADD_FAILURE() << err->message;
  auto* ok = std::get_if<checkpointManifest>(&m);
  return ok ? *ok : checkpointManifest{};
}

void setFolderTime(const fs::path& p, WallTime t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

class CheckpointsTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp;
  std::string root = (tmp / "data" / "checkpoints").string();
};

TEST(CheckpointTime, FormatAndParse) {
  const WallTime t =
      std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) + 8h + 15min + 30s + 120ms;
  EXPECT_EQ(formatCheckpointTime(t), "2025-03-01T08:15:30.120000000Z");
  EXPECT_EQ(parseCheckpointTime("2025-03-01T08:15:30.120000000Z"), t);
  const WallTime now = std::chrono::system_clock::now();
  EXPECT_EQ(parseCheckpointTime(formatCheckpointTime(now)), now);
  // In turn: empty, no fraction, a fraction of two digits, a day that February lacks, a space for
  // the T, hour 24, and a letter among the digits. The last has the right length and punctuation,
  // so only the digit check can turn it down.
  for (const char* bad : {"", "2025-03-01T08:15:30Z", "2025-03-01T08:15:30.12Z",
                          "2025-02-30T08:15:30.120000000Z", "2025-03-01 08:15:30.120000000Z",
                          "2025-03-01T24:15:30.120000000Z", "2025-03-01T08:15:30.12000000xZ"}) {
    EXPECT_EQ(parseCheckpointTime(bad), std::nullopt) << bad;
  }
}

TEST(CheckpointManifest, EncodesWithOneSpaceInDeclaredOrder) {
  // The first entry made a new file and is unfinished: its before members vanish from the text,
  // while after_sha256 stays as an empty string. The second has folders but neither writing_sha256
  // nor mac.
  const checkpointManifest m{
      "s1",
      "t1",
      "th",
      "2025-03-01T08:15:30.120000000Z",
      {{1, "/p/new.txt", false, "", "", "", "T1", ""},
       {2, "/p/a.txt", true, "2.bin", "ab", "cd", "T2", "", "", {"1:2", "1:7"}}}};
  EXPECT_EQ(
      encodeManifest(m),
      "{\n \"scope\": \"s1\",\n \"turn\": \"t1\",\n \"thread\": \"th\",\n"
      " \"created\": \"2025-03-01T08:15:30.120000000Z\",\n \"entries\": [\n"
      "  {\n   \"seq\": 1,\n   \"path\": \"/p/new.txt\",\n   \"existed\": false,\n"
      "   \"after_sha256\": \"\",\n   \"time\": \"T1\"\n  },\n"
      "  {\n   \"seq\": 2,\n   \"path\": \"/p/a.txt\",\n   \"existed\": true,\n"
      "   \"before\": \"2.bin\",\n   \"before_sha256\": \"ab\",\n   \"after_sha256\": \"cd\",\n"
      "   \"time\": \"T2\",\n   \"folders\": [\n    \"1:2\",\n    \"1:7\"\n   ]\n  }\n ]\n}");
  EXPECT_EQ(decodeManifest(encodeManifest(m)), m);
  // Besides broken JSON and a top level that is no object, each text has one member of the wrong
  // type. A seq of 1.5 is refused, not rounded.
  for (const char* bad :
       {"{", "[]", "{\"entries\": {}}", "{\"entries\": [{\"seq\": \"1\"}]}",
        "{\"entries\": [{\"seq\": 1.5}]}", "{\"scope\": 3}",
        "{\"entries\": [{\"folders\": \"1:2\"}]}", "{\"entries\": [{\"folders\": [1]}]}"}) {
    EXPECT_EQ(decodeManifest(bad), std::nullopt) << bad;
  }
}

TEST_F(CheckpointsTest, UsableNames) {
  Checkpoints store(root);
  struct Case {
    std::string scope, turn;
    bool usable;
  };
  // The cases fix the limits: a scope may be empty but a turn may not, 128 characters pass and 129
  // fail, and slashes, dots and characters outside ASCII are refused. These names become folder
  // names below the root.
  const Case cases[] = {
      {"conv-1", "turn_2", true},
      {"", "t", true},
      {"a/b", "t", false},
      {"s", "", false},
      {"s", "a.b", false},
      {"s", std::string(128, 'x'), true},
      {"s", std::string(129, 'x'), false},
      {"..", "t", false},
      {"s", "回合", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(store.Usable(c.scope, c.turn), c.usable) << c.scope << c.turn;
  EXPECT_FALSE(Checkpoints("").Usable("s", "t"));
  EXPECT_EQ(store.turnDir("", "t1"), root + "/_/t1");
  // A name that is not usable is never written, even when asked.
  EXPECT_THROW(store.Save("a/../../x", "th", "t", "/p", false, ""), ToolError);
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(CheckpointsTest, ThreeChangesInOneTurn) {
  Checkpoints store(root);
  EXPECT_EQ(store.Save("", "th", "t1", "/p/new.txt", false, ""), 1);
  store.Finish("", "t1", 1, "hello\n");
  EXPECT_EQ(store.Save("", "th2", "t1", "/p/a.txt", true, "v1"), 2);
  store.Finish("", "t1", 2, "v2");
  // The length is given because the contents hold a zero byte: all four bytes must come back, not
  // just the two before it.
  EXPECT_EQ(store.Save("", "th2", "t1", "/p/a.txt", true, std::string("v2\0x", 4)), 3);
  store.WaitForPrunes();

  const std::string dir = store.turnDir("", "t1");
  // There is no 1.bin: the first change made a new file, so there was nothing to keep, yet it
  // still used up number 1.
  EXPECT_EQ(names(dir), (std::vector<std::string>{"2.bin", "3.bin", "manifest.json"}));
  EXPECT_EQ(readAll(dir + "/2.bin"), "v1");
  EXPECT_EQ(readAll(dir + "/3.bin"), std::string("v2\0x", 4));
  for (const fs::path& p : {fs::path(root), fs::path(root + "/_"), fs::path(dir)}) {
    EXPECT_EQ(modeOf(p), 0700u) << p;
  }
  for (const char* f : {"/2.bin", "/3.bin", "/manifest.json"}) EXPECT_EQ(modeOf(dir + f), 0600u);

  const checkpointManifest m = manifestOf(dir);
  EXPECT_EQ(m.scope, "");
  EXPECT_EQ(m.turn, "t1");
  EXPECT_EQ(m.thread, "th");  // from the save that created it
  EXPECT_TRUE(parseCheckpointTime(m.created));
  ASSERT_EQ(m.entries.size(), 3u);
  EXPECT_EQ(m.entries[0].seq, 1);
  EXPECT_FALSE(m.entries[0].existed);
  EXPECT_EQ(m.entries[0].before, "");
  EXPECT_EQ(m.entries[0].before_sha256, "");
  EXPECT_EQ(m.entries[0].after_sha256, sha256Hex("hello\n"));
  EXPECT_EQ(m.entries[1].before, "2.bin");
  EXPECT_EQ(m.entries[1].before_sha256, sha256Hex("v1"));
  EXPECT_EQ(m.entries[1].after_sha256, sha256Hex("v2"));
  EXPECT_EQ(m.entries[2].before, "3.bin");
  EXPECT_EQ(m.entries[2].after_sha256, "");  // not finished
  EXPECT_LE(m.created, m.entries[0].time);
  EXPECT_LE(m.entries[0].time, m.entries[2].time);
}

// A damaged manifest is set aside, not overwritten, and numbering goes on
// past every saved copy in the folder: no saved copy is ever written over.
TEST_F(CheckpointsTest, DamagedManifestIsSetAsideAtTheNextSave) {
  const std::string dir = Checkpoints(root).turnDir("s", "t");
  struct Case {
    const char* name;
    std::string damage;  // what the manifest holds before the next save
  };
  const Case cases[] = {
      {"invalid JSON", "{\"entries\": [ not json"},
      {"cut short", ""},  // filled in from the true manifest
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start each case from an empty turn, or files of the case before would push the first number
    // past 1.
    fs::remove_all(dir);
    Checkpoints store(root);
    EXPECT_EQ(store.Save("s", "th", "t", "/p/a", true, "a0"), 1);
    std::string damage = c.damage;
    if (damage.empty()) {
      const std::string text = readAll(dir + "/manifest.json");
      // Forty characters reach past the closing brackets into the last entry, so what remains is
      // not valid JSON.
      damage = text.substr(0, text.size() - 40);
    }
    writeAll(dir + "/manifest.json", damage);
    // Entry 1 can no longer be read from the manifest, but 1.bin is still there, so this save has
    // to become 2; a second 1 would overwrite the copy of a0.
    EXPECT_EQ(store.Save("s", "th2", "t", "/p/b", true, "b0"), 2);
    EXPECT_EQ(readAll(dir + "/1.bin"), "a0");
    const checkpointManifest m = manifestOf(dir);
    EXPECT_EQ(m.scope, "s");
    EXPECT_EQ(m.thread, "th2");
    ASSERT_EQ(m.entries.size(), 1u);
    EXPECT_EQ(m.entries[0].path, "/p/b");
    EXPECT_EQ(readAll(dir + "/" + m.entries[0].before), "b0");
    const std::vector<std::string> left = names(dir);
    ASSERT_EQ(left.size(), 4u);
    // The order is by bytes: '-' sorts before '.', so the damaged file comes ahead of
    // manifest.json.
    EXPECT_EQ(left[0], "1.bin");
    EXPECT_EQ(left[1], "2.bin");
    EXPECT_EQ(left[2].rfind("manifest-damaged-", 0), 0u) << left[2];
    EXPECT_EQ(readAll(dir + "/" + left[2]), damage);
    EXPECT_EQ(left[3], "manifest.json");
  }
}

// A change being written when its manifest is damaged keeps its number to
// itself: its finish cannot land on the entry of a later change.
TEST_F(CheckpointsTest, ChangeInFlightAcrossADamagedManifestKeepsItsNumber) {
  Checkpoints store(root);
  const std::string dir = store.turnDir("s", "t");
  // The file did not exist, so no blob is written, and nothing in the folder bears number 1 once
  // the manifest is damaged. Only the store's own memory can keep the number from being given out
  // again.
  EXPECT_EQ(store.Save("s", "th", "t", "/p/a", false, ""), 1);
  writeAll(dir + "/manifest.json", "{\"scope\": ");
  EXPECT_EQ(store.Save("s", "th", "t", "/p/b", false, ""), 2);
  store.Finish("s", "t", 1, "a1");
  const checkpointManifest m = manifestOf(dir);
  ASSERT_EQ(m.entries.size(), 1u);
  EXPECT_EQ(m.entries[0].path, "/p/b");
  // Had the number been reused, the digest of a1 would now stand on the entry for /p/b and mark
  // that unfinished change as written.
  EXPECT_EQ(m.entries[0].after_sha256, "");
}

TEST_F(CheckpointsTest, AbortLeavesNeitherEntryNorBlob) {
  Checkpoints store(root);
  EXPECT_EQ(store.Save("s", "th", "t", "/p/a", true, "one"), 1);
  store.Finish("s", "t", 1, "two");
  EXPECT_EQ(store.Save("s", "th", "t", "/p/b", true, "bee"), 2);
  EXPECT_EQ(store.Save("s", "th", "t", "/p/c", false, ""), 3);
  store.Abort("s", "t", 2);
  store.Abort("s", "t", 3);
  const std::string dir = store.turnDir("s", "t");
  EXPECT_EQ(names(dir), (std::vector<std::string>{"1.bin", "manifest.json"}));
  const checkpointManifest m = manifestOf(dir);
  ASSERT_EQ(m.entries.size(), 1u);
  EXPECT_EQ(m.entries[0].path, "/p/a");
  // The next entry still gets a number of its own.
  EXPECT_EQ(store.Save("s", "th", "t", "/p/d", false, ""), 2);
}

TEST_F(CheckpointsTest, ManifestWritesThatFailKeepEverySavedCopy) {
  using testutil::InjectedWriteFault;
  Checkpoints store(root);
  const std::string dir = store.turnDir("s", "t");
  EXPECT_EQ(store.Save("s", "th", "t", "/p/a", true, "one", sha256Hex("two")), 1);
  EXPECT_EQ(manifestOf(dir).entries[0].writing_sha256, sha256Hex("two"));
  {
    InjectedWriteFault full(WriteStep::write, 1, ENOSPC);
    store.Finish("s", "t", 1, "two");
  }
  EXPECT_EQ(manifestOf(dir).entries[0].after_sha256, "");
  // The next manifest write of the turn carries the finish along.
  EXPECT_EQ(store.Save("s", "th", "t", "/p/b", true, "bee"), 2);
  checkpointManifest m = manifestOf(dir);
  EXPECT_EQ(m.entries[0].after_sha256, sha256Hex("two"));
  EXPECT_EQ(m.entries[0].writing_sha256, "");
  // An abort that cannot be written keeps the entry and its saved copy.
  {
    InjectedWriteFault full(WriteStep::write, 1, ENOSPC);
    store.Abort("s", "t", 2);
  }
  // 2.bin stays because the manifest still names it: deleting the copy before the entry is gone
  // from disk would leave an entry with nothing to restore.
  EXPECT_EQ(names(dir), (std::vector<std::string>{"1.bin", "2.bin", "manifest.json"}));
  m = manifestOf(dir);
  ASSERT_EQ(m.entries.size(), 2u);
  EXPECT_EQ(m.entries[1].path, "/p/b");
}

TEST_F(CheckpointsTest, SweepRemovesLeftTemporariesInTheStoreAndInChangedFolders) {
  const std::string project = root + "-project", other = root + "-other";
  const std::string temp = "/.lumivar-0123456789abcdef.tmp";
  Checkpoints store(root);
  store.Save("s", "th", "t", project + "/sub/a.txt", false, "");
  for (const std::string& dir : {store.turnDir("s", "t"), project + "/sub", other}) {
    writeAll(dir + temp, "left by a killed helper");
  }
  // The cut lies a second ahead so that files written just now count as stale.
  const auto cut = std::chrono::system_clock::now() + 1s;
  EXPECT_EQ(store.RemoveStaleTemporaries(cut), 2);
  EXPECT_FALSE(fs::exists(store.turnDir("s", "t") + temp));
  EXPECT_FALSE(fs::exists(project + "/sub" + temp));
  EXPECT_TRUE(fs::exists(other + temp));  // no change of ours was made there
  fs::remove_all(project);
  fs::remove_all(other);
}

TEST_F(CheckpointsTest, SaveFailureRaisesAndLeavesNothing) {
  // A plain file at the root makes creating the folder fail for whatever user runs the test,
  // unlike a permission change, which the superuser would not notice.
  writeAll(root, "a file where the folder should be");
  Checkpoints store(root);
  try {
    store.Save("s", "th", "t", "/p/a", true, "old");
    ADD_FAILURE() << "no error";
  } catch (const ToolError& e) {
    EXPECT_EQ(e.Code, "io_error");
    EXPECT_EQ(e.Message.rfind("无法保存检查点：mkdir ", 0), 0u) << e.Message;
  }
  EXPECT_EQ(readAll(root), "a file where the folder should be");
}

TEST_F(CheckpointsTest, UnfinishedEntryOfACrashedProcessStaysAndNumberingGoesOn) {
  {
    Checkpoints store(root);
    EXPECT_EQ(store.Save("s", "th", "t", "/p/a", true, "before"), 1);
    // The process dies here: no Finish, no Abort.
  }
  Checkpoints store(root);
  // This store has never seen entry 1 and must learn from the folder that the number is taken.
  EXPECT_EQ(store.Save("s", "th", "t", "/p/b", false, ""), 2);
  store.Finish("s", "t", 2, "new");
  const checkpointManifest m = manifestOf(store.turnDir("s", "t"));
  ASSERT_EQ(m.entries.size(), 2u);
  EXPECT_EQ(m.entries[0].after_sha256, "");
  EXPECT_EQ(m.entries[1].after_sha256, sha256Hex("new"));
  // Finish and Abort of an unknown turn change nothing and do not fail.
  store.Finish("s", "nope", 1, "x");
  store.Abort("s", "nope", 1);
  EXPECT_FALSE(fs::exists(store.turnDir("s", "nope")));
}

// A turn folder as a previous process left it.
void makeTurn(const std::string& dir, std::optional<WallTime> created, WallTime folderTime,
              size_t blobBytes = 0) {
  fs::create_directories(dir);
  if (blobBytes) writeAll(dir + "/1.bin", std::string(blobBytes, 'b'));
  if (created) {
    checkpointManifest m{"s", "t", "", formatCheckpointTime(*created), {}};
    writeAll(dir + "/manifest.json", encodeManifest(m));
  }
  // This comes last because adding files to a folder updates its modification time.
  setFolderTime(dir, folderTime);
}

TEST_F(CheckpointsTest, PruneByAge) {
  Checkpoints store(root);
  const WallTime now = std::chrono::system_clock::now();
  const auto days = [](int n) { return std::chrono::hours(24 * n); };
  // The creation time in the manifest decides over the folder's time: this turn goes although its
  // folder looks new, and the next stays although its folder looks 40 days old. The two turns
  // without a manifest are judged by folder time.
  makeTurn(root + "/a/old-manifest", now - days(31), now);  // recent folder time
  makeTurn(root + "/a/recent", now - days(29), now - days(40));
  makeTurn(root + "/b/old-folder", std::nullopt, now - days(31));
  makeTurn(root + "/b/recent-folder", std::nullopt, now - days(1));
  makeTurn(root + "/c/old-bad-created", now, now - days(31));
  writeAll(root + "/c/old-bad-created/manifest.json", "{\"created\": \"yesterday\"}");
  // Set again after the rewrite, in case writing touched the folder. A created text that does not
  // parse leaves the folder's time to decide.
  setFolderTime(root + "/c/old-bad-created", now - days(31));
  makeTurn(root + "/d/kept", now - days(60), now - days(60));
  makeTurn(root + "/e/gone", now - days(60), now - days(60));
  writeAll(root + "/stray.tmp", "x");

  // The kept turn is as old as e/gone and survives only because it is named here. Scopes c and e
  // lose their last turn and go with it, and the stray file in the root goes as well.
  store.Prune(root + "/d/kept");
  EXPECT_EQ(names(root), (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(names(root + "/a"), std::vector<std::string>{"recent"});
  EXPECT_EQ(names(root + "/b"), std::vector<std::string>{"recent-folder"});
  EXPECT_EQ(names(root + "/d"), std::vector<std::string>{"kept"});
  // Nothing to prune and no store at all are both fine.
  store.Prune("");
  Checkpoints(tmp.path().string() + "/missing").Prune("");
  Checkpoints("").Prune("");
}

TEST_F(CheckpointsTest, PruneBySizeRemovesTheOldestButNeverTheKeptFolder) {
  Checkpoints store(root);
  store.MaxBytes = 6000;
  const WallTime now = std::chrono::system_clock::now();
  // Five turns of about 2000 bytes, oldest first; the oldest is being written.
  for (int i = 0; i < 5; ++i) {
    // Creation runs from ten hours ago for t0 to six for t4, while the folder times are all the
    // same, so the order of age can only come from the manifests.
    makeTurn(root + "/s/t" + std::to_string(i), now - std::chrono::hours(10 - i), now, 1800);
  }
  // The five come to about 9500 bytes. t0 is the oldest but kept, so t1 goes (about 7600 left),
  // then t2 (about 5700), which is under 6000, so t3 and t4 stay.
  store.Prune(root + "/s/t0");
  EXPECT_EQ(names(root + "/s"), (std::vector<std::string>{"t0", "t3", "t4"}));
}

TEST_F(CheckpointsTest, FirstSaveOfATurnPrunesOthersInTheBackground) {
  const WallTime old = std::chrono::system_clock::now() - std::chrono::hours(24 * 40);
  makeTurn(root + "/s/ancient", old, old);
  {
    Checkpoints store(root);
    store.MaxAge = std::chrono::hours(24 * 30);
    store.Save("s", "th", "now", "/p/a", false, "");
    // Pruning runs in the background; without the wait the listing could be read before the old
    // turn is gone.
    store.WaitForPrunes();
    EXPECT_EQ(names(root + "/s"), std::vector<std::string>{"now"});
    // The folder is pruned again only at the first save of another turn.
    makeTurn(root + "/s/ancient", old, old);
    store.Save("s", "th", "now", "/p/b", false, "");
    store.WaitForPrunes();
    EXPECT_EQ(names(root + "/s"), (std::vector<std::string>{"ancient", "now"}));
    store.Save("s", "th", "next", "/p/c", false, "");
    store.WaitForPrunes();
    EXPECT_EQ(names(root + "/s"), (std::vector<std::string>{"next", "now"}));
  }
}

TEST_F(CheckpointsTest, ConcurrentSavesNumberEntriesWithoutGaps) {
  Checkpoints store(root);
  constexpr int kThreads = 8, kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string path = "/p/" + std::to_string(t) + "-" + std::to_string(i);
        // Even and odd threads share two turns, four threads to each. The path doubles as the
        // saved contents, so a blob stored under another entry's number shows up as a mismatch
        // below.
        const int64_t seq = store.Save("s", "th", "turn" + std::to_string(t % 2), path, true, path);
        store.Finish("s", "turn" + std::to_string(t % 2), seq, "after");
      }
    });
  }
  for (auto& th : threads) th.join();
  store.WaitForPrunes();
  for (const char* turn : {"turn0", "turn1"}) {
    const std::string dir = store.turnDir("s", turn);
    const checkpointManifest m = manifestOf(dir);
    // 8 / 2 * 20 = 80 entries in each turn.
    ASSERT_EQ(m.entries.size(), size_t{kThreads / 2 * kEach});
    for (size_t i = 0; i < m.entries.size(); ++i) {
      EXPECT_EQ(m.entries[i].seq, static_cast<int64_t>(i + 1));
      EXPECT_EQ(m.entries[i].after_sha256, sha256Hex("after"));
      EXPECT_EQ(readAll(dir + "/" + m.entries[i].before), m.entries[i].path);
    }
  }
}

}  // namespace
}  // namespace lumivar

#include "checkpoints/rewind.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/digest.h"
#include "checkpoints/rewind_fixture.h"
#include "testing/immutable.h"

namespace lumivar {
namespace {

TEST_F(RewindTest, ThreeEditsInOneTurnRestoreTheFirstContent) {
  const std::string a = file("a.txt");
  writeAll(a, "original\n");
  ::chmod(a.c_str(), 0640);
  change("t1", a, "one\n");
  change("t1", a, "two\n");
  change("t1", a, "three\n");
  const Result r = rewindWhileHeld(a, {"t1"});
  EXPECT_EQ(json::marshal(r),
            json::marshal(json::Value::record({{"ok", true},
                                               {"restored", json::Array{a}},
                                               {"deleted", json::Array{}},
                                               {"conflicts", json::Array{}},
                                               {"missing_turns", json::Array{}}})));
  EXPECT_EQ(readAll(a), "original\n");
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The turn's checkpoints are gone, and the empty scope folder with them.
  EXPECT_FALSE(fs::exists(store->turnDir("s", "t1")));
  EXPECT_FALSE(fs::exists(tmp / "data" / "checkpoints" / "s"));
}

TEST_F(RewindTest, TwoTurns) {
  const std::string a = file("a.txt");
  writeAll(a, "v0");
  change("t1", a, "v1");
  change("t2", a, "v2");
  // Only the later turn: back to the content from before it.
  EXPECT_EQ(strings(rewind({"t2"}), "restored"), std::vector<std::string>{a});
  EXPECT_EQ(readAll(a), "v1");
  change("t2", a, "v2");
  // Both, in any order: back to the content from before the first.
  EXPECT_EQ(strings(rewind({"t2", "t1"}), "restored"), std::vector<std::string>{a});
  EXPECT_EQ(readAll(a), "v0");
}

TEST_F(RewindTest, CreatedFiles) {
  const std::string made = file("made.txt"), gone = file("gone.txt");
  change("t", made, "new\n");
  change("t", made, "newer\n");
  change("t", gone, "x");
  fs::remove(gone);
  // The student deleted one created file: a conflict for it; the other is
  // deleted, and the checkpoints stay.
  Result r = rewind({"t"});
  EXPECT_EQ(conflicts(r),
            (std::map<std::string, std::string>{{gone, "文件在 Korvel 修改之后被删除了"}}));
  EXPECT_EQ(strings(r, "deleted"), std::vector<std::string>{made});
  EXPECT_FALSE(fs::exists(made));
  EXPECT_TRUE(fs::exists(store->turnDir("s", "t")));
  // Forced: nothing is left to do for either file, and nothing is reported.
  r = rewind({"t"}, true);
  EXPECT_EQ(json::marshal(r),
            "{\"ok\":true,\"restored\":[],\"deleted\":[],\"conflicts\":[],"
            "\"missing_turns\":[]}");
  EXPECT_FALSE(fs::exists(store->turnDir("s", "t")));
}

TEST_F(RewindTest, FileChangedByTheStudentIsAConflictUntilForced) {
  const std::string a = file("a.txt"), b = file("b.txt");
  writeAll(a, "a0");
  writeAll(b, "b0");
  change("t", a, "a1");
  change("t", b, "b1");
  writeAll(a, "the student's text");
  Result r = rewind({"t"});
  EXPECT_EQ(conflicts(r),
            (std::map<std::string, std::string>{{a, "文件在 Korvel 修改之后又被改过"}}));
  EXPECT_EQ(strings(r, "restored"), std::vector<std::string>{b});
  EXPECT_EQ(readAll(a), "the student's text");
  EXPECT_TRUE(fs::exists(store->turnDir("s", "t")));  // kept for a forced repeat
  r = rewind({"t"}, true);
  EXPECT_EQ(strings(r, "restored"), (std::vector<std::string>{a, b}));
  EXPECT_EQ(readAll(a), "a0");
  EXPECT_FALSE(fs::exists(store->turnDir("s", "t")));
}

TEST_F(RewindTest, ForcedRewindRecreatesADeletedFileAndItsFolder) {
  fs::create_directories(dir / "sub");
  const std::string a = file("sub/a.txt");
  writeAll(a, "before");
  change("t", a, "after");
  fs::remove_all(dir / "sub");
  EXPECT_EQ(strings(rewind({"t"}, true), "restored"), std::vector<std::string>{a});
  EXPECT_EQ(readAll(a), "before");
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(RewindTest, DamagedOrMissingBlob) {
  const std::string a = file("a.txt"), b = file("b.txt");
  writeAll(a, "a0");
  writeAll(b, "b0");
  change("t", a, "a1");
  change("t", b, "b1");
  writeAll(store->turnDir("s", "t") + "/1.bin", "tampered");
  fs::remove(store->turnDir("s", "t") + "/2.bin");
  const Result r = rewind({"t"});
  EXPECT_EQ(conflicts(r), (std::map<std::string, std::string>{{a, "检查点文件已损坏或丢失"},
                                                              {b, "检查点文件已损坏或丢失"}}));
  EXPECT_EQ(readAll(a), "a1");
  EXPECT_EQ(readAll(b), "b1");
}

TEST_F(RewindTest, UnreadableCurrentFileIsAConflict) {
  const std::string a = file("a.txt");
  writeAll(a, "a0");
  change("t", a, "a1");
  fs::remove(a);
  fs::create_directory(a);
  const auto c = conflicts(rewind({"t"}, true));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c.at(a).rfind("无法读取当前文件：read " + a + ": ", 0), 0u) << c.at(a);
}

TEST_F(RewindTest, MissingTurns) {
  change("known", file("a.txt"), "x");
  change("other", file("b.txt"), "y", "");
  const Result r = rewind({"never", "a/b", "known", "", std::string(129, 't'), "never"});
  EXPECT_EQ(strings(r, "missing_turns"),
            (std::vector<std::string>{"never", "a/b", "", std::string(129, 't')}));
  EXPECT_TRUE(strings(r, "restored").empty());
  // An empty scope keeps its turns under "_"; an unknown turn there is missing.
  EXPECT_EQ(strings(rewind({"nope"}, false, ""), "missing_turns"),
            std::vector<std::string>{"nope"});
  EXPECT_EQ(strings(rewind({"t"}, false, "a/b"), "missing_turns"), std::vector<std::string>{"t"});
  // A damaged manifest is a missing turn.
  writeAll(store->turnDir("", "other") + "/manifest.json", "{");
  EXPECT_EQ(strings(rewind({"other"}, false, ""), "missing_turns"),
            std::vector<std::string>{"other"});
  // No store at all: nothing is known.
  EXPECT_EQ(strings(Rewind(nullptr, background(), *locks, "s", {"known"}, false), "missing_turns"),
            std::vector<std::string>{"known"});
}

TEST_F(RewindTest, NothingToDoGivesFourEmptyLists) {
  const std::string a = file("a.txt");
  writeAll(a, "a0");
  {
    // A change whose write never landed: the helper died after the save.
    Checkpoints earlier(store->root());
    earlier.Save("s", "th", "t", a, true, "a0", sha256Hex("a1"));
  }
  // A turn whose only change was taken back locks nothing: a held lock does
  // not hold it up.
  store->Save("s", "th", "u", a, true, "a0");
  store->Abort("s", "u", 1);
  PathLocks::Held held = locks->Lock(background(), a);
  testutil::Watchdog watchdog(std::chrono::seconds(60));
  const Result r = Rewind(store.get(), watchdog.ctx(), *locks, "s", {"u"}, false);
  const std::string empty =
      "{\"ok\":true,\"restored\":[],\"deleted\":[],\"conflicts\":[],\"missing_turns\":[]}";
  EXPECT_EQ(json::marshal(r), empty);
  EXPECT_FALSE(fs::exists(store->turnDir("s", "u")));
  held.release();
  EXPECT_EQ(json::marshal(rewind({"t"})), empty);
  EXPECT_EQ(readAll(a), "a0");
  EXPECT_FALSE(fs::exists(store->turnDir("s", "t")));
}

// A change saved by a helper that died before finishing it: the file shows
// whether its bytes landed. What cannot be told is a conflict, and the
// saved copy stays.
TEST_F(RewindTest, UnfinishedChangeOfAnEarlierProcessIsJudgedByTheFile) {
  const std::string unsure = "Korvel 的修改没有完成，无法确认文件现在的内容";
  struct Case {
    const char* name;
    bool existed;
    bool knowsDigest;  // the manifest names the bytes being written
    const char* now;   // the file's content, or null when it is gone
    bool force;
    const char* restored;  // "restored", "deleted", or a conflict reason
    const char* after;     // the file's content afterwards, null: gone
  };
  const Case cases[] = {
      {"landed", true, true, "new", false, "restored", "old"},
      {"landed, digest unknown", true, false, "new", false, "unsure", "new"},
      {"something else", true, true, "other", false, "unsure", "other"},
      {"something else, forced", true, true, "other", true, "restored", "old"},
      {"gone", true, true, nullptr, false, "unsure", nullptr},
      {"created and landed", false, true, "new", false, "deleted", nullptr},
      {"created, never landed", false, true, nullptr, false, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = file("a.txt");
    fs::remove(a);
    {
      Checkpoints earlier(store->root());
      earlier.Save("s", "th", "t", a, c.existed, c.existed ? "old" : "",
                   c.knowsDigest ? sha256Hex("new") : "");
    }
    if (c.now) writeAll(a, c.now);
    const Result r = rewind({"t"}, c.force);
    const std::string what = c.restored;
    EXPECT_EQ(strings(r, "restored"),
              what == "restored" ? std::vector<std::string>{a} : std::vector<std::string>{});
    EXPECT_EQ(strings(r, "deleted"),
              what == "deleted" ? std::vector<std::string>{a} : std::vector<std::string>{});
    const auto conflict = conflicts(r);
    if (what == "unsure") {
      ASSERT_EQ(conflict.size(), 1u);
      EXPECT_EQ(conflict.at(a), unsure);
      EXPECT_TRUE(fs::exists(store->turnDir("s", "t") + "/1.bin"));  // the saved copy stays
      fs::remove_all(store->turnDir("s", "t"));
    } else {
      EXPECT_TRUE(conflict.empty());
      EXPECT_FALSE(fs::exists(store->turnDir("s", "t")));
    }
    if (c.after) {
      EXPECT_EQ(readAll(a), c.after);
    } else {
      EXPECT_FALSE(fs::exists(a));
    }
  }
}

TEST_F(RewindTest, ChangesSavedWhileTheRewindRunsAreKept) {
  const std::string a = file("a.txt"), b = file("b.txt"), c = file("c.txt");
  writeAll(a, "a0");
  change("t", a, "a1");
  // b is being written right now (saved, not finished); c was saved and
  // finished after the rewind read the manifest, which the lock call stands for.
  const int64_t inFlight = store->Save("s", "th", "t", b, false, "");
  const Result r = rewindWhileHeld(a, {"t"}, [&] { change("t", c, "c1"); });
  EXPECT_EQ(strings(r, "restored"), std::vector<std::string>{a});
  EXPECT_EQ(readAll(a), "a0");
  auto m = readManifest(store->turnDir("s", "t"));
  ASSERT_TRUE(std::holds_alternative<checkpointManifest>(m));
  const auto& kept = std::get<checkpointManifest>(m).entries;
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].path, b);
  EXPECT_EQ(kept[1].path, c);
  EXPECT_FALSE(fs::exists(store->turnDir("s", "t") + "/1.bin"));  // a's blob went with a
  store->Finish("s", "t", inFlight, "b1");
  writeAll(b, "b1");
  // Both can be rewound later.
  EXPECT_EQ(strings(rewind({"t"}), "deleted"), (std::vector<std::string>{b, c}));
  EXPECT_FALSE(fs::exists(store->turnDir("s", "t")));
}

TEST_F(RewindTest, PathsInTwoLetterCasesAreOneFileWhereTheVolumeIgnoresCase) {
  // The Mac's usual volume, which this machine does not have: the rule is
  // fixed, the files are written under one spelling.
  locks = std::make_shared<PathLocks>([](const std::string&) { return true; });
  const std::string a = file("Notes.txt");
  writeAll(a, "v0");
  change("t1", a, "v1");
  // Another job wrote the same file under another spelling.
  const std::string other = file("NOTES.txt");
  const int64_t seq = store->Save("s", "th", "t2", other, true, "v1");
  writeAll(a, "v2");
  store->Finish("s", "t2", seq, "v2");
  const Result r = rewindWhileHeld(a, {"t1", "t2"});
  EXPECT_EQ(strings(r, "restored"), std::vector<std::string>{a});
  EXPECT_EQ(readAll(a), "v0");
}

TEST_F(RewindTest, PathsInTwoLetterCasesAreTwoFilesOnACaseSensitiveVolume) {
  const std::string upper = file("Case.txt"), lower = file("case.txt");
  writeAll(upper, "U0");
  writeAll(lower, "l0");
  change("t", upper, "U1");
  change("t", lower, "l1");
  const Result r = rewind({"t"});
  EXPECT_EQ(strings(r, "restored"), (std::vector<std::string>{upper, lower}));
  EXPECT_TRUE(conflicts(r).empty());
  EXPECT_EQ(readAll(upper), "U0");
  EXPECT_EQ(readAll(lower), "l0");
}

// A folder the assistant wrote into, replaced by the student with a link to
// another place: even a forced rewind neither deletes nor overwrites there.
TEST_F(RewindTest, FolderReplacedByALinkIsAConflictEvenWhenForced) {
  fs::create_directories(dir / "sub");
  const std::string edited = file("sub/a.txt"), made = file("sub/new.txt");
  writeAll(edited, "a0");
  change("t", edited, "a1");
  change("t", made, "n1");
  fs::rename(dir / "sub", dir / "moved");
  const fs::path elsewhere = tmp / "elsewhere";
  fs::create_directories(elsewhere);
  writeAll((elsewhere / "a.txt").string(), "a1");    // the student's own files,
  writeAll((elsewhere / "new.txt").string(), "n1");  // matching what was written
  fs::create_directory_symlink(elsewhere, dir / "sub");
  for (const bool force : {false, true}) {
    const Result r = rewind({"t"}, force);
    const std::string reason = "上级文件夹在 Korvel 修改之后被换成了符号链接：" + file("sub");
    EXPECT_EQ(conflicts(r), (std::map<std::string, std::string>{{edited, reason}, {made, reason}}))
        << force;
    EXPECT_TRUE(strings(r, "restored").empty());
    EXPECT_TRUE(strings(r, "deleted").empty());
  }
  EXPECT_EQ(readAll((elsewhere / "a.txt").string()), "a1");
  EXPECT_EQ(readAll((elsewhere / "new.txt").string()), "n1");
  EXPECT_TRUE(fs::exists(store->turnDir("s", "t")));
}

TEST_F(RewindTest, FileReplacedByALinkIsAConflictEvenWhenForced) {
  const std::string a = file("a.txt");
  writeAll(a, "a0");
  change("t", a, "a1");
  const std::string secret = (tmp / "secret.txt").string();
  writeAll(secret, "a1");
  fs::remove(a);
  fs::create_symlink(secret, a);
  for (const bool force : {false, true}) {
    EXPECT_EQ(conflicts(rewind({"t"}, force)),
              (std::map<std::string, std::string>{{a, "文件在 Korvel 修改之后被换成了符号链接"}}));
  }
  EXPECT_EQ(readAll(secret), "a1");
  EXPECT_TRUE(fs::is_symlink(a));
}

// A folder that takes no new files: the content goes back by writing into
// the file itself; a created file that cannot be deleted is a conflict.
TEST_F(RewindTest, FolderThatTakesNoNewFiles) {
  const std::string a = file("a.txt"), made = file("made.txt");
  writeAll(a, "a0");
  ::chmod(a.c_str(), 0600);
  change("t", a, "a1");
  change("t", made, "m1");
  testutil::Immutable folder(dir);
  if (!folder.ok()) GTEST_SKIP() << "no immutable attribute on this file system";
  const Result r = rewind({"t"});
  EXPECT_EQ(strings(r, "restored"), std::vector<std::string>{a});
  EXPECT_EQ(readAll(a), "a0");
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const auto c = conflicts(r);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c.at(made).rfind("无法删除：remove " + made + ": ", 0), 0u) << c.at(made);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST_F(RewindTest, CancelledJobStopsBeforeTheNextFile) {
  const std::string a = file("a.txt");
  writeAll(a, "a0");
  change("t", a, "a1");
  ContextPtr ctx = withCancel(background());
  ctx->cancel();
  EXPECT_THROW(Rewind(store.get(), ctx, *locks, "s", {"t"}, false), Cancelled);
  EXPECT_EQ(readAll(a), "a1");
  EXPECT_EQ(locks->entries(), 0u);
  EXPECT_TRUE(fs::exists(store->turnDir("s", "t")));
}

TEST_F(RewindTest, Plan) {
  RewindTool tool(store, locks);
  auto job = std::make_shared<Job>();
  job->Scope = "s";
  job->args = Args(*json::tryParse(R"({"turns": ["t"]})"));
  const ActionPlan plan = tool.PlanRewind(job);
  EXPECT_EQ(plan.Class, ClassAction);
  EXPECT_EQ(plan.Kind, "edit");
  EXPECT_EQ(plan.Label, "回退文件");
  EXPECT_TRUE(plan.Internal);
  EXPECT_TRUE(plan.DenyReadOnly);
  EXPECT_FALSE(plan.PausedOK);
  EXPECT_EQ(plan.RuleKey, "");
  EXPECT_EQ(plan.Activity, "回退 Korvel 修改的文件");
  // The job's scope, unless the arguments name one (even an empty one).
  const std::string a = file("a.txt");
  change("t", a, "x", "");
  EXPECT_EQ(strings(plan.Run(background()), "missing_turns"), std::vector<std::string>{"t"});
  job->args = Args(*json::tryParse(R"({"turns": ["t"], "scope": "", "force": null})"));
  EXPECT_EQ(strings(tool.PlanRewind(job).Run(background()), "deleted"),
            std::vector<std::string>{a});

  struct Case {
    const char* args;
    const char* message;
  };
  const Case bad[] = {
      {R"({})", "device_rewind 需要 turns。"},
      {R"({"turns": []})", "device_rewind 需要 turns。"},
      {R"({"turns": null})", "device_rewind 需要 turns。"},
      {R"({"turns": ["t"], "scope": 3})", "参数 scope 应该是文字。"},
      {R"({"turns": ["t"], "force": "yes"})", "参数 force 应该是 true 或 false。"},
      {R"({"turns": "t"})", "参数 turns 应该是文字数组。"},
  };
  for (const Case& c : bad) {
    job->args = Args(*json::tryParse(c.args));
    try {
      tool.PlanRewind(job);
      ADD_FAILURE() << c.args;
    } catch (const ToolError& e) {
      EXPECT_EQ(e.Code, "invalid_arguments");
      EXPECT_EQ(e.Message, c.message) << c.args;
    }
  }
}

}  // namespace
}  // namespace lumivar

namespace lumivar {
namespace {

// Entries the store did not seal (planted by someone else, altered, or from
// before entries were sealed) never make a rewind write or delete a file;
// their paths are reported as damaged checkpoints and the turn stays.
TEST_F(RewindTest, OnlySealedEntriesAreActedOn) {
  const std::string own = file("own.txt");
  writeAll(own, "before\n");
  change("t", own, "after\n");
  const std::string victim = (tmp / "outside" / "victim.txt").string();
  fs::create_directories(tmp / "outside");
  writeAll(victim, "precious\n");
  const std::string blob = "planted\n";

  // Each case starts from a true entry of turn p for another file, sealed.
  struct Case {
    const char* name;
    std::function<void(checkpointEntry&)> tamper;
  };
  const Case cases[] = {
      {"no seal",
       [&](checkpointEntry& e) {
         e.path = victim;
         e.mac.clear();
       }},
      {"a seal of its own making",
       [&](checkpointEntry& e) {
         e.path = victim;
         e.mac = std::string(64, 'a');
       }},
      // The seal of a true entry, with its path changed: a restore elsewhere.
      {"another path", [&](checkpointEntry& e) { e.path = victim; }},
      // A true entry for the file turned into a creation: a deletion.
      {"made a creation",
       [&](checkpointEntry& e) {
         e.path = victim;
         e.mac = store->entryMac("s", "p", e);
         e.existed = false;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = store->turnDir("s", "p");
    fs::create_directories(dir);
    writeAll(dir + "/1.bin", blob);
    checkpointEntry e{
        1, file("other.txt"), true, "1.bin", sha256Hex(blob), sha256Hex("precious\n"), "T"};
    e.mac = store->entryMac("s", "p", e);
    c.tamper(e);
    ASSERT_TRUE(writeManifest(dir, checkpointManifest{"s", "p", "th", "T", {e}}).ok());

    for (bool force : {false, true}) {
      const Result r = rewind({"t", "p"}, force);
      EXPECT_EQ(conflicts(r),
                (std::map<std::string, std::string>{{victim, "检查点文件已损坏或丢失"}}));
      EXPECT_EQ(readAll(victim), "precious\n");
      EXPECT_TRUE(fs::exists(dir));
    }
    // The sealed entry of the same rewind was carried out.
    EXPECT_EQ(readAll(own), "before\n");
    writeAll(own, "after\n");
    fs::remove_all(dir);
  }
}

TEST_F(RewindTest, TheKeyOutlivesTheStore) {
  const std::string a = file("a.txt");
  writeAll(a, "v0");
  change("t", a, "v1");
  // A later process reads the same key and accepts the entries of this one.
  store = std::make_shared<Checkpoints>((tmp / "data" / "checkpoints").string());
  EXPECT_EQ(strings(rewind({"t"}), "restored"), std::vector<std::string>{a});
  EXPECT_EQ(readAll(a), "v0");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "data" / "checkpoints.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace lumivar

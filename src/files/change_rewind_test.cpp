// The write and edit tools together with rewinds through the real path locks.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/digest.h"
#include "checkpoints/rewind.h"
#include "files/write_tools.h"
#include "testing/lock_util.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testutil::readAll;

// Dereferences every lookup unchecked, so it suits only a key whose value the result holds as an
// array of strings.
std::vector<std::string> strings(const Result& r, const char* key) {
  std::vector<std::string> out;
  for (const json::Value& v : *r.find(key)->asArray()) out.push_back(*v.asString());
  return out;
}

// The FileTools that edits and the Rewind call share one PathLocks and one Checkpoints. That
// sharing makes edits and rewinds wait for each other and lets a rewind find what the edits saved.
class ChangeRewindTest : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so pruning is over by the time tmp goes away.
  void TearDown() override { store->WaitForPrunes(); }

  // Writes past the tools, so no checkpoint arises, then records the bytes as seen by scope "s";
  // without that stamp a following edit would not be accepted. The temporary stream closes at the
  // end of its statement, so the bytes are on disk before remember runs.
  std::string put(const std::string& name, std::string_view bytes) {
    const std::string path = root + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    files->remember("s", path, bytes);
    return path;
  }
  Result edit(const ContextPtr& ctx, const std::string& turn, const std::string& path,
              const std::string& from, const std::string& to) {
    return WriteTools::Edit(*files, ctx, "s", "th", turn, ChangeSite::decide(path), from, to,
                            false);
  }
  Result write(const std::string& turn, const std::string& path, const std::string& content) {
    return WriteTools::Write(*files, background(), "s", "th", turn, ChangeSite::decide(path),
                             content);
  }
  Result rewind(const ContextPtr& ctx, std::vector<std::string> turns, bool force = false) {
    return Rewind(store.get(), ctx, *locks, "s", turns, force);
  }

  testutil::TempDir tmp;
  // Members are initialised in this order: root needs tmp, store needs root, and files needs locks
  // and store. The canonical form keeps links out of the root part of every path the tests
  // compare.
  std::string root = fs::canonical(tmp.path()).string();
  std::shared_ptr<Checkpoints> store = std::make_shared<Checkpoints>(root + "/data/checkpoints");
  std::shared_ptr<PathLocks> locks = std::make_shared<PathLocks>();
  std::shared_ptr<FileTools> files =
      std::make_shared<FileTools>(std::make_shared<Settings>(), locks, store);
};

// Follows a.txt through "one/beta", "one/two", "three/two" and, in t2, "four/two"; rewinding both
// turns must skip all of these and land on the content from before the first edit. The file
// created in t1 has no earlier content, so it is deleted, although it was also edited afterwards.
TEST_F(ChangeRewindTest, RewindOfATurnOfEditsAndNewFiles) {
  const std::string a = put("a.txt", "alpha\nbeta\n");
  edit(background(), "t1", a, "alpha", "one");
  edit(background(), "t1", a, "beta", "two");
  edit(background(), "t1", a, "one", "three");
  const std::string made = root + "/new/made.txt";
  write("t1", made, "fresh\n");
  edit(background(), "t1", made, "fresh", "edited");
  edit(background(), "t2", a, "three", "four");

  // Goes through the tool's own planning with arguments parsed from JSON, where the other tests
  // call Rewind directly.
  RewindTool tool(store, locks);
  auto job = std::make_shared<Job>();
  job->Scope = "s";
  job->args = Args(*json::tryParse(R"({"turns": ["t1", "t2"]})"));
  const Result r = tool.PlanRewind(job).Run(background());
  EXPECT_EQ(strings(r, "restored"), std::vector<std::string>{a});
  EXPECT_EQ(strings(r, "deleted"), std::vector<std::string>{made});
  EXPECT_EQ(readAll(a), "alpha\nbeta\n");
  EXPECT_FALSE(fs::exists(made));
  // With both turns undone, nothing of the scope stays in the store.
  EXPECT_FALSE(fs::exists(root + "/data/checkpoints/s"));
  // A path's lock entry exists only while someone holds or awaits it, so zero means that every
  // lock was released.
  EXPECT_EQ(files->locks().entries(), 0u);
  // The rewound file is not what the assistant last saw: it must read it again.
  EXPECT_EQ(
      [&] {
        // Turns the outcome into a string, so a mismatch prints the code that came instead; "none"
        // means the edit went through.
        try {
          edit(background(), "t3", a, "alpha", "x");
        } catch (const ToolError& e) {
          return e.Code;
        }
        return std::string("none");
      }(),
      "file_changed");
}

TEST_F(ChangeRewindTest, RewindWaitsForAChangeInProgressAndCanBeCancelled) {
  const std::string a = put("a.txt", "v0");
  const std::string b = put("b.txt", "b0");
  edit(background(), "t", a, "v0", "v1");
  edit(background(), "t", b, "b0", "b1");
  // Holding b's lock plays the part of a change in progress on b.
  std::optional<PathLocks::Held> busy(files->locks().Lock(background(), b));

  // A rewind that gives up while it waits releases the locks it already has.
  ContextPtr ctx = withCancel(background());
  std::thread cancelled([&] { EXPECT_THROW(rewind(ctx, {"t"}), Cancelled); });
  // Two users are busy and the rewind now waiting for b. Cancelling before this point could end
  // the rewind before it held a, and the release of a would go untested.
  testutil::eventually([&] { return files->locks().users(b) == 2; });
  EXPECT_EQ(files->locks().users(a), 1);  // a is taken first (ascending order)
  ctx->cancel();
  cancelled.join();
  // The one entry left is b, still held by busy; a's entry went with the cancelled rewind.
  EXPECT_EQ(files->locks().entries(), 1u);
  EXPECT_EQ(readAll(a), "v1");

  Result result;
  // The thread writes result, so it may be read only after the join.
  std::thread waiting([&] { result = rewind(background(), {"t"}); });
  testutil::eventually([&] { return files->locks().users(b) == 2; });
  EXPECT_EQ(readAll(a), "v1");  // nothing is touched before all locks are held
  busy.reset();
  waiting.join();
  EXPECT_EQ(strings(result, "restored"), (std::vector<std::string>{a, b}));
  EXPECT_EQ(readAll(a), "v0");
  EXPECT_EQ(files->locks().entries(), 0u);
}

// Parallel edits of a few files never lose one another's changes.
TEST_F(ChangeRewindTest, ConcurrentEditsOfOneFileDoNotInterleave) {
  constexpr int kFiles = 3, kThreads = 6, kEdits = 25;
  std::vector<std::string> paths;
  // Each edit puts its token on a line before END and keeps END, so the next edit finds its target
  // again. All threads share scope "s", so the stamp left by one thread's edit also serves the
  // next thread's.
  for (int f = 0; f < kFiles; ++f) paths.push_back(put("f" + std::to_string(f), "END\n"));
  testutil::Watchdog dog(120s);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEdits; ++i) {
        const std::string token = "token-" + std::to_string(t) + "-" + std::to_string(i);
        // Spreads the threads over the files: with i = 2, threads 1 and 4 both edit file 0 while 0
        // and 3 edit file 2, so there is contention in every round.
        edit(dog.ctx(), "turn" + std::to_string(i % 3), paths[(t + i) % kFiles], "END",
             token + "\nEND");
      }
    });
  }
  for (auto& th : threads) th.join();
  size_t tokens = 0;
  for (const std::string& p : paths) {
    const std::string text = readAll(p);
    // One newline belongs to the END line. Each file gets 50 of the 150 edits, hence 51 newlines
    // and 50 tokens.
    tokens += static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) - 1;
  }
  EXPECT_EQ(tokens, size_t{kThreads * kEdits});
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEdits; ++i) {
      // The newline ends the token, so that "token-1-2" is not found inside "token-1-20".
      const std::string token = "token-" + std::to_string(t) + "-" + std::to_string(i) + "\n";
      EXPECT_NE(readAll(paths[(t + i) % kFiles]).find(token), std::string::npos) << token;
    }
  }
}

// Editors and rewinders at once on a few files: nothing deadlocks, every
// edit either lands whole or fails because a rewind changed the file.
class ParallelTest : public ChangeRewindTest {
 protected:
  // Editors make up to 30 rounds each, rewinders half as many.
  static constexpr int kFiles = 4, kEditors = 4, kRewinders = 2, kRounds = 30;
  const std::vector<std::string> turns{"t0", "t1", "t2", "t3"};
  std::vector<std::string> paths, originals;

  // wholeTurns: every rewind takes all turns; otherwise a random subset.
  void run(bool wholeTurns) {
    for (int f = 0; f < kFiles; ++f) {
      originals.push_back("file " + std::to_string(f) + "\nEND\n");
      paths.push_back(put("F" + std::to_string(f) + ".txt", originals.back()));
    }
    testutil::Watchdog dog(180s);
    std::atomic<int> edits{0}, rewinds{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kEditors; ++t) {
      threads.emplace_back([&, t] {
        // Fixed seeds repeat each thread's choices from run to run; only the interleaving varies.
        std::mt19937 rng(t);
        for (int i = 0; i < kRounds && !dog.ctx()->done(); ++i) {
          const std::string& path = paths[rng() % kFiles];
          try {
            // The text is unique to thread and round, such as "e2.5", so a line that appears twice
            // betrays an edit applied twice.
            edit(dog.ctx(), turns[rng() % turns.size()], path, "END",
                 "e" + std::to_string(t) + "." + std::to_string(i) + "\nEND");
            ++edits;
          } catch (const ToolError& e) {
            // A rewind changed the file since this scope last saw it.
            EXPECT_EQ(e.Code, "file_changed") << e.Message;
            // No lock is held here, so another change may land between the read and the stamp; a
            // later edit then fails with file_changed and comes back here. The failed round is not
            // repeated.
            files->remember("s", path, readAll(path));
          }
        }
      });
    }
    for (int t = 0; t < kRewinders; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(100 + t);
        for (int i = 0; i < kRounds / 2 && !dog.ctx()->done(); ++i) {
          std::vector<std::string> some;
          for (const std::string& turn : turns) {
            if (wholeTurns || rng() % 2) some.push_back(turn);
          }
          // A random subset can come out empty; this keeps every round a rewind of at least one
          // turn.
          if (some.empty()) some.push_back(turns[0]);
          // Not forced, and the result is dropped: conflicts are an accepted outcome while editors
          // are running.
          rewind(dog.ctx(), some);
          ++rewinds;
        }
      });
    }
    for (auto& th : threads) th.join();
    // Comes before the counts, which mean nothing once the watchdog has cut the loops short.
    ASSERT_FALSE(dog.ctx()->done()) << "deadlock: the watchdog ended the run";
    // Edits may fail with file_changed, so only a lower bound holds; rewinds have no such excuse
    // and must number 2 * 15 = 30.
    EXPECT_GT(edits.load(), 0);
    EXPECT_EQ(rewinds.load(), kRewinders * (kRounds / 2));
    EXPECT_EQ(files->locks().entries(), 0u);
    // Every file is its first line, distinct edit lines, and the end line.
    for (int f = 0; f < kFiles; ++f) {
      std::istringstream in(readAll(paths[f]));
      std::vector<std::string> lines;
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines.front(), "file " + std::to_string(f));
      EXPECT_EQ(lines.back(), "END");
      std::set<std::string> distinct(lines.begin(), lines.end());
      EXPECT_EQ(distinct.size(), lines.size());
    }
    // Every saved content is intact.
    for (const std::string& turn : turns) {
      const std::string dir = store->turnDir("s", turn);
      // A turn that was rewound completely has no folder left, which is no error.
      if (!fs::exists(dir)) continue;
      auto m = readManifest(dir);
      ASSERT_TRUE(std::holds_alternative<checkpointManifest>(m)) << dir;
      for (const checkpointEntry& e : std::get<checkpointManifest>(m).entries) {
        EXPECT_FALSE(e.after_sha256.empty());
        // Only a file that existed before the change has a saved copy to compare with its digest.
        if (e.existed) {
          EXPECT_EQ(sha256Hex(readAll(dir + "/" + e.before)), e.before_sha256);
        }
      }
    }
  }
};

// With random subsets the final content cannot be predicted, so the checks inside run are all that
// is asserted.
TEST_F(ParallelTest, EditsAndRewindsOfSomeTurns) { run(false); }

// When every rewind takes all turns, each file's earliest checkpoint always
// holds its first content (a rewind keeps the changes it did not undo), so a
// final forced rewind brings every file back to where it started.
TEST_F(ParallelTest, EditsAndRewindsOfAllTurnsLoseNoChange) {
  run(true);
  const Result last = rewind(background(), turns, true);
  // The marshalled result in the message shows which paths were in conflict.
  EXPECT_TRUE(last.find("conflicts")->asArray()->empty()) << json::marshal(last);
  for (int f = 0; f < kFiles; ++f) EXPECT_EQ(readAll(paths[f]), originals[f]) << paths[f];
  EXPECT_FALSE(fs::exists(root + "/data/checkpoints/s"));
}

}  // namespace
}  // namespace lumivar

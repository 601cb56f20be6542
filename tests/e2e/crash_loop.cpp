// The real helper killed (SIGKILL) at random moments while it writes and
// edits files, rewinds turns and saves its rules and settings; after every
// restart no file is partly written, no temporary file of the helper is left
// once its start-up sweep has run, and a forced rewind of the last turn puts
// every file back: no checkpoint was lost.
//
// LUMIVAR_CRASH_KILLS sets the number of kills (default 24; scripts/crash-loop
// runs 200 or more); LUMIVAR_CRASH_SEED the random seed (default: random,
// printed).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/file_time.h"
#include "base/json.h"
#include "base/stale_temps.h"
#include "tests/e2e/harness.h"

namespace lumivar::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An empty variable counts as unset. Text that does not start with a number reads as 0, not as the
// fallback.
int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Only A to Z change; bytes of multi-byte characters stay as they are. The result forms the end of
// a rule key, so it has to match the helper's own spelling of the folder.
std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Every ".lumivar-….tmp" file below dir.
std::vector<std::string> leftTemporaries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms keep a folder that cannot be read from throwing; the walk then ends and
  // returns what it has found so far.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (isHelperTempName(it->path().filename().string())) out.push_back(it->path().string());
  }
  return out;
}

// Holds what must survive from one helper process to the next: the folders on disk, the texts each
// file may hold, and the turn still to be undone. Every round starts a new service and helper on
// the same data folder. A changing round widens the allowed texts, and a completed rewind narrows
// them back to the original.
class CrashLoop {
 public:
  CrashLoop() {
    fs::create_directories(project_);
    for (int f = 0; f < kFiles; ++f) {
      // The sizes differ so that writes take different times: file 0 has no filler and file 4 has
      // 4 * 97 = 388 KiB. The MARK line is the anchor that later edits replace, and it must occur
      // once in each file.
      const std::string content = "file " + std::to_string(f) + "\nMARK\n" + filler(f * 97);
      testutil::writeAll(file(f), content);
      allowed_[f] = {content};
      before_[f] = content;
    }
    testutil::writeAll(settings_,
                       R"({"local_cap":1,"project_folder":")" + project_.string() + "\"}");
  }

  int kills() const { return kills_; }

  // One start of the helper: checks what the last one left, then either
  // rewinds the pending turn or changes files in a new turn; is killed at a
  // random moment (always, while changing; half the time, while rewinding).
  void round(std::mt19937& rng) {
    LocalService service(quickTakes());
    service.start();
    Helper helper(&service, tmp_,
                  {.env = {{"LUMIVAR_TEST_SETTINGS", settings_.string()},
                           {"LUMIVAR_TEST_LOCAL_ANSWER", "forever"},
                           {"LUMIVAR_TEST_FOLDER", project_.string()}},
                   .dataDir = tmp_.path() / "data"});
    // Must be raised before waitSwept, which expects one sweep line in the log for each start so
    // far.
    ++starts_;
    ASSERT_TRUE(waitSwept(helper)) << helper.stderrText();
    checkNothingPartial(helper);
    if (HasFatalFailure()) return;

    std::atomic<bool> killed{false};
    // A pending turn is rewound in round after round until one rewind completes, and only then
    // does a new turn begin. The coin is tossed only for rewinds, because a changing round is
    // always killed.
    const bool rewinding = !pendingTurn_.empty();
    const bool kill = !rewinding || rng() % 2 == 0;
    std::thread killer;
    if (kill) {
      // Drawn here and copied into the thread, so the generator is used by one thread only. The
      // delay is 0 to 149 ms for a rewind and 0 to 599 ms for a change.
      const auto after = std::chrono::milliseconds(rng() % (rewinding ? 150 : 600));
      killer = std::thread([&, after] {
        std::this_thread::sleep_for(after);
        helper.signal(SIGKILL);
        // Set after the signal, so a job loop that sees the flag knows the kill has been sent.
        // Until then the loop keeps polling for a result.
        killed = true;
      });
    }
    if (rewinding) {
      rewind(service, killed);
    } else {
      change(service, rng, killed);
    }
    // The thread refers to helper and killed, which are locals of this round, so it must end
    // before they do. If the work finished first, the join waits out the delay, and the kill of
    // the idle helper counts as well.
    if (killer.joinable()) killer.join();
    if (kill) {
      ++kills_;
      // The old process must be gone before the next round starts another one on the same data
      // folder.
      ASSERT_TRUE(helper.waitExit());
    }
  }

 private:
  static constexpr int kFiles = 5;

  fs::path file(int f) const { return project_ / ("f" + std::to_string(f) + ".txt"); }
  // One line is 63 letters and a newline, 64 bytes, so 16 lines make 1 KiB.
  static std::string filler(size_t kib) {
    std::string line(63, 'x');
    line += '\n';
    std::string out;
    for (size_t i = 0; i < kib * 16; ++i) out += line;
    return out;
  }

  // The log is kept across restarts, so finding the line once proves nothing about this process.
  // On the third start the loop waits for three occurrences, two of which were written by earlier
  // processes.
  bool waitSwept(const Helper& helper) const {
    const std::string line = "stale temporary files removed: ";
    const auto until = Clock::now() + kWait;
    while (Clock::now() < until) {
      const std::string log = helper.logText();
      size_t n = 0;
      for (size_t p = log.find(line); p != std::string::npos; p = log.find(line, p + 1)) ++n;
      if (n >= static_cast<size_t>(starts_)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  void checkNothingPartial(const Helper& helper) {
    // Searches the whole temporary folder, so leftovers in the data folder count as much as those
    // beside the project files. This holds only after the sweep, which is why waitSwept comes
    // first.
    const std::vector<std::string> left = leftTemporaries(tmp_.path());
    EXPECT_EQ(left, std::vector<std::string>{});
    if (!left.empty()) {
      const std::string log = helper.logText();
      std::printf("end of the log:\n%s\n",
                  log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
      for (const std::string& p : left) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        const timespec t = modifiedTime(st);
        std::printf("%s: written %lld.%09ld, %lld bytes\n", p.c_str(),
                    static_cast<long long>(t.tv_sec), t.tv_nsec,
                    static_cast<long long>(st.st_size));
      }
    }
    for (int f = 0; f < kFiles; ++f) {
      const std::string now = testutil::readAll(file(f));
      // The full text is compared, so a file cut short or mixed from two versions matches no
      // allowed entry.
      EXPECT_TRUE(allowed_[f].count(now)) << file(f) << " holds " << now.size() << " bytes";
    }
    for (const fs::path& p : {settings_, tmp_.path() / "data" / "rules.json"}) {
      // Either file may not exist yet, but one that exists must parse as complete JSON.
      if (fs::exists(p)) {
        EXPECT_TRUE(json::tryParse(testutil::readAll(p))) << p;
      }
    }
  }

  json::Value record(const std::string& tool, json::Object args) const {
    return json::Value(json::Object{{"tool", tool},
                                    {"scope", "s"},
                                    {"thread", "th"},
                                    {"turn", turn_},
                                    {"arguments", json::Value(std::move(args))}});
  }

  // Waits for the job's result; nullopt once the helper has been killed.
  std::optional<json::Value> run(LocalService& service, const std::string& tool, json::Object args,
                                 const std::atomic<bool>& killed) const {
    // The wait is cut into 50 ms slices so that a kill is noticed soon. An interrupted job may or
    // may not have taken effect, so callers must accept both outcomes.
    const std::string id = service.submit(record(tool, std::move(args)));
    while (!killed) {
      if (auto r = service.waitResult(id, 50ms)) {
        ++done_[tool + (str(*r, "code").empty() ? "" : ":" + str(*r, "code"))];
        return r;
      }
    }
    ++interrupted_;
    return std::nullopt;
  }

  void change(LocalService& service, std::mt19937& rng, const std::atomic<bool>& killed) {
    // The number of starts only grows, so no turn name is used twice.
    turn_ = "t" + std::to_string(starts_);
    // Recorded before the first job is sent: whenever the kill comes, the next round knows which
    // turn to rewind, even if no file was touched.
    pendingTurn_ = turn_;
    // These two jobs bring settings and rules into the turn. With the local answer set to
    // "forever", a later change can store the removed rule again.
    run(service, "device_choose_folder", {}, killed);
    run(service, "device_rules",
        {{"action", "remove"}, {"key", "edit:project:" + lowerAscii(project_.string())}}, killed);
    for (int f = 0; f < kFiles && !killed; ++f) {
      if (rng() % 2) continue;
      const std::string path = file(f).string();
      // The starting text is known for certain, because a new turn begins only when the last one
      // has been fully rewound.
      const std::string& old = before_[f];
      const bool edit = rng() % 2;
      // Predicts the text the helper should produce. For turn t5, an edit of file 2 turns "file
      // 2\nMARK\n..." into "file 2\nt5\nMARK\n...", the same as replacing MARK with "t5\nMARK". A
      // write replaces everything with "t5 wrote 2" and 0 to 2047 KiB of filler.
      const std::string next =
          edit ? "file " + std::to_string(f) + "\n" + turn_ + "\n" + old.substr(old.find("MARK"))
               : turn_ + " wrote " + std::to_string(f) + "\n" + filler(rng() % 2048);
      // Added before the job is sent, while the old text stays allowed: a kill may come before or
      // after the file is replaced, and both are correct.
      allowed_[f].insert(next);
      if (!run(service, "mac_read", {{"file_path", path}, {"limit", 1}}, killed)) return;
      if (edit) {
        run(service, "mac_edit",
            {{"file_path", path}, {"old_string", "MARK"}, {"new_string", turn_ + "\nMARK"}},
            killed);
      } else {
        run(service, "mac_write", {{"file_path", path}, {"content", next}}, killed);
      }
    }
  }

  void rewind(LocalService& service, const std::atomic<bool>& killed) {
    const auto r =
        run(service, "device_rewind",
            {{"turns", json::Array{json::Value(pendingTurn_)}}, {"force", true}}, killed);
    // After a kill the turn stays pending, so the next round sends the same rewind again, perhaps
    // over files that are already partly restored.
    if (!r) return;
    EXPECT_EQ(json::marshal(*r->find("conflicts")), "[]") << json::marshal(*r);
    for (int f = 0; f < kFiles; ++f) {
      EXPECT_EQ(testutil::readAll(file(f)), before_[f])
          << file(f) << " after " << json::marshal(*r);
      // From here on, finding a text of the undone turn counts as a failure.
      allowed_[f] = {before_[f]};
    }
    pendingTurn_.clear();
  }

  static bool HasFatalFailure() { return ::testing::Test::HasFatalFailure(); }

  // Must stay ahead of the two paths, whose initializers read it.
  TempDir tmp_;
  fs::path project_ = tmp_.path() / "project";
  fs::path settings_ = tmp_.path() / "settings.json";
  std::map<int, std::set<std::string>> allowed_;  // contents a file may hold now
  std::map<int, std::string> before_;             // contents before the pending turn
  std::string turn_, pendingTurn_;
  int starts_ = 0, kills_ = 0;
  mutable int interrupted_ = 0;  // jobs still running when the helper was killed
  mutable std::map<std::string, int> done_;  // results by tool (and failure code)

 public:
  std::string stats() const {
    std::string out = " interrupted=" + std::to_string(interrupted_);
    for (const auto& [k, n] : done_) out += " " + k + "=" + std::to_string(n);
    return out;
  }
};

TEST(CrashLoop, KilledHelperLeavesNoPartialFileNoLostCheckpointNoTemporary) {
  const int kills = envInt("LUMIVAR_CRASH_KILLS", 24);
  const unsigned seed = static_cast<unsigned>(envInt("LUMIVAR_CRASH_SEED", std::random_device{}()));
  std::printf("crash loop: %d kills, seed %u\n", kills, seed);
  // The seed fixes the draws, not the point a kill reaches in the helper's work. That point also
  // decides how many draws a round makes, so two runs with one seed can drift apart.
  std::mt19937 rng(seed);
  CrashLoop loop;
  while (loop.kills() < kills && !::testing::Test::HasFailure()) loop.round(rng);
  std::printf("crash loop: %d kills done; results:%s\n", loop.kills(), loop.stats().c_str());
}

}  // namespace
}  // namespace lumivar::e2e

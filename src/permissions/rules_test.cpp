/*
 * Checks how permanent rules are normalised, loaded, bounded, saved and changed from several
 * threads. Most tests load a store from a path in a temporary folder, change it, and compare the
 * list in memory with a second store loaded from the same path or with the file's own text. A
 * LogCapture alive during a test shows which steps write to the log and which stay silent.
 * Counting calls of Changed tells a real change from a refused or repeated one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "permissions/permissions.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;

using testutil::readAll;

std::vector<std::string> keysOf(const std::vector<Rule>& rules) {
  std::vector<std::string> keys;
  for (const Rule& r : rules) keys.push_back(r.Key);
  return keys;
}

// Log lines without their timestamps; the log is on while the object lives.
class LogCapture {
 public:
  // The log gets a folder of its own, so it does not turn up when a test lists the rules folder.
  LogCapture() { startLog(dir_.path()); }
  // Runs before dir_ is destroyed, so logging ends while its folder still exists.
  ~LogCapture() { stopLog(); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(readAll(logPath()));
    // Drops the 20 characters of the timestamp prefix; a line shorter than that would make substr
    // throw std::out_of_range.
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(20));
    return out;
  }

 private:
  testutil::TempDir dir_;
};

class RuleStoreTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& text) {
    fs::path p = dir_ / "rules.json";
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  testutil::TempDir dir_;
};

// After an edit or exact-command prefix the rest stays byte for byte; other keys are folded
// throughout, but only A to Z, so "Bash:ÉCHO" keeps its É. The last case holds a byte that is not
// valid UTF-8 and must pass through unchanged.
TEST(RuleKeys, FoldOnlyAsciiAndNeverPaths) {
  const struct {
    std::string key, want;
  } cases[] = {
      {"Bash:Git", "bash:git"},
      {"BASH:EXACT:Make All", "bash:exact:Make All"},
      {"Edit:Project:/Users/Ann/Essay", "edit:project:/Users/Ann/Essay"},
      {"EDIT:/Users/ZOË/ÉTÉ", "edit:/Users/ZOË/ÉTÉ"},
      {"edit:/Users/ann/proj ", "edit:/Users/ann/proj "},
      {"Bash:\u212Aill", "bash:\u212Aill"},  // Kelvin sign: not k
      {"bash:\u017Fh", "bash:\u017Fh"},      // long s: not s
      {"Bash:ÉCHO", "bash:Écho"},
      {" Bash:Git ", " bash:git "},
      {"MCP:Srv:Tool", "mcp:srv:tool"},
      {std::string("A\xff"
                   "B"),
       std::string("a\xff"
                   "b")},
  };
  for (const auto& c : cases) EXPECT_EQ(ruleKey(c.key), c.want) << c.key;
}

TEST_F(RuleStoreTest, LoadKeepsFirstOfKeysThatDifferInCaseOrSpace) {
  LogCapture log;
  // Seven entries give four rules: the blank key, the second "edit:/Users/Ann" and the null key
  // are dropped without rejecting the file. Field names match in any case, a missing "created" is
  // accepted, and the odd "version" does no harm because only "rules" is read.
  fs::path p = write(R"({
    "version": "ignored",
    "rules": [
      {"key": "Bash:git", "label": "first", "created": "2025-03-01T06:05:09Z"},
      {"key": "bash:git ", "label": "second", "created": "2025-03-02T06:05:09Z"},
      {"key": "   ", "label": "blank"},
      {"KEY": " Edit:/tmp ", "Label": "tmp", "CREATED": "c"},
      {"key": "Edit:/Users/Ann", "label": "ann", "created": "c"},
      {"key": "edit:/Users/Ann", "label": "again", "created": "c"},
      {"key": null, "label": "no key"}
    ]})");
  auto store = LoadRuleStore(p.string());
  std::vector<Rule> rules = store->List();
  // Keys are not trimmed: "bash:git " is a rule of its own that no command
  // produces, kept so that it can still be listed and removed.
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0].Key, "bash:git");
  // Of two entries with the same folded key, the one earlier in the file wins, label and time
  // included.
  EXPECT_EQ(rules[0].Label, "first");
  EXPECT_EQ(rules[0].Created, "2025-03-01T06:05:09Z");
  EXPECT_EQ(rules[1].Key, "bash:git ");
  // The leading space keeps the "edit:" prefix from matching, so this key was lower-cased as a
  // whole, as a key of another kind.
  EXPECT_EQ(rules[2].Key, " edit:/tmp ");
  EXPECT_EQ(rules[2].Label, "tmp");
  EXPECT_EQ(rules[2].Created, "c");
  EXPECT_EQ(rules[3].Key, "edit:/Users/Ann");
  EXPECT_TRUE(store->Has("BASH:GIT"));
  // Has never falls back to a trimmed key, so the stored " edit:/tmp " does not cover the folder.
  EXPECT_FALSE(store->Has("edit:/tmp"));
  EXPECT_TRUE(store->Has("EDIT:/Users/Ann"));
  EXPECT_FALSE(store->Has("edit:/users/ann"));
  EXPECT_FALSE(store->Has(""));
  EXPECT_FALSE(store->Has("  "));
  EXPECT_TRUE(store->Remove(" edit:/tmp "));
  // The exact key is tried first, so this takes the rule with the trailing space and leaves
  // "bash:git" in place, as the next line checks.
  EXPECT_TRUE(store->Remove("bash:git "));
  EXPECT_TRUE(store->Has("bash:git"));
  EXPECT_TRUE(log.lines().empty());
}

// The files in dir_ whose names begin with prefix.
std::vector<fs::path> entriesStartingWith(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // rfind with position 0 looks only at the start of the name, which makes it a prefix test.
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
  }
  return out;
}

// A rules file that cannot be read is never saved over: it is set aside
// under a name of its own, said in the log and in a notice for the user, and
// the next save starts a new file beside it.
TEST_F(RuleStoreTest, UnreadableFilesAreSetAsideBeforeTheNextSave) {
  // The "empty" case holds one space because an empty text already stands for the folder.
  struct Case {
    std::string name;
    std::string text;  // empty: a folder in place of the file
  } cases[] = {
      {"not json", "not json"},
      {"empty", " "},
      {"a list", "[]"},
      {"no rules", R"({"version":1})"},
      {"rules not a list", R"({"rules":{"key":"bash:git"}})"},
      {"a rule not an object", R"({"rules":[{"key":"bash:ls"}, 1]})"},
      {"a key not text", R"({"rules":[{"key":7}]})"},
      {"a label not text", R"({"rules":[{"key":"bash:ls","label":["x"]}]})"},
      {"past the read limit", R"({"rules":[{"key":"bash:ls","label":")" +
                                  std::string(kMaxRulesFileBytes, 'x') + R"("}]})"},
      {"a folder", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that exactly one set-aside entry can be expected below.
    testutil::TempDir dir;
    const fs::path p = dir / "rules.json";
    if (c.text.empty()) {
      fs::create_directory(p);
    } else {
      std::ofstream(p, std::ios::binary) << c.text;
    }
    LogCapture log;
    auto store = LoadRuleStore(p.string());
    EXPECT_TRUE(store->List().empty());
    const std::vector<fs::path> aside = entriesStartingWith(dir.path(), "rules.json.unreadable-");
    ASSERT_EQ(aside.size(), 1u);
    if (c.text.empty()) {
      EXPECT_TRUE(fs::is_directory(aside[0]));
    } else {
      // Compared inside EXPECT_TRUE, so a failure does not print the case that is over 16 MiB
      // long.
      EXPECT_TRUE(readAll(aside[0]) == c.text);
    }
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("rules.json is unreadable (", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("set aside as " + aside[0].string()), std::string::npos) << lines[0];
    EXPECT_NE(store->loadNotice().find(aside[0].filename().string()), std::string::npos)
        << store->loadNotice();

    // The rename left the path free, so this save creates a new file; the entry set aside must
    // stay as it was.
    store->Add("bash:ls", "运行命令：ls");
    EXPECT_EQ(keysOf(LoadRuleStore(p.string())->List()), std::vector<std::string>{"bash:ls"});
    EXPECT_EQ(entriesStartingWith(dir.path(), "rules.json.unreadable-"), aside);
  }

  // A second unreadable file gets a name of its own.
  std::ofstream(dir_ / "rules.json") << "{";
  (void)LoadRuleStore((dir_ / "rules.json").string());
  // The first load moved its file away, so this creates another. Both loads can fall within the
  // same second and so get the same time suffix, yet two names must result.
  std::ofstream(dir_ / "rules.json") << "[";
  (void)LoadRuleStore((dir_ / "rules.json").string());
  EXPECT_EQ(entriesStartingWith(dir_.path(), "rules.json.unreadable-").size(), 2u);
}

TEST_F(RuleStoreTest, MissingOrEmptyFilesAreSilent) {
  LogCapture log;
  // Three silent cases: a path with no file, a valid file with no rules, and an empty path, for
  // which nothing is read at all.
  for (const fs::path& p : {dir_ / "absent.json", write(R"({"rules":[]})"), fs::path()}) {
    auto store = LoadRuleStore(p.string());
    EXPECT_TRUE(store->List().empty()) << p;
    EXPECT_EQ(store->loadNotice(), "") << p;
  }
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(entriesStartingWith(dir_.path(), "rules.json.").empty());
}

// One rule may not hold more than the file can carry: a key is measured as
// the file writes it (escapes included), and the number of rules is bounded,
// so that the file stays under its read limit.
TEST_F(RuleStoreTest, RulesTooLongOrTooManyAreNotStored) {
  LogCapture log;
  const fs::path p = dir_ / "rules.json";
  auto store = LoadRuleStore(p.string());
  int changed = 0;
  store->Changed = [&] { ++changed; };
  const std::string prefix = "bash:exact:";
  // The limit counts the two quotes: 11 bytes of prefix, 8179 letters and 2 quotes make 8192,
  // exactly the maximum. One more letter gives 8193 and is refused.
  const std::string longest = prefix + std::string(kMaxRuleKeyBytes - prefix.size() - 2, 'a');
  const struct {
    const char* name;
    std::string key;
    bool stored;
  } cases[] = {
      {"the longest key", longest, true},
      {"one byte more", longest + "b", false},
      {"a 99 KB command", prefix + std::string(99 * 1024, 'c'), false},
      // 1,400 control characters take 8,400 bytes once escaped.
      {"short but escaped long", prefix + std::string(1400, '\x1b'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store->Add(c.key, "运行命令：x"), c.stored) << c.name;
    EXPECT_EQ(store->Has(c.key), c.stored) << c.name;
  }
  // Only the longest key was stored; a refused rule neither saves nor calls Changed.
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(keysOf(LoadRuleStore(p.string())->List()), std::vector<std::string>{longest});
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("permanent rule not stored: its key takes ", 0), 0u) << lines[0];

  // A full store keeps what it has.
  json::Array full;
  // Filled through the file rather than by Add, which would write the whole file once per rule.
  for (size_t i = 0; i < kMaxRules; ++i) {
    full.push_back(json::Value::record(
        {{"key", "bash:p" + std::to_string(i)}, {"label", "l"}, {"created", "c"}}));
  }
  std::ofstream(p, std::ios::binary) << json::marshal(json::Value::record({{"rules", full}}));
  store = LoadRuleStore(p.string());
  ASSERT_EQ(store->List().size(), kMaxRules);
  EXPECT_FALSE(store->Add("bash:one-more", "运行命令：one-more"));
  EXPECT_FALSE(store->Has("bash:one-more"));
  // Add looks for an existing key before it checks the limits, so a repeated key succeeds even in
  // a full store.
  EXPECT_TRUE(store->Add("bash:p7", "again"));  // already there
  // Removing one rule frees the slot that lets the key refused above be added.
  EXPECT_TRUE(store->Remove("bash:p7"));
  EXPECT_TRUE(store->Add("bash:one-more", "运行命令：one-more"));
}

TEST_F(RuleStoreTest, FileFormatAndMode) {
  fs::path p = dir_ / "rules.json";
  auto store = LoadRuleStore(p.string());
  const std::time_t before = std::time(nullptr);
  store->Add("Bash:Git", "运行命令：git\n  status");
  // The label limit counts characters, not bytes: 250 letters become 199 and an ellipsis, 200 in
  // all.
  store->Add("edit:/tmp", std::string(250, 'x'));
  const std::time_t after = std::time(nullptr);
  std::vector<Rule> rules = store->List();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].Label, "运行命令：git status");
  EXPECT_EQ(rules[1].Label, std::string(199, 'x') + "…");
  for (const Rule& r : rules) {
    ASSERT_TRUE(std::regex_match(r.Created, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << r.Created;
    std::tm tm{};
    ::strptime(r.Created.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    // timegm reads the fields as UTC, as they were written; mktime would shift them by the local
    // time zone.
    const std::time_t t = ::timegm(&tm);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
  }
  // Pins the exact bytes: one-space indentation, the order of the fields, "version" after the
  // rules and no newline at the end.
  EXPECT_EQ(readAll(p),
            "{\n"
            " \"rules\": [\n"
            "  {\n"
            "   \"key\": \"bash:git\",\n"
            "   \"label\": \"运行命令：git status\",\n"
            "   \"created\": \"" +
                rules[0].Created +
                "\"\n"
                "  },\n"
                "  {\n"
                "   \"key\": \"edit:/tmp\",\n"
                "   \"label\": \"" +
                rules[1].Label +
                "\",\n"
                "   \"created\": \"" +
                rules[1].Created +
                "\"\n"
                "  }\n"
                " ],\n"
                " \"version\": 1\n"
                "}");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_TRUE(store->Remove("bash:git"));
  EXPECT_TRUE(store->Remove("edit:/tmp"));
  // Removing the last rule writes an empty list and keeps the file.
  EXPECT_EQ(readAll(p), "{\n \"rules\": [],\n \"version\": 1\n}");
  // Nothing but the rules file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(RuleStoreTest, AddAndRemoveCallChangedOnlyOnChange) {
  fs::path p = dir_ / "rules.json";
  auto store = LoadRuleStore(p.string());
  std::vector<size_t> seen;  // List() sizes seen from inside Changed
  // List() takes the store's mutex, so this callback relies on Changed being called after the lock
  // is released.
  store->Changed = [&] { seen.push_back(store->List().size()); };

  store->Add("edit:/tmp", "修改文件：/tmp");
  store->Add("", "empty key");
  EXPECT_EQ(seen, std::vector<size_t>{1});

  // With the file gone, any save by the next Add would show as a new file.
  fs::remove(p);
  store->Add("EDIT:/tmp", "other label");
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_FALSE(fs::exists(p)) << "a duplicate add must not save";
  EXPECT_EQ(store->List()[0].Label, "修改文件：/tmp");

  store->Add("bash:git", "运行命令：git");
  // No rule has the folded key " bash:git ", so the trimmed "bash:git" is tried and found. The
  // second call finds neither form and returns false.
  EXPECT_TRUE(store->Remove(" Bash:Git "));
  EXPECT_FALSE(store->Remove(" Bash:Git "));
  EXPECT_FALSE(store->Remove("   "));
  // One entry for each change that took effect: an add, a second add and a removal. The blank and
  // repeated calls left none.
  EXPECT_EQ(seen, (std::vector<size_t>{1, 2, 1}));
  EXPECT_EQ(keysOf(LoadRuleStore(p.string())->List()), std::vector<std::string>{"edit:/tmp"});

  // A key with white space at its end (a folder named "proj ") is kept as it
  // is, covers only itself, matches after a reload and can be removed.
  store->Add("edit:/Users/ann/proj ", "修改文件：/Users/ann/proj ");
  EXPECT_EQ(store->List().back().Key, "edit:/Users/ann/proj ");
  EXPECT_TRUE(store->Has("edit:/Users/ann/proj "));
  EXPECT_FALSE(store->Has("edit:/Users/ann/proj"));
  EXPECT_TRUE(LoadRuleStore(p.string())->Has("edit:/Users/ann/proj "));
  EXPECT_FALSE(LoadRuleStore(p.string())->Has("edit:/Users/ann/proj"));
  // The fallback trims the key passed in, not the stored ones, so the name without the space does
  // not remove the rule that has it.
  EXPECT_FALSE(store->Remove("edit:/Users/ann/proj"));
  EXPECT_TRUE(store->Remove("edit:/Users/ann/proj "));
  store->Add(" \t ", "blank");
  // Three changes from before, plus adding and removing the "proj " rule; the failed removal and
  // the blank key add nothing.
  EXPECT_EQ(seen.size(), 5u);
}

TEST_F(RuleStoreTest, SaveFailureIsLoggedAndRulesStayInMemory) {
  LogCapture log;
  // The parent folder does not exist. Loading takes that as a missing file and stays silent, so
  // the single log line expected below comes from the save.
  fs::path p = dir_ / "missing" / "rules.json";
  auto store = LoadRuleStore(p.string());
  int changed = 0;
  store->Changed = [&] { ++changed; };
  store->Add("bash:ls", "运行命令：ls");
  EXPECT_TRUE(store->Has("bash:ls"));
  // Changed reports the change in memory, so it is called even though the write failed.
  EXPECT_EQ(changed, 1);
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("rules.json not saved: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("No such file or directory"), std::string::npos) << lines[0];
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(RuleStoreTest, ConcurrentChangesLeaveAValidFile) {
  fs::path p = dir_ / "rules.json";
  auto store = LoadRuleStore(p.string());
  auto perms = std::make_shared<Permissions>(std::make_shared<Settings>(), store);
  std::atomic<int> changed{0};
  // Changed runs on whichever thread made the change, with no lock held, so calls can overlap and
  // the counter has to be atomic.
  store->Changed = [&] {
    store->List();
    changed.fetch_add(1);
  };
  // Eight spellings of five rules: the three of git fold together, as do the two "mcp" ones, while
  // "edit:/a" and "edit:/A" stay apart.
  const std::vector<std::string> keys = {"bash:git", "Bash:Git", "BASH:GIT", "edit:/a",
                                         "Edit:/A",  "bash:ls",  "mcp:s:t",  "MCP:S:T"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        // The factor 7 starts each of the eight threads at a different key: 0, 7, 6 and so on down
        // to 1.
        const std::string& key = keys[(t * 7 + i) % keys.size()];
        // Each thread makes 20 removals and 40 adds in its 60 rounds, so the two keep meeting on
        // the same keys.
        if ((i + t) % 3 == 0) {
          store->Remove(key);
        } else {
          perms->RememberForever(key, "label " + std::to_string(t));
        }
        perms->Remember("scope" + std::to_string(t % 2), key);
        perms->remembered("scope0", key);
        store->Has(key);
      }
    });
  }
  // The threads use locals of this test by reference, so all must end before the results are read
  // or the test returns.
  for (auto& th : threads) th.join();
  EXPECT_GT(changed.load(), 0);

  std::vector<Rule> inMemory = store->List();
  std::set<std::string> unique;
  for (const Rule& r : inMemory) EXPECT_TRUE(unique.insert(r.Key).second) << r.Key;
  // The file as written, not as a load would clean it up.
  std::optional<json::Value> doc = json::tryParse(readAll(p));
  ASSERT_TRUE(doc.has_value());
  const json::Value* list = doc->find("rules");
  ASSERT_TRUE(list && list->isArray());
  std::vector<std::string> inFile;
  for (const json::Value& r : *list->asArray()) inFile.push_back(*r.find("key")->asString());
  // The list is changed and saved under one lock, so the last write must match memory in both
  // content and order.
  EXPECT_EQ(inFile, keysOf(inMemory));
  // No temporary or set-aside file may remain beside rules.json.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace lumivar

// The plugin folders after a crash at each step of an install or a removal,
// put back in agreement with the registry; and the swap's own failures.

#include "plugins/plugin_folders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "plugins/plugin_fixture.h"
#include "testing/temp_dir.h"
#include "testing/tool_error.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;
using testutil::readAll;
using testutil::TempDir;
using testutil::writeAll;

// Has the form moveAside produces: the prefix, 16 lowercase hex digits, a dash and the plugin name
// p.
const std::string kAside = ".install-0123456789abcdef-p";

// A plugin folder's content in one file, so that trees show which copy is where.
void copyOf(const fs::path& folder, const std::string& version) {
  fs::create_directories(folder / "hooks");
  writeAll(folder / "hooks/hooks.json", version);
}

// Builds the registry text for ids of the form market/plugin; the name is the part after the
// slash, "p" for "m/p".
std::string registryListing(const std::vector<std::string>& ids) {
  std::string plugins;
  for (const std::string& id : ids)
    plugins += std::string(plugins.empty() ? "" : ",") + R"({"id":")" + id + R"(","name":")" +
               id.substr(id.find('/') + 1) +
               R"(","version":"1","enabled":true,"installed":"2027-01-01T00:00:00Z"})";
  return R"({"version":1,"marketplaces":[],"plugins":[)" + plugins + "]}";
}

// Every path below root with the content of each hooks.json.
std::map<std::string, std::string> treeOf(const fs::path& root) {
  // Only hooks.json files are recorded, so an empty folder does not show in the result and has to
  // be checked separately.
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().filename() == "hooks.json")
      out[fs::relative(e.path(), root).string()] = readAll(e.path());
  return out;
}

TEST(PluginFolders, RecoveryAfterACrashAtEachStep) {
  // One state a crash can leave: the registry text, the folders that left creates, and then the
  // files and counts expected after recovery.
  struct Case {
    const char* when;
    std::optional<std::string> registry;  // the file's text; nullopt: no file
    std::function<void(const fs::path& market)> left;
    std::map<std::string, std::string> after;  // below DATA/korvel/plugins
    FolderRecovery counts;
  };
  const std::vector<Case> cases = {
      {"extracting a reinstall",
       registryListing({"m/p"}),
       [](const fs::path& m) {
         // The installed copy was not touched yet, so only the half-extracted staging folder goes.
         copyOf(m / "p", "old");
         copyOf(m / ".install-Ab3dEf", "half");
       },
       {{"m/p/hooks/hooks.json", "old"}},
       {0, 1}},
      {"reinstall: old copy aside, new one not yet in",
       registryListing({"m/p"}),
       [](const fs::path& m) {
         // m/p is listed but has no folder, so the aside is put back. The new copy is complete,
         // yet its staging name does not say which plugin it is, and it is deleted: one restored,
         // one removed.
         copyOf(m / kAside, "old");
         copyOf(m / ".install-Ab3dEf", "new");
       },
       {{"m/p/hooks/hooks.json", "old"}},
       {1, 1}},
      {"reinstall: new copy in, old one still aside",
       registryListing({"m/p"}),
       [](const fs::path& m) {
         // The folder p exists, so the old copy is not restored over it but deleted.
         copyOf(m / kAside, "old");
         copyOf(m / "p", "new");
       },
       {{"m/p/hooks/hooks.json", "new"}},
       {0, 1}},
      {"reinstall: deleting the old copy",
       registryListing({"m/p"}),
       [](const fs::path& m) {
         // The aside has already lost its hooks.json, as when a deletion stops halfway. Restoring
         // it would bring back a damaged plugin; the new copy in p prevents that.
         fs::create_directories(m / kAside / "skills");
         copyOf(m / "p", "new");
       },
       {{"m/p/hooks/hooks.json", "new"}},
       {0, 1}},
      {"first install: in place, not yet recorded",
       registryListing({"m/other"}),
       [](const fs::path& m) {
         // The unrecorded plugin lies in a second marketplace folder, n, so recovery has to visit
         // more than m and must leave the listed m/other alone.
         copyOf(m / "other", "other");
         copyOf(m.parent_path() / "n/p", "new");
       },
       {{"m/other/hooks/hooks.json", "other"}},
       {0, 1}},
      {"first install ever: no registry file yet",
       std::nullopt,
       [](const fs::path& m) { copyOf(m / "p", "new"); },
       {},
       {0, 1}},
      {"remove: aside, not yet recorded",
       registryListing({"m/p"}),
       [](const fs::path& m) { copyOf(m / kAside, "old"); },
       {{"m/p/hooks/hooks.json", "old"}},
       {1, 0}},
      {"remove: recorded, aside not yet deleted",
       registryListing({}),
       [](const fs::path& m) { copyOf(m / kAside, "old"); },
       {},
       {0, 1}},
      {"a registry that cannot be read: unlisted folders stay",
       "{broken",
       [](const fs::path& m) {
         // Without a readable registry, p may well be installed and is kept. The staging folder
         // goes all the same, since its name is reason enough.
         copyOf(m / "p", "kept");
         copyOf(m / ".install-Ab3dEf", "half");
       },
       {{"m/p/hooks/hooks.json", "kept"}},
       {0, 1}},
  };
  for (const Case& c : cases) {
    TempDir data;
    PluginStore store(data.path().string());
    if (c.registry) writeAll(data.path() / "plugins.json", *c.registry);
    const fs::path root = store.pluginsRoot();
    // This also creates the plugins root, which the directory walk at the end of the loop needs.
    c.left(root / "m");
    const std::string registryBefore = c.registry ? readAll(data.path() / "plugins.json") : "";
    FolderRecovery done;
    // Recovery takes a Registry, which the store hands out only inside locked().
    store.locked([&](const PluginStore::Registry& r) { done = recoverPluginFolders(store, r); });
    EXPECT_EQ(treeOf(root), c.after) << c.when;
    EXPECT_EQ(done.restored, c.counts.restored) << c.when;
    EXPECT_EQ(done.removed, c.counts.removed) << c.when;
    // The registry is the record: recovery never rewrites it.
    EXPECT_EQ(c.registry ? readAll(data.path() / "plugins.json") : "", registryBefore) << c.when;
    // Emptied marketplace folders go; nothing with a staging name stays.
    for (const auto& e : fs::recursive_directory_iterator(root))
      EXPECT_FALSE(e.path().filename().string().starts_with(".install-")) << c.when << e.path();
    // treeOf would not notice an empty marketplace folder, so its removal is checked here.
    if (c.after.empty()) {
      EXPECT_FALSE(fs::exists(root / "m")) << c.when;
    }
  }
}

TEST(PluginFolders, AsideNames) {
  EXPECT_EQ(asideOwner(kAside), "p");
  EXPECT_EQ(asideOwner(".install-0123456789abcdef-my.plugin_2"), "my.plugin_2");
  // In order: a plain staging name, no plugin name, a name starting with a dot, uppercase digits,
  // 15 digits instead of 16, no prefix, and another prefix.
  for (const char* name : {".install-Ab3dEf", ".install-0123456789abcdef-",
                           ".install-0123456789abcdef-.p", ".install-0123456789ABCDEF-p",
                           ".install-0123456789abcde-p", "p", ".lumivar-0123456789abcdef.tmp"})
    EXPECT_EQ(asideOwner(name), std::nullopt) << name;

  TempDir data;
  copyOf(data.path() / "p", "x");
  // The name moveAside makes must be readable by asideOwner, otherwise recovery would delete the
  // folder instead of restoring it.
  auto aside = moveAside((data.path() / "p").string());
  ASSERT_TRUE(aside.ok());
  EXPECT_EQ(asideOwner(fs::path(*aside).filename().string()), "p");
  EXPECT_EQ(readAll(fs::path(*aside) / "hooks/hooks.json"), "x");
  EXPECT_FALSE(fs::exists(data.path() / "p"));
}

using PluginSwaps = testutil::PluginFixture;

// A registry that cannot be saved (its name taken by a folder): the change
// is undone, the old copy is where it was.
TEST_F(PluginSwaps, AnUnsavedChangeKeepsTheOldFolder) {
  addMarket();
  install("alpha");
  // tree() first waits for background deletions, so the snapshot has no leftovers of the first
  // install.
  const auto before = tree();
  // Committing a change to alpha makes the new copy differ from the installed one; a swap that was
  // not undone would show in the tree.
  runGit(root() + "/octo/market", {"rm", "-q", "plugins/alpha/commands/alpha-command.md"});
  runGit(root() + "/octo/market",
         {"-c", "user.name=T", "-c", "user.email=t@e", "commit", "-qm", "v2"});
  // With a folder in the place of plugins.json the new copy can be fetched, but the registry
  // cannot be written.
  fs::remove(data_ / "plugins.json");
  fs::create_directories(data_ / "plugins.json");
  ToolError e = testutil::raised([&] { install("alpha"); });
  EXPECT_EQ(e.Code, "io_error");
  EXPECT_THAT(e.Message, ::testing::StartsWith("无法保存 plugins.json："));
  // Equality covers names and contents, so the old copy is back and neither a staging folder nor
  // an aside remains.
  EXPECT_EQ(tree(), before);
}

}  // namespace
}  // namespace lumivar

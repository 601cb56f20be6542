// The real helper killed (SIGKILL) while it installs a plugin of 6,000 files
// over an installed copy: during the download, the extraction, the swap of
// the folders and the registry write. After every restart the registry and
// the plugin folders agree: a listed plugin has one complete copy of one
// version, an unlisted one has no folder, and no staging folder is left.
//
// LUMIVAR_PLUGIN_CRASH_KILLS sets the number of kills (default 8;
// bench/plugin_crash.sh runs 60); LUMIVAR_CRASH_SEED the random seed
// (default: random, printed).

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "base/json.h"
#include "github-standin/repos.h"
#include "github-standin/standin.h"
#include "tests/e2e/harness.h"

namespace lumivar::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kFiles = 6000;
constexpr const char* kArchivePath = "/codeload/crash/market/zip/main";

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

std::string fileText(int version, int i) {
  return "v" + std::to_string(version) + " file " + std::to_string(i) + "\n" +
         std::string(200, 'a' + i % 26);
}

// The plugin at one version: every file says which.
std::vector<RepoFile> pluginAt(int version) {
  std::vector<RepoFile> files = {
      {".korvel-plugin/marketplace.json",
       R"({"name": "crash", "plugins": [{"name": "big", "source": "./plugins/big"}]})"},
      {"plugins/big/.korvel-plugin/plugin.json",
       R"({"name": "big", "version": ")" + std::to_string(version) + "\"}"},
      {"plugins/big/hooks/hooks.json", R"({"hooks": {}})"}};
  for (int i = 0; i < kFiles - 2; ++i)
    files.push_back({"plugins/big/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt",
                     fileText(version, i)});
  return files;
}

class PluginCrashLoop {
 public:
  PluginCrashLoop() : github_((tmp_.path() / "github").string()) {
    const std::string root = (tmp_.path() / "github").string();
    for (int v : {1, 2}) {
      const std::string sha =
          commitFiles(root, "crash/market", pluginAt(v), "v" + std::to_string(v));
      archives_[v] = GitHubStandIn::archive(root + "/crash/market", "market", sha).value();
    }
    github_.start();
    std::ofstream(tmp_.path() / "settings.json") << R"({"local_cap":1,"project_folder":null})";
  }

  int kills() const { return kills_; }

  // One start of the helper: checks what the last one left, then installs
  // the other version, killed after a random part of the time an install
  // takes (or not at all, the first time, to learn that time).
  void round(std::mt19937& rng, bool checkOnly = false) {
    LocalService service(quickTakes());
    service.start();
    Helper helper(&service, tmp_,
                  {.env = {{"LUMIVAR_TEST_SETTINGS", (tmp_.path() / "settings.json").string()},
                           {"LUMIVAR_TEST_GITHUB", github_.base()},
                           {"LUMIVAR_TEST_LOCAL_ANSWER", "allow"}},
                   .dataDir = data_});
    ++starts_;
    // The folders are recovered before the first job runs.
    const auto listed = call(service, {{"action", "list"}}, kWait);
    ASSERT_TRUE(listed) << helper.stderrText();
    checkAgreement();
    if (::testing::Test::HasFailure() || checkOnly) return;

    if (starts_ == 1) {
      call(service, {{"action", "add_marketplace"}, {"repo", "crash/market"}}, kWait);
      github_.arrange(kArchivePath, {.body = archives_[1]});
      ASSERT_TRUE(install(service));  // the copy that the next installs replace
    }
    next_ = next_ == 1 ? 2 : 1;
    // Half a second of download for about 2 MiB, so that kills also land there.
    github_.arrange(kArchivePath, {.body = archives_[next_], .slowPiece = 15ms});
    if (!installTime_) {
      const auto t0 = Clock::now();
      ASSERT_TRUE(install(service));
      installTime_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
      std::printf("plugin crash loop: an install takes %lld ms\n",
                  static_cast<long long>(installTime_->count()));
      return;
    }
    const std::string id = service.submit(installJob());
    if (rng() % 2) {
      // At a random moment of the whole install.
      std::this_thread::sleep_for(
          std::chrono::milliseconds(rng() % (installTime_->count() * 11 / 10 + 1)));
    } else {
      // Soon after the old copy went aside: the swap, the registry write and
      // the deletion of the old copy take a small part of the time.
      const auto until = Clock::now() + kWait;
      while (!hasAside() && Clock::now() < until && !service.waitResult(id, 0ms))
        std::this_thread::sleep_for(200us);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
    }
    helper.signal(SIGKILL);
    ASSERT_TRUE(helper.waitExit());
    ++kills_;
    ++phases_[phaseLeft(service.waitResult(id, 0ms).has_value())];
  }

  std::string stats() const {
    std::string out;
    for (const auto& [k, n] : phases_) out += " " + k + "=" + std::to_string(n);
    return out + " registry-behind-folder=" + std::to_string(behind_);
  }

 private:
  json::Value installJob() const {
    return job("device_plugins",
               {{"action", "install"}, {"marketplace", "crash"}, {"plugin", "big"}}, "s1",
               {{"mode", "bypassPermissions"}});
  }

  std::optional<json::Value> call(LocalService& service, json::Object args,
                                  std::chrono::milliseconds wait) {
    return service.waitResult(service.submit(job("device_plugins", std::move(args), "s1",
                                                 {{"mode", "bypassPermissions"}})),
                              wait);
  }

  bool install(LocalService& service) {
    auto r = service.waitResult(service.submit(installJob()), kWait);
    EXPECT_TRUE(r && r->find("plugin")) << (r ? json::marshal(*r) : "no result");
    return r && r->find("plugin");
  }

  fs::path market() const { return data_ / "korvel/plugins/crash"; }

  std::vector<std::string> staging() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(market(), ec))
      if (e.path().filename().string().starts_with(".install-"))
        out.push_back(e.path().filename().string());
    return out;
  }

  bool hasAside() const {
    for (const std::string& n : staging())
      if (n.size() > 26) return true;
    return false;
  }

  // Where the install was when it was killed, from what it left.
  std::string phaseLeft(bool answered) const {
    const std::vector<std::string> left = staging();
    bool aside = false, stage = false;
    for (const std::string& n : left) (n.size() > 26 ? aside : stage) = true;
    // The old copy aside: the renames, the registry write, the deletion.
    if (aside) return "swap";
    if (stage) return "extraction";
    if (answered) return "after-result";
    return folderVersion() == next_ ? "done-unanswered" : "download";
  }

  // The version of the copy in the plugin's folder when all its files are
  // of that one version; 0 when there is no folder, -1 when it is mixed or
  // incomplete.
  int folderVersion() const {
    const fs::path folder = market() / "big";
    if (!fs::exists(folder)) return 0;
    std::map<int, int> versions;
    int files = 0;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (!e.is_regular_file()) continue;
      ++files;
      const std::string name = e.path().filename().string();
      if (name.starts_with("f")) {
        const std::string text = testutil::readAll(e.path());
        ++versions[text.size() > 1 ? text[1] - '0' : -1];
      }
    }
    // The plugin's files and the catalog entry written beside them.
    if (files != kFiles + 1 || versions.size() != 1 || !fs::exists(folder / "hooks/hooks.json"))
      return -1;
    return versions.begin()->first;
  }

  void checkAgreement() {
    EXPECT_EQ(staging(), std::vector<std::string>{}) << "start " << starts_;
    const std::optional<json::Value> reg =
        fs::exists(data_ / "plugins.json")
            ? json::tryParse(testutil::readAll(data_ / "plugins.json"))
            : json::Value(json::Object{});
    ASSERT_TRUE(reg) << "plugins.json";
    std::string version;
    bool listed = false;
    if (const json::Value* list = reg->find("plugins"); list && list->asArray())
      for (const json::Value& p : *list->asArray())
        if (str(p, "id") == "crash/big") {
          listed = true;
          version = str(p, "version");
        }
    const int folder = folderVersion();
    if (listed) {
      EXPECT_GT(folder, 0) << "start " << starts_ << ": listed, folder " << folder;
      // The one window left open: killed between putting the new copy in
      // place and saving the registry, the registry still names the old
      // version (the same as when that save fails).
      if (folder > 0 && version != std::to_string(folder)) ++behind_;
    } else {
      EXPECT_EQ(folder, 0) << "start " << starts_ << ": unlisted, but a folder";
    }
  }

  TempDir tmp_;
  GitHubStandIn github_;
  fs::path data_ = tmp_.path() / "data";
  std::map<int, std::string> archives_;
  std::optional<std::chrono::milliseconds> installTime_;
  int next_ = 1;  // the version being installed
  int starts_ = 0, kills_ = 0, behind_ = 0;
  std::map<std::string, int> phases_;
};

TEST(PluginCrashLoop, RegistryAndFoldersAgreeAfterEveryKill) {
  const int kills = envInt("LUMIVAR_PLUGIN_CRASH_KILLS", 8);
  const unsigned seed = static_cast<unsigned>(envInt("LUMIVAR_CRASH_SEED", std::random_device{}()));
  std::printf("plugin crash loop: %d kills, seed %u\n", kills, seed);
  std::mt19937 rng(seed);
  PluginCrashLoop loop;
  while (loop.kills() < kills && !::testing::Test::HasFailure()) loop.round(rng);
  // One more start to check what the last kill left.
  if (!::testing::Test::HasFailure()) loop.round(rng, true);
  std::printf("plugin crash loop: %d kills; where:%s\n", loop.kills(), loop.stats().c_str());
}

}  // namespace
}  // namespace lumivar::e2e

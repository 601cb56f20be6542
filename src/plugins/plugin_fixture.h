#pragma once
// Test fixture: a plugin manager in a fresh data directory, downloading from
// a GitHub stand-in that serves the three-plugin marketplace (octo/market).
// The MCP link records what it is asked to forget. One test thread; the
// recorded names are guarded for the manager's background tasks.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "github-standin/repos.h"
#include "github-standin/standin.h"
#include "plugins/plugin_manager.h"
#include "testing/temp_dir.h"

namespace lumivar::testutil {

class PluginFixture : public ::testing::Test {
 protected:
  PluginFixture() : github_((tmp_.path() / "github").string()) {}

  void SetUp() override {
    makeThreePluginMarket(root());
    github_.start();
    data_ = tmp_.path() / "data";
    std::filesystem::create_directories(data_);
    manager_ = std::make_shared<PluginManager>(PluginManager::Options{
        .dataDir = data_.string(),
        .client = nullptr,
        .mcp = {.pooled = [this] { return pooled(); },
                .forget = [this](const std::string& n) { forgot(n); }},
        .github = {.archive = github_.base() + "/codeload", .raw = github_.base() + "/raw"}});
  }
  void TearDown() override { manager_.reset(); }

  std::string root() const { return (tmp_.path() / "github").string(); }
  std::filesystem::path plugins() const { return data_ / "korvel/plugins"; }
  std::string registry() const { return readAll(data_ / "plugins.json"); }

  void addMarket() { manager_->addMarketplace(background(), "octo/market", "main"); }
  Result install(const std::string& plugin) {
    return manager_->install(background(), plugin, "octo-market", "octo/market", "main");
  }

  // Everything under the plugins folder, with file contents, once replaced
  // copies are deleted.
  std::map<std::string, std::string> tree() const {
    EXPECT_TRUE(manager_->waitDiscarded(Clock::now() + std::chrono::seconds(60)));
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(plugins())) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(plugins())) {
      const std::string rel = std::filesystem::relative(e.path(), plugins()).string();
      out[rel] = e.is_regular_file() ? readAll(e.path()) : "<dir>";
    }
    return out;
  }

  // The pool the MCP link reports: name -> fingerprint.
  void pool(std::string name, std::string fingerprint) {
    std::lock_guard lk(mu_);
    pool_.emplace_back(std::move(name), std::move(fingerprint));
  }
  std::multiset<std::string> forgotten() const {
    std::lock_guard lk(mu_);
    return forgotten_;
  }

  TempDir tmp_;
  GitHubStandIn github_;
  std::filesystem::path data_;
  std::shared_ptr<PluginManager> manager_;

 private:
  std::vector<std::pair<std::string, std::string>> pooled() const {
    std::lock_guard lk(mu_);
    return pool_;
  }
  void forgot(const std::string& name) {
    std::lock_guard lk(mu_);
    forgotten_.insert(name);
  }

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> pool_;
  std::multiset<std::string> forgotten_;
};

}  // namespace lumivar::testutil

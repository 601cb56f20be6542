#pragma once
// The sim flavour's helper in local test mode without LUMIVAR_HEADLESS: the
// menu bar and the dialogs run on the simulated Mac, whose records the test
// reads (docs/simulated-mac.md). One SimRun per test: a local service, a
// temporary HOME, data directory, settings file and simulation folder.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "fakes/sim_dir.h"
#include "tests/e2e/harness.h"

namespace lumivar::e2e {

using testutil::SimDir;

// An item of a menu record's tree by its titles from the top; null when absent.
inline const json::Value* menuItem(const json::Value& record,
                                   const std::vector<std::string>& path) {
  const json::Value* items = record.find("items");
  const json::Value* found = nullptr;
  for (const std::string& title : path) {
    if (!items || !items->asArray()) return nullptr;
    found = nullptr;
    for (const json::Value& item : *items->asArray()) {
      if (str(item, "title") == title) {
        found = &item;
        break;
      }
    }
    if (!found) return nullptr;
    items = found->find("submenu");
  }
  return found;
}

inline bool flag(const json::Value* v, std::string_view key) {
  const json::Value* m = v ? v->find(key) : nullptr;
  return m && m->asBool() && *m->asBool();
}

inline long number(const json::Value* v, std::string_view key) {
  const json::Value* m = v ? v->find(key) : nullptr;
  return m && m->asNumber() ? std::stol(m->asNumber()->text) : -1;
}

// The titles of a menu level (separators as "-").
inline std::vector<std::string> titles(const json::Value* items) {
  std::vector<std::string> out;
  if (!items || !items->asArray()) return out;
  for (const json::Value& item : *items->asArray()) {
    out.push_back(flag(&item, "separator") ? "-" : str(item, "title"));
  }
  return out;
}

inline std::string statusLine(const json::Value& record) {
  const json::Value* items = record.find("items");
  if (!items || !items->asArray() || items->asArray()->empty()) return "";
  return str((*items->asArray())[0], "title");
}

inline std::string buttonImage(const json::Value& record) {
  const json::Value* button = record.find("button");
  return button ? str(*button, "image") : "";
}

class SimRun {
 public:
  // config: the simulated Mac's config.json; settings: the settings file's
  // text before the start ("" for none).
  explicit SimRun(const std::string& config = "{}", const std::string& settings = "")
      : service_(quickTakes()) {
    sim_.configure(config);
    settings_ = tmp_.path() / "settings.json";
    if (!settings.empty()) std::ofstream(settings_) << settings;
    service_.start();
  }

  void start(HelperOptions options = {}) {
    options.env["LUMIVAR_HEADLESS"] = "0";
    options.env["LUMIVAR_SIM_DIR"] = sim_.path().string();
    options.env["LUMIVAR_TEST_SETTINGS"] = settings_.string();
    helper_.emplace(&service_, tmp_, std::move(options));
  }

  // Waits until the newest menu record satisfies pred, and returns it.
  std::optional<json::Value> waitMenu(const std::function<bool(const json::Value&)>& pred,
                                      std::chrono::milliseconds limit = kWait) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto menus = sim_.calls("menu");
      if (!menus.empty() && pred(menus.back())) return menus.back();
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The newest menu record.
  json::Value lastMenu() {
    auto menus = sim_.calls("menu");
    return menus.empty() ? json::Value() : menus.back();
  }
  std::optional<json::Value> waitConnected() {
    return waitMenu([](const json::Value& m) { return statusLine(m) == "Lumivar 助手：已连接"; });
  }

  // Clicks a menu item by its titles, as the student would.
  void click(const std::vector<std::string>& path) {
    json::Array a;
    for (const auto& t : path) a.emplace_back(t);
    std::ofstream(sim_.path() / "clicks", std::ios::app) << json::marshal(json::Value(a)) << "\n";
  }
  // The click record of path, waiting for it; its "handled" member.
  std::optional<bool> waitClick(const std::vector<std::string>& path) {
    json::Array a;
    for (const auto& t : path) a.emplace_back(t);
    const std::string want = json::marshal(json::Value(a));
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& c : sim_.calls("click")) {
        const json::Value* p = c.find("path");
        if (p && json::marshal(*p) == want) return flag(&c, "handled");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // Waits until calls.jsonl holds at least n records named call.
  bool waitCalls(std::string_view call, size_t n = 1) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (sim_.calls(call).size() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::string settingsText() const {
    std::ifstream in(settings_);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  // Checks what every run must leave behind: no AppKit use off the main
  // thread, no message nobody answers, nothing leaked (once it has ended).
  void expectCleanRecords(bool ended) {
    EXPECT_TRUE(sim_.calls("off_main_thread").empty())
        << json::marshal(sim_.calls("off_main_thread")[0]);
    EXPECT_TRUE(sim_.calls("unrecognized_selector").empty());
    EXPECT_TRUE(sim_.calls("autorelease_without_pool").empty());
    if (!ended) return;
    auto leaks = sim_.calls("leaks");
    ASSERT_EQ(leaks.size(), 1u);
    EXPECT_EQ(number(&leaks[0], "events"), 0);
    EXPECT_EQ(number(&leaks[0], "pools"), 0);
  }

  LocalService& service() { return service_; }
  SimDir& sim() { return sim_; }
  Helper& helper() { return *helper_; }
  const TempDir& tmp() const { return tmp_; }

 private:
  LocalService service_;
  TempDir tmp_;
  SimDir sim_;
  std::filesystem::path settings_;
  std::optional<Helper> helper_;
};

}  // namespace lumivar::e2e

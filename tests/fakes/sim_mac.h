#pragma once
// Test fixture: a whole simulated Mac for one test. A fresh simulation folder
// (LUMIVAR_SIM_DIR) with the given config.json, and a temporary platform root
// holding the fake frameworks and stand-ins, made current for the process.
// The config's "frameworks_missing" names are left out of the root, so
// opening them fails with the loader's own error.
//
// Frameworks are bound once per process (loadGraphics): a test that needs a
// different simulated Mac for the bindings runs in a child process of its
// own. One at a time per process, used from the test's thread.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "fakes/fake_platform_root.h"
#include "fakes/sim_dir.h"

namespace lumivar::testutil {

class SimMac {
 public:
  explicit SimMac(std::string_view config = "{}", FakePlatformRoot::Options options = {})
      : dir_(config), root_(withMissing(config, std::move(options))) {}

  // Replaces config.json; the fakes read it at their next call.
  void configure(std::string_view json) { dir_.configure(json); }

  std::vector<json::Value> calls() const { return dir_.calls(); }
  std::vector<json::Value> calls(std::string_view name) const { return dir_.calls(name); }
  std::vector<json::Value> events() const { return dir_.events(); }
  std::vector<std::vector<std::string>> execs(std::string_view tool) const {
    return dir_.execs(tool);
  }

  SimDir& dir() { return dir_; }
  const std::filesystem::path& simDir() const { return dir_.path(); }
  FakePlatformRoot& root() { return root_; }

 private:
  struct Configured : SimDir {
    explicit Configured(std::string_view config) { configure(config); }
  };
  static FakePlatformRoot::Options withMissing(std::string_view config,
                                               FakePlatformRoot::Options o) {
    auto v = json::tryParse(config);
    const json::Value* missing = v ? v->find("frameworks_missing") : nullptr;
    if (missing && missing->asArray()) {
      for (const auto& name : *missing->asArray()) {
        if (name.asString()) o.frameworksMissing.push_back(*name.asString());
      }
    }
    return o;
  }

  Configured dir_;
  FakePlatformRoot root_;
};

}  // namespace lumivar::testutil

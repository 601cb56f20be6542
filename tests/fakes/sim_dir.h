#pragma once
// Test fixture: the simulation folder the stand-ins read (LUMIVAR_SIM_DIR).
// Construction makes a fresh folder and points the variable at it for the
// life of the object; the stand-ins read config.json at every call and append
// one {"call": "exec", "argv": [...]} line per start to calls.jsonl.
//
// Used from the test's thread while no other thread changes the environment.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "testing/env.h"
#include "testing/temp_dir.h"

namespace lumivar::testutil {

class SimDir {
 public:
  SimDir() : env_("LUMIVAR_SIM_DIR", dir_.path().string()) {}

  // Replaces config.json, for example {"tools": {"df": {"hang": true}}}.
  void configure(std::string_view json) { writeAll(dir_ / "config.json", json); }

  // The argument lists of the recorded starts of tool, in order.
  std::vector<std::vector<std::string>> execs(std::string_view tool) const {
    std::vector<std::vector<std::string>> out;
    const std::string text = readAll(dir_ / "calls.jsonl");
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      auto v = json::tryParse(std::string_view(text).substr(at, end - at));
      at = end + 1;
      const json::Value* argv = v ? v->find("argv") : nullptr;
      if (!argv || !argv->asArray() || argv->asArray()->empty()) continue;
      const auto& a = *argv->asArray();
      if (!a[0].asString() || *a[0].asString() != tool) continue;
      std::vector<std::string> args;
      for (size_t i = 1; i < a.size(); ++i) args.push_back(a[i].asString() ? *a[i].asString() : "");
      out.push_back(std::move(args));
    }
    return out;
  }

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace lumivar::testutil

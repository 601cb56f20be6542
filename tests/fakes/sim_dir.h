#pragma once
// Test fixture: the simulation folder the fakes read (LUMIVAR_SIM_DIR).
// Construction makes a fresh folder and points the variable at it for the
// life of the object; the fakes read config.json at every call, the stand-ins
// append one {"call": "exec", "argv": [...]} line per start to calls.jsonl,
// and CoreGraphics appends every posted event to events.jsonl
// (docs/simulated-mac.md has the formats).
//
// Used from the test's thread while no other thread changes the environment.

#include <filesystem>
#include <stdexcept>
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

  // The lines of calls.jsonl, in order, also while a fake appends to it (a
  // line not ended yet is left for later); a line that is not JSON throws.
  std::vector<json::Value> calls() const { return lines("calls.jsonl"); }
  // The lines of calls.jsonl whose "call" is name.
  std::vector<json::Value> calls(std::string_view name) const {
    std::vector<json::Value> out;
    for (auto& v : calls()) {
      const json::Value* call = v.find("call");
      if (call && call->asString() && *call->asString() == name) out.push_back(std::move(v));
    }
    return out;
  }
  // The lines of events.jsonl, in order.
  std::vector<json::Value> events() const { return lines("events.jsonl"); }

  // The argument lists of the recorded starts of tool, in order.
  std::vector<std::vector<std::string>> execs(std::string_view tool) const {
    std::vector<std::vector<std::string>> out;
    for (const auto& v : calls("exec")) {
      const json::Value* argv = v.find("argv");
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
  std::vector<json::Value> lines(const char* name) const {
    std::vector<json::Value> out;
    std::error_code ec;
    if (!std::filesystem::exists(dir_ / name, ec)) return out;
    const std::string text = readAll(dir_ / name);
    size_t at = 0;
    while (at < text.size()) {
      // A last line without its newline is still being written by a fake.
      const size_t end = text.find('\n', at);
      if (end == std::string::npos) break;
      const std::string_view line = std::string_view(text).substr(at, end - at);
      at = end + 1;
      if (line.empty()) continue;
      auto v = json::tryParse(line);
      if (!v) throw std::runtime_error(std::string(name) + ": not JSON: " + std::string(line));
      out.push_back(std::move(*v));
    }
    return out;
  }

  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace lumivar::testutil

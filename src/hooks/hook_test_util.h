#pragma once
// Fixtures of the hook tests: hook maps built in place, jobs with arguments,
// and typed reads of result objects. Test-only; one thread uses each.

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "config/hook_records.h"
#include "engine/job.h"

namespace lumivar::hooktest {

inline hookGroup group(std::string matcher, std::vector<std::string> commands,
                       std::string source = "user", std::string root = "", int timeout = 60) {
  hookGroup g;
  g.Matcher = std::move(matcher);
  g.Source = std::move(source);
  g.Root = std::move(root);
  for (auto& c : commands) g.Hooks.push_back({"command", std::move(c), timeout});
  return g;
}

inline JobPtr jobWith(json::Object args) {
  auto j = std::make_shared<Job>();
  j->ID = "j1";
  j->Tool = "device_hook";
  j->args = Args(json::Value(std::move(args)));
  return j;
}

inline std::string str(const json::Value& r, const char* key) {
  const json::Value* v = r.find(key);
  return v && v->asString() ? *v->asString() : "<missing " + std::string(key) + ">";
}

inline int64_t integer(const json::Value& r, const char* key) {
  const json::Value* v = r.find(key);
  return v && v->toDouble() ? static_cast<int64_t>(*v->toDouble()) : INT64_MIN;
}

inline bool flag(const json::Value& r, const char* key) {
  const json::Value* v = r.find(key);
  return v && v->asBool() && *v->asBool();
}

// The "results" list of a runHooks answer.
inline std::vector<json::Value> results(const json::Value& answer) {
  const json::Value* list = answer.find("results");
  if (!list || !list->asArray()) return {};
  return {list->asArray()->begin(), list->asArray()->end()};
}

}  // namespace lumivar::hooktest

#include "permissions/rules.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <set>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/text.h"
#include "engine/tool.h"

namespace lumivar {

namespace {

// Thousands of rules take a few hundred kilobytes.
constexpr int64_t kMaxRulesBytes = 16 << 20;

// The rules in the file's order, or nullopt when the file has the wrong shape.
// Keys are matched without regard to letter case.
std::optional<std::vector<Rule>> decodeRules(json::Value file) {
  const Args doc(std::move(file), KeyCase::ignoreAscii);
  const json::Value* list = doc.present("rules");
  if (!list || !list->asArray()) return std::nullopt;
  std::vector<Rule> rules;
  for (const json::Value& item : *list->asArray()) {
    if (!item.isObject()) return std::nullopt;
    const Args fields(item, KeyCase::ignoreAscii);
    Rule r;
    if (!fields.ReadStr("key", r.Key) || !fields.ReadStr("label", r.Label) ||
        !fields.ReadStr("created", r.Created)) {
      return std::nullopt;
    }
    rules.push_back(std::move(r));
  }
  return rules;
}

std::string utcNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

}  // namespace

std::string ruleKey(std::string_view key) {
  // "bash:exact:" before "bash:", "edit:project:" before "edit:".
  for (std::string_view prefix : {"bash:exact:", "edit:project:", "edit:"}) {
    if (key.size() >= prefix.size() && asciiEqualFold(key.substr(0, prefix.size()), prefix)) {
      return std::string(prefix).append(key.substr(prefix.size()));
    }
  }
  // A program name ("bash:git"), or a key of another kind.
  std::string out(key);
  for (char& c : out) c = asciiLower(c);
  return out;
}

namespace {

// No tool builds a blank key; one in a file or a call is ignored.
bool blank(std::string_view key) { return trimUnicodeWhiteSpace(key).empty(); }

}  // namespace

RuleStore::RuleStore(std::string path) : path_(std::move(path)) {}

std::shared_ptr<RuleStore> LoadRuleStore(const std::string& path) {
  auto store = std::make_shared<RuleStore>(path);
  if (path.empty()) return store;
  auto file = readJSONFile(path, kMaxRulesBytes);
  // A missing or unreadable file is silent; one we cannot make sense of is not.
  if (!file.ok() && file.error().kind == JSONFileError::unreadable) return store;
  std::optional<std::vector<Rule>> rules;
  if (file.ok()) rules = decodeRules(std::move(*file));
  if (!rules) {
    logf("rules.json is unreadable; starting without permanent rules");
    return store;
  }
  std::set<std::string> seen;
  for (Rule& r : *rules) {
    // Keys written by older versions (trimmed, lower-cased beyond A-Z) load
    // as they are; one that no tool builds any more simply matches nothing.
    if (blank(r.Key)) continue;
    r.Key = ruleKey(r.Key);
    if (!seen.insert(r.Key).second) continue;
    store->rules_.push_back(std::move(r));
  }
  return store;
}

// Keys are never trimmed when stored or matched: a folder or command whose
// name ends in a space is a different one.
bool RuleStore::Has(std::string_view key) const {
  if (blank(key)) return false;
  const std::string k = ruleKey(key);
  std::lock_guard<std::mutex> g(mu_);
  return std::any_of(rules_.begin(), rules_.end(), [&](const Rule& r) { return r.Key == k; });
}

void RuleStore::Add(std::string_view key, std::string_view label) {
  if (blank(key)) return;
  Rule rule{ruleKey(key), OneLine(label, 200), utcNow()};
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const Rule& r : rules_) {
      if (r.Key == rule.Key) return;
    }
    rules_.push_back(std::move(rule));
    saveLocked();
  }
  notify();
}

bool RuleStore::Remove(std::string_view key) {
  if (blank(key)) return false;
  const std::string k = ruleKey(key);
  const std::string trimmed = ruleKey(trimUnicodeWhiteSpace(key));
  {
    std::lock_guard<std::mutex> g(mu_);
    auto removed =
        std::remove_if(rules_.begin(), rules_.end(), [&](const Rule& r) { return r.Key == k; });
    if (removed == rules_.end() && trimmed != k) {
      // A key typed with stray white space around it, as in the menu.
      removed = std::remove_if(rules_.begin(), rules_.end(),
                               [&](const Rule& r) { return r.Key == trimmed; });
    }
    if (removed == rules_.end()) return false;
    rules_.erase(removed, rules_.end());
    saveLocked();
  }
  notify();
  return true;
}

std::vector<Rule> RuleStore::List() const {
  std::lock_guard<std::mutex> g(mu_);
  return rules_;
}

void RuleStore::saveLocked() {
  if (path_.empty()) return;
  json::Array list;
  list.reserve(rules_.size());
  for (const Rule& r : rules_) {
    list.push_back(
        json::Value::record({{"key", r.Key}, {"label", r.Label}, {"created", r.Created}}));
  }
  json::Value doc = json::Value::record({{"rules", std::move(list)}, {"version", 1}});
  if (auto saved = writeFileAtomic(path_, json::marshalIndent(doc, " "), 0600); !saved.ok()) {
    logf("rules.json not saved: %v", saved.error().text());
  }
}

void RuleStore::notify() {
  if (Changed) Changed();
}

}  // namespace lumivar

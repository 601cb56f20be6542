#include "permissions/rules.h"

#include <utf8proc.h>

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

// Calls f(code point or -1 for an invalid byte, the bytes it spans).
template <class F>
void forEachChar(std::string_view s, F f) {
  size_t i = 0;
  while (i < s.size()) {
    int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                          static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    size_t len = n > 0 ? static_cast<size_t>(n) : 1;
    f(n > 0 ? cp : -1, s.substr(i, len));
    i += len;
  }
}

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

std::string lowerKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  forEachChar(key, [&](int32_t cp, std::string_view bytes) {
    if (cp < 0) {
      out.append(bytes);
      return;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  });
  return out;
}

std::string trimLowerKey(std::string_view key) {
  size_t begin = key.size(), end = 0;
  size_t at = 0;
  forEachChar(key, [&](int32_t cp, std::string_view bytes) {
    if (!isUnicodeWhiteSpace(cp)) {
      begin = std::min(begin, at);
      end = at + bytes.size();
    }
    at += bytes.size();
  });
  if (begin >= end) return "";
  return lowerKey(key.substr(begin, end - begin));
}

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
    r.Key = trimLowerKey(r.Key);
    if (r.Key.empty() || !seen.insert(r.Key).second) continue;
    store->rules_.push_back(std::move(r));
  }
  return store;
}

// The store trims keys as well as lower-casing them, everywhere: a load and
// Remove trim, so a key kept with surrounding white space could never be
// removed and would stop matching after a restart.
bool RuleStore::Has(std::string_view key) const {
  const std::string k = trimLowerKey(key);
  if (k.empty()) return false;
  std::lock_guard<std::mutex> g(mu_);
  return std::any_of(rules_.begin(), rules_.end(), [&](const Rule& r) { return r.Key == k; });
}

void RuleStore::Add(std::string_view key, std::string_view label) {
  Rule rule{trimLowerKey(key), OneLine(label, 200), utcNow()};
  if (rule.Key.empty()) return;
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
  const std::string k = trimLowerKey(key);
  {
    std::lock_guard<std::mutex> g(mu_);
    auto removed =
        std::remove_if(rules_.begin(), rules_.end(), [&](const Rule& r) { return r.Key == k; });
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

#include "permissions/rules.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <set>

#include "base/atomic_file.h"
#include "base/fs_util.h"
#include "base/json.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/path_text.h"
#include "base/read_file.h"
#include "base/text.h"
#include "engine/tool.h"

namespace lumivar {

namespace {

// The most a rule takes in the file with one-space indentation: its key, a
// label of 200 characters of six bytes each once escaped, a creation time and
// the punctuation around them.
constexpr size_t kMaxRuleFileBytes = kMaxRuleKeyBytes + (200 * 6 + 2) + 22 + 64;
static_assert(kMaxRules * kMaxRuleFileBytes + 64 < static_cast<size_t>(kMaxRulesFileBytes),
              "rules added within the bounds must fit the read limit");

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

std::string utcNow(const char* format = "%Y-%m-%dT%H:%M:%SZ") {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// Why a file that is there could not be used; "" when it is missing.
std::string unreadableReason(const JSONFileError& e) {
  if (e.kind == JSONFileError::malformed) return "not a JSON object";
  if (e.file.code == ENOENT || e.file.code == ENOTDIR) return "";
  if (isTooLarge(e.file)) return "larger than " + std::to_string(kMaxRulesFileBytes) + " bytes";
  return e.file.reason();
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
  // Nobody else has the store yet; the lock only satisfies the analysis.
  MutexLock g(store->mu_);
  auto file = readJSONFile(path, kMaxRulesFileBytes);
  std::optional<std::vector<Rule>> rules;
  std::string why;
  if (file.ok()) {
    rules = decodeRules(std::move(*file));
    if (!rules) why = "not a list of rules";
  } else {
    why = unreadableReason(file.error());
    if (why.empty()) return store;  // missing: the first rule creates it
  }
  if (!rules) {
    store->setAside(why);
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

// The rules in a file we cannot read are the user's all the same: the next
// save must not replace them, so the file is moved out of the way at once.
void RuleStore::setAside(const std::string& why) {
  auto moved = moveAside(path_, "unreadable-" + utcNow("%Y%m%dT%H%M%SZ"));
  if (moved.ok()) {
    logf("rules.json is unreadable (%s); set aside as %s; starting without permanent rules", why,
         *moved);
    const std::string name = baseName(*moved);
    loadNotice_ = "永久允许的规则文件无法读取，已改名为 " + name +
                  " 留在原处。在此之前永久允许的操作会重新询问。";
  } else {
    keepOff_ = true;
    logf(
        "rules.json is unreadable (%s) and could not be set aside (%s); "
        "permanent rules will not be saved",
        why, moved.error().text());
    loadNotice_ =
        "永久允许的规则文件无法读取，也无法改名保留。在此之前永久允许的操作会重新询问，"
        "新的永久允许这次也不会保存。";
  }
}

// Keys are never trimmed when stored or matched: a folder or command whose
// name ends in a space is a different one.
bool RuleStore::Has(std::string_view key) const {
  if (blank(key)) return false;
  const std::string k = ruleKey(key);
  MutexLock g(mu_);
  return std::any_of(rules_.begin(), rules_.end(), [&](const Rule& r) { return r.Key == k; });
}

bool RuleStore::Add(std::string_view key, std::string_view label) {
  if (blank(key)) return false;
  Rule rule{ruleKey(key), OneLine(label, 200), utcNow()};
  const size_t keyBytes = json::marshal(json::Value(rule.Key)).size();
  std::string refused;
  {
    MutexLock g(mu_);
    for (const Rule& r : rules_) {
      if (r.Key == rule.Key) return true;
    }
    if (keyBytes > kMaxRuleKeyBytes) {
      refused = "its key takes " + std::to_string(keyBytes) + " bytes, more than " +
                std::to_string(kMaxRuleKeyBytes);
    } else if (rules_.size() >= kMaxRules) {
      refused = "there are " + std::to_string(rules_.size()) + " rules already";
    } else {
      rules_.push_back(std::move(rule));
      saveLocked();
    }
  }
  if (!refused.empty()) {
    logf("permanent rule not stored: %s", refused);
    return false;
  }
  notify();
  return true;
}

bool RuleStore::Remove(std::string_view key) {
  if (blank(key)) return false;
  const std::string k = ruleKey(key);
  const std::string trimmed = ruleKey(trimUnicodeWhiteSpace(key));
  {
    MutexLock g(mu_);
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
  MutexLock g(mu_);
  return rules_;
}

void RuleStore::saveLocked() {
  if (path_.empty()) return;
  if (keepOff_) {
    logf("rules.json not saved: the unreadable file could not be set aside");
    return;
  }
  json::Array list;
  list.reserve(rules_.size());
  for (const Rule& r : rules_) {
    list.push_back(
        json::Value::record({{"key", r.Key}, {"label", r.Label}, {"created", r.Created}}));
  }
  json::Value doc = json::Value::record({{"rules", std::move(list)}, {"version", 1}});
  const std::string bytes = json::marshalIndent(doc, " ");
  // Only rules loaded from a file edited by hand can get here: a file that
  // the next start could not read would lose them all.
  if (bytes.size() > static_cast<size_t>(kMaxRulesFileBytes)) {
    logf("rules.json not saved: %d bytes would pass the read limit", bytes.size());
    return;
  }
  if (auto saved = writeFileAtomic(path_, bytes, 0600); !saved.ok()) {
    logf("rules.json not saved: %v", saved.error().text());
  }
}

void RuleStore::notify() {
  if (Changed) Changed();
}

}  // namespace lumivar

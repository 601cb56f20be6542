#include "permissions/rules.h"

#include <fcntl.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <optional>
#include <set>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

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

std::optional<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// A member whose name matches key without regard to letter case; an exact
// match is preferred.
const json::Value* findFold(const json::Object& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &it->second;
  const json::Value* found = nullptr;
  for (const auto& [k, v] : obj) {
    if (asciiEqualFold(k, key)) found = &v;
  }
  return found;
}

// A string member: sets out and returns true when absent, null or a string;
// false for any other type.
bool stringField(const json::Object& obj, std::string_view key, std::string& out) {
  const json::Value* v = findFold(obj, key);
  if (!v || v->isNull()) return true;
  const std::string* s = v->asString();
  if (!s) return false;
  out = *s;
  return true;
}

// The rules in the file's order, or nullopt when the file has the wrong shape.
std::optional<std::vector<Rule>> decodeRules(std::string_view text) {
  std::optional<json::Value> doc = json::tryParse(text);
  if (!doc || !doc->asObject()) return std::nullopt;
  const json::Value* list = findFold(*doc->asObject(), "rules");
  if (!list || !list->asArray()) return std::nullopt;
  std::vector<Rule> rules;
  for (const json::Value& item : *list->asArray()) {
    const json::Object* obj = item.asObject();
    if (!obj) return std::nullopt;
    Rule r;
    if (!stringField(*obj, "key", r.Key) || !stringField(*obj, "label", r.Label) ||
        !stringField(*obj, "created", r.Created)) {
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
  std::optional<std::string> text = readFile(path);
  if (!text) return store;
  std::optional<std::vector<Rule>> rules = decodeRules(*text);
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
  if (auto err = writeFileAtomic(path_, json::marshalIndent(doc, " "), 0600)) {
    logf("rules.json not saved: %v", *err);
  }
}

void RuleStore::notify() {
  if (Changed) Changed();
}

}  // namespace lumivar

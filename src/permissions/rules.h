#pragma once
// Permanent rules ("rules.json"), approvals remembered per conversation, and
// the permission decision.
//
// Lifetime: one RuleStore and one Permissions for the life of the agent,
// shared by job threads and the menu bar.
//
// Thread safety: every public operation may be called from any thread. The
// store's mutex guards its list and the file; the mutex of Permissions guards
// the per-conversation sets; the two are never held together, and no callback,
// UI call or request is made while either is held. `Changed` is called with no
// lock held. Nothing here waits on anything but these mutexes and the file
// write, so there is no time-out.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/plan.h"
#include "permissions/settings.h"
#include "ui/ui.h"

namespace lumivar {

// Lower case, code point by code point (simple case mapping); invalid UTF-8
// bytes stay as they are.
std::string lowerKey(std::string_view key);
// Surrounding Unicode white space removed, then lower case.
std::string trimLowerKey(std::string_view key);

class RuleStore {
 public:
  // path empty: nothing is ever saved.
  explicit RuleStore(std::string path = "");
  RuleStore(const RuleStore&) = delete;
  RuleStore& operator=(const RuleStore&) = delete;

  // Keys are compared trimmed of surrounding white space and lower-cased.

  // Whether a rule with the key exists; false for "".
  bool Has(std::string_view key) const;
  // Adds a rule unless one with the key exists (then nothing at all
  // happens); saves and calls Changed.
  void Add(std::string_view key, std::string_view label);
  // Removes the rule with the key; saves and calls Changed when one was
  // removed.
  bool Remove(std::string_view key);
  // A copy, in insertion order.
  std::vector<Rule> List() const;

  // Called after every change that took effect, on the changing thread, with
  // no lock held. Set it before the store is shared between threads.
  std::function<void()> Changed;

 private:
  friend std::shared_ptr<RuleStore> LoadRuleStore(const std::string& path);
  void saveLocked();  // mu_ held
  void notify();      // mu_ not held

  mutable std::mutex mu_;
  const std::string path_;
  std::vector<Rule> rules_;
};

// Never fails: a missing or unreadable file gives an empty store silently, a
// malformed one an empty store and a log line.
std::shared_ptr<RuleStore> LoadRuleStore(const std::string& path);

enum class Decision { Allow = 0, Ask = 1, AskLocal = 2, Deny = 3 };

inline constexpr const char* kPausedMessage =
    "学生已在本机暂停 Lumivar 助手，暂时不能操作这台电脑。";
inline constexpr const char* kReadOnlyMessage =
    "学生把本机权限上限设成了“只读”：可以查看，但不能修改文件或执行操作。";
inline constexpr const char* kPlanModeMessage =
    "当前是计划模式：只能查看资料和拟订计划。需要动手时，请学生切换权限模式后再发消息。";
inline constexpr const char* kDontAskMessage = "当前模式会自动拒绝需要确认的操作。";

class Permissions {
 public:
  // store may be null: then nothing is remembered forever.
  Permissions(std::shared_ptr<Settings> settings, std::shared_ptr<RuleStore> store);
  Permissions(const Permissions&) = delete;
  Permissions& operator=(const Permissions&) = delete;

  // Remembers the lower-cased key for the conversation; "" is ignored.
  void Remember(const std::string& scope, std::string_view key);
  // Adds a permanent rule.
  void RememberForever(std::string_view key, std::string_view label);
  // The key is approved in this scope or by a permanent rule; false for "".
  bool remembered(const std::string& scope, std::string_view key) const;

  // Whether the plan may run for a job with this mode and scope; the message
  // is set for Deny only.
  std::pair<Decision, std::string> Decide(std::string_view mode, const std::string& scope,
                                          const ActionPlan& plan) const;

  const std::shared_ptr<RuleStore>& store() const { return store_; }

 private:
  const std::shared_ptr<Settings> settings_;
  const std::shared_ptr<RuleStore> store_;
  mutable std::mutex mu_;
  std::map<std::string, std::set<std::string>, std::less<>> rules_;
};

}  // namespace lumivar

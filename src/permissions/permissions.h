#pragma once
// Approvals remembered per conversation and the permission decision.
//
// Lifetime: one Permissions for the life of the agent, shared by job threads.
//
// Thread safety: every public operation may be called from any thread. The
// mutex guards the per-conversation sets; it is never held together with the
// rule store's, and no callback, UI call or request is made while it is held.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/mutex.h"
#include "engine/plan.h"
#include "permissions/rules.h"
#include "permissions/settings.h"

namespace lumivar {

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

  // Remembers the key (its ruleKey form) for the conversation; "" is ignored.
  void Remember(const std::string& scope, std::string_view key);
  // Adds a permanent rule. False when the store refused it (see
  // RuleStore::Add); true also when there is no store.
  bool RememberForever(std::string_view key, std::string_view label);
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
  mutable Mutex mu_;
  std::map<std::string, std::set<std::string>, std::less<>> rules_ GUARDED_BY(mu_);
};

}  // namespace lumivar

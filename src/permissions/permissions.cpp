/*
 * Settles whether a planned action runs through checks where the first match wins: the device's
 * cap, then the plan's own nature, then the job's mode and what was approved before. Approvals for
 * one conversation live in a map under mu_, permanent ones in the rule store. Both are looked up
 * by the ruleKey form, so the two sources agree on what counts as the same key.
 */
#include "permissions/permissions.h"

namespace lumivar {

Permissions::Permissions(std::shared_ptr<Settings> settings, std::shared_ptr<RuleStore> store)
    : settings_(std::move(settings)), store_(std::move(store)) {}

void Permissions::Remember(const std::string& scope, std::string_view key) {
  if (key.empty()) return;
  std::string k = ruleKey(key);
  MutexLock g(mu_);
  rules_[scope].insert(std::move(k));
}

bool Permissions::RememberForever(std::string_view key, std::string_view label) {
  return !store_ || store_->Add(key, label);
}

bool Permissions::remembered(const std::string& scope, std::string_view key) const {
  if (key.empty()) return false;
  const std::string k = ruleKey(key);
  {
    MutexLock g(mu_);
    auto it = rules_.find(scope);
    if (it != rules_.end() && it->second.count(k)) return true;
  }
  // Asked after releasing mu_: the two locks are never held together.
  return store_ && store_->Has(k);
}

std::pair<Decision, std::string> Permissions::Decide(std::string_view mode,
                                                     const std::string& scope,
                                                     const ActionPlan& plan) const {
  const LocalCap cap = settings_ ? settings_->Cap() : CapFollowWeb;
  if (cap == CapPaused && !(plan.Internal && plan.PausedOK)) {
    return {Decision::Deny, kPausedMessage};
  }
  // Comes before the line that allows internal plans and reads, so DenyReadOnly stops even those
  // under the read-only cap.
  if (cap == CapReadOnly && plan.DenyReadOnly) return {Decision::Deny, kReadOnlyMessage};
  if (plan.Internal || plan.Class == ClassRead) return {Decision::Allow, ""};
  if (cap == CapReadOnly) return {Decision::Deny, kReadOnlyMessage};
  if (mode == "plan") return {Decision::Deny, kPlanModeMessage};
  // Comes before bypassPermissions and acceptEdits, so neither mode skips the local question under
  // this cap; only a remembered key does.
  if (cap == CapConfirmEach) {
    return {remembered(scope, plan.RuleKey) ? Decision::Allow : Decision::AskLocal, ""};
  }
  if (mode == "bypassPermissions") return {Decision::Allow, ""};
  if (remembered(scope, plan.RuleKey)) return {Decision::Allow, ""};
  if ((mode == "acceptEdits" || mode == "auto") && plan.Class == ClassEdit && plan.InsideProject) {
    return {Decision::Allow, ""};
  }
  if (mode == "dontAsk") return {Decision::Deny, kDontAskMessage};
  return {Decision::Ask, ""};
}

}  // namespace lumivar

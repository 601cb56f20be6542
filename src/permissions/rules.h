#pragma once
// Permanent rules ("rules.json").
//
// Lifetime: one RuleStore for the life of the agent, shared by job threads
// and the menu bar.
//
// Thread safety: every public operation may be called from any thread. The
// store's mutex guards its list and the file; no callback, UI call or request
// is made while it is held. `Changed` is called with no lock held. Nothing
// here waits on anything but the mutex and the file write, so there is no
// time-out.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "ui/ui.h"

namespace lumivar {

// The form in which a rule key is stored and compared. Case is folded only
// where it cannot tell two actions apart, and only for A-Z: in the kind
// prefix ("bash:", "bash:exact:", "edit:", "edit:project:") and in a program
// name ("bash:git"), and throughout keys of other kinds ("read",
// "computer", "mcp:..."). Paths and exact commands stay byte for byte, and
// nothing is trimmed: "edit:/p " and "edit:/p", or "bash:\u212aill" and
// "bash:kill", are different rules.
std::string ruleKey(std::string_view key);

// The file is read whole up to kMaxRulesFileBytes. Rules added here are
// bounded so that it never grows past that: a key takes at most
// kMaxRuleKeyBytes as the file writes it (quotes and escapes included, so a
// control character counts six bytes), a label at most 200 characters, and
// there are at most kMaxRules rules; a rule beyond these is not stored.
inline constexpr int64_t kMaxRulesFileBytes = 16 << 20;
inline constexpr size_t kMaxRuleKeyBytes = 8192;
inline constexpr size_t kMaxRules = 1000;

class RuleStore {
 public:
  // path empty: nothing is ever saved.
  explicit RuleStore(std::string path = "");
  RuleStore(const RuleStore&) = delete;
  RuleStore& operator=(const RuleStore&) = delete;

  // Keys are compared in their ruleKey form; keys that are blank (empty or
  // only white space) are never stored.

  // Whether a rule with the key exists; false for "".
  bool Has(std::string_view key) const;
  // Adds a rule unless one with the key exists (then nothing at all
  // happens); saves and calls Changed. True when a rule with the key is
  // stored now; false, with a log line, when it was not kept (a blank key, a
  // key too long for the file, or a full store).
  bool Add(std::string_view key, std::string_view label);
  // Removes the rule with the key, or, when there is none, the rule with the
  // key trimmed of surrounding white space (a key typed by hand); saves and
  // calls Changed when one was removed.
  bool Remove(std::string_view key);
  // A copy, in insertion order.
  std::vector<Rule> List() const;
  // For the user, when the file could not be read at load: that it was set
  // aside (and under which name) or could not be. Empty otherwise.
  std::string loadNotice() const { return loadNotice_; }

  // Called after every change that took effect, on the changing thread, with
  // no lock held. Set it before the store is shared between threads.
  std::function<void()> Changed;

 private:
  friend std::shared_ptr<RuleStore> LoadRuleStore(const std::string& path);
  void setAside(const std::string& why) REQUIRES(mu_);  // at load, before the store is shared
  void saveLocked() REQUIRES(mu_);
  void notify() EXCLUDES(mu_);

  mutable Mutex mu_;
  const std::string path_;
  std::vector<Rule> rules_ GUARDED_BY(mu_);
  // The unreadable file could not be moved away: saving would replace it.
  bool keepOff_ GUARDED_BY(mu_) = false;
  std::string loadNotice_;  // set at load, then read only
};

// Never fails: a missing file gives an empty store silently. A file that is
// there but cannot be read (malformed, too large, not a file, no access) gives
// an empty store too, and is renamed to "rules.json.unreadable-<UTC time>"
// beside it first, so that no save replaces it; that is logged and left in
// loadNotice(). When the rename fails, the store never saves.
std::shared_ptr<RuleStore> LoadRuleStore(const std::string& path);

}  // namespace lumivar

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

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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
  // happens); saves and calls Changed.
  void Add(std::string_view key, std::string_view label);
  // Removes the rule with the key, or, when there is none, the rule with the
  // key trimmed of surrounding white space (a key typed by hand); saves and
  // calls Changed when one was removed.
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

}  // namespace lumivar

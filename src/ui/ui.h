#pragma once
// The contract between the job engine and the user interface.
//
// Every operation except AppUI::Run may be called from any thread, at the same
// time as the others; none blocks for long except AskLocal and PickFolder,
// which wait for the user and return when the context ends.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"

namespace lumivar {

// Defined by the engine; the contract only passes it by reference, so that
// the engine can depend on this header and not the other way round.
struct ActionPlan;

enum Answer { AnswerOnce = 0, AnswerAlways = 1, AnswerForever = 2, AnswerDeny = 3 };

// A permanent rule as the user sees it.
struct Rule {
  std::string Key;
  std::string Label;
  std::string Created;
};

// The user's commands; each may be empty, and a UI skips an empty one.
struct Handlers {
  std::function<void()> Stop;
  std::function<void()> Quit;
  std::function<void()> Unpair;
  std::function<void()> FolderChanged;
  std::function<void()> Restart;
  std::function<std::vector<Rule>()> Rules;
  std::function<bool(const std::string& key)> RemoveRule;
};

class UI {
 public:
  virtual ~UI() = default;
  virtual Answer AskLocal(const ContextPtr& ctx, const ActionPlan& plan) = 0;
  virtual void Notify(const std::string& title, const std::string& text) = 0;
  // The chosen folder, or "" when cancelled, timed out or the context ended.
  virtual std::string PickFolder(const ContextPtr& ctx, std::chrono::milliseconds limit) = 0;
  virtual void RulesChanged() = 0;
  virtual void SetBusy(const std::string& text) = 0;
  virtual void SetConnected(bool connected) = 0;
};

class AppUI : public UI {
 public:
  // Ends the process with this status after the UI's cleanup; only the first
  // call counts.
  virtual void Quit(int status) = 0;
  // Runs on the main thread until the process ends; returns only a failure.
  virtual std::string Run() = 0;
  virtual void SetHandlers(Handlers h) = 0;
};

}  // namespace lumivar

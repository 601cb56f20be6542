#pragma once
// A UI for engine tests: denies every prompt, picks no folder, and records
// the busy texts and connection states it is shown. Thread-safe.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "ui/ui.h"

namespace lumivar::testutil {

class RecordingUI : public UI {
 public:
  Answer AskLocal(const ContextPtr&, const ActionPlan&) override { return AnswerDeny; }
  void Notify(const std::string&, const std::string&) override {}
  std::string PickFolder(const ContextPtr&, std::chrono::milliseconds) override { return ""; }
  void RulesChanged() override {}
  void SetBusy(const std::string& text) override {
    std::lock_guard<std::mutex> g(mu);
    busy.push_back(text);
  }
  void SetConnected(bool on) override {
    std::lock_guard<std::mutex> g(mu);
    connected.push_back(on);
  }
  std::vector<bool> connections() const {
    std::lock_guard<std::mutex> g(mu);
    return connected;
  }

  mutable std::mutex mu;
  std::vector<std::string> busy;
  std::vector<bool> connected;
};

}  // namespace lumivar::testutil

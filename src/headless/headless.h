#pragma once
// The UI of local test mode: what a user would see goes to standard error as
// lines, answers come from environment variables, so the engine runs
// unattended.

#include <cstdio>
#include <optional>

#include "base/mutex.h"
#include "ui/ui.h"

namespace lumivar {

class HeadlessUI : public AppUI {
 public:
  // err is where lines go (standard error in the product).
  explicit HeadlessUI(std::FILE* err = stderr);

  Answer AskLocal(const ContextPtr& ctx, const ActionPlan& plan) override;
  void Notify(const std::string& title, const std::string& text) override;
  std::string PickFolder(const ContextPtr& ctx, std::chrono::milliseconds limit) override;
  void RulesChanged() override;
  void SetBusy(const std::string& text) override;
  void SetConnected(bool connected) override;
  void Quit(int status) override;
  std::string Run() override;
  void SetHandlers(Handlers h) override;

  // Waits for the first Quit and returns its status (Run without ending the process).
  int waitForQuit();

 private:
  void line(const std::string& text);

  std::FILE* err_;
  Mutex mu_;
  Handlers on_ GUARDED_BY(mu_);
  CondVar quitCv_;
  std::optional<int> done_ GUARDED_BY(mu_);
  bool connected_ GUARDED_BY(mu_) = false;
  bool reported_ GUARDED_BY(mu_) = false;
};

}  // namespace lumivar

#pragma once
// The connected helper's UI: one status item in the menu bar whose icon says
// whether the helper is connected and whether Korvel is acting, and a menu
// with the project folder, the local permission ceiling, the permanently
// allowed actions and the helper's commands.
//
// AppKit belongs to the main thread, so every change to its objects runs
// through the menu bar's queue (onMain), drained on the main thread by the
// run loop; the other threads only touch the fields under mu_. Dialogs are
// processes of their own (dialogs/dialogs.h): menu items that open one run in
// a task of their own, so the main thread keeps handling clicks and drains.
//
// Lifetime: one per process, never destroyed once Run started (the process
// ends through Quit while it runs).
// Thread safety: every operation but Run may be called from any thread.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/tasks.h"
#include "menubar/main_queue.h"
#include "permissions/settings.h"
#include "platform/objc.h"
#include "ui/ui.h"

namespace lumivar {

class MenuBar : public AppUI {
 public:
  // site: the web page the menu opens (the service origin).
  MenuBar(std::shared_ptr<Settings> settings, std::string site);

  Answer AskLocal(const ContextPtr& ctx, const ActionPlan& plan) override;
  void Notify(const std::string& title, const std::string& text) override;
  std::string PickFolder(const ContextPtr& ctx, std::chrono::milliseconds limit) override;
  void Quit(int status) override;
  void RulesChanged() override;
  // Builds the menu and runs the application's run loop on this (the main)
  // thread; returns only when the menu cannot be built, with the reason.
  std::string Run() override;
  void SetBusy(const std::string& text) override;
  void SetConnected(bool connected) override;
  void SetHandlers(Handlers h) override;

  // Queues fn for the main thread and wakes it (once the target exists).
  void onMain(std::function<void()> fn);

  // The two methods of the menu target (main thread).
  void menuAction(objc::id sender);
  void drain();

 private:
  using Action = std::function<void()>;

  std::string build();
  objc::id newMenu();
  objc::id addItem(objc::id menu, const std::string& title, Action handler);
  void separator(objc::id menu);
  objc::id symbol(const std::string& name);
  void refresh();
  void rebuildRules();
  // Wraps fn so that invoking it starts it in a task of its own.
  Action inTask(Action fn);
  void chooseFolderFromMenu();
  void checkPermissions();
  void revokeRule(const Rule& rule);
  void disconnect();
  Handlers handlers() const;

  const std::shared_ptr<Settings> settings_;
  const std::string site_;
  MainQueue queue_;
  std::atomic<bool> quitting_{false};

  mutable Mutex mu_;
  Handlers on_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  bool connected_ GUARDED_BY(mu_) = false;
  std::string activity_ GUARDED_BY(mu_);
  objc::id target_ GUARDED_BY(mu_) = nullptr;

  // Main thread only, from build on.
  const objc::Runtime* rt_ = nullptr;
  objc::id app_ = nullptr;
  objc::id item_ = nullptr;
  objc::id button_ = nullptr;
  objc::id menu_ = nullptr;
  objc::id statusLine_ = nullptr;
  objc::id folderItem_ = nullptr;
  objc::id stopItem_ = nullptr;
  objc::id rulesMenu_ = nullptr;
  std::map<LocalCap, objc::id> capItems_;
  std::map<long, Action> actions_;
  long nextTag_ = 0;
  std::vector<long> ruleTags_;
  std::map<std::string, objc::id> images_;

  // Tasks of the menu's dialogs and notifications. Never joined: the process
  // ends while the menu bar lives, and a dialog may be open then.
  TaskGroup tasks_;
};

// The menu bar whose target receives menu actions and drain requests; set by
// the start-up code, none in a headless run.
void setActiveMenuBar(MenuBar* bar);
MenuBar* activeMenuBar();

}  // namespace lumivar

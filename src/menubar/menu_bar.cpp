#include "menubar/menu_bar.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "computer/graphics.h"
#include "dialogs/dialogs.h"
#include "platform/main_thread.h"

namespace lumivar {

namespace {

using objc::id;
using objc::SEL;

std::atomic<MenuBar*> active{nullptr};

constexpr const char* kTargetClass = "LumivarMenuTarget";
constexpr const char* kMenuSelector = "lumivarMenu:";
constexpr const char* kDrainSelector = "lumivarDrain:";
constexpr long kAccessoryPolicy = 1;
constexpr double kVariableLength = -1;
constexpr auto kMenuFolderTimeout = std::chrono::minutes(10);

void targetMenu(id, SEL, id sender) {
  if (MenuBar* bar = activeMenuBar()) bar->menuAction(sender);
}
void targetDrain(id, SEL, id) {
  if (MenuBar* bar = activeMenuBar()) bar->drain();
}

struct Ceiling {
  LocalCap cap;
  const char* title;
};
constexpr Ceiling kCeilings[] = {
    {CapFollowWeb, "跟随网页上选择的权限模式"},
    {CapConfirmEach, "每一步都在这台电脑上确认"},
    {CapReadOnly, "只读（不能修改文件或执行操作）"},
    {CapPaused, "暂停（禁止一切操作）"},
};

}  // namespace

void setActiveMenuBar(MenuBar* bar) { active.store(bar); }
MenuBar* activeMenuBar() { return active.load(); }

MenuBar::MenuBar(std::shared_ptr<Settings> settings, std::string site)
    : settings_(std::move(settings)), site_(std::move(site)) {}

Handlers MenuBar::handlers() const {
  MutexLock g(mu_);
  return on_;
}

void MenuBar::SetHandlers(Handlers h) {
  MutexLock g(mu_);
  on_ = std::move(h);
}

void MenuBar::onMain(std::function<void()> fn) { queue_.post(std::move(fn)); }

void MenuBar::drain() { queue_.drain(); }

void MenuBar::SetConnected(bool connected) {
  bool changed;
  {
    MutexLock g(mu_);
    changed = connected != connected_;
    connected_ = connected;
  }
  if (changed) onMain([this] { refresh(); });
}

void MenuBar::SetBusy(const std::string& text) {
  {
    MutexLock g(mu_);
    activity_ = text;
  }
  onMain([this] { refresh(); });
}

void MenuBar::RulesChanged() {
  onMain([this] { rebuildRules(); });
}

Answer MenuBar::AskLocal(const ContextPtr& ctx, const ActionPlan& plan) {
  return askApproval(ctx, plan);
}

std::string MenuBar::PickFolder(const ContextPtr& ctx, std::chrono::milliseconds limit) {
  std::string folder = chooseFolder(ctx, limit, settings_->ProjectFolder());
  onMain([this] { refresh(); });
  return folder;
}

void MenuBar::Notify(const std::string& title, const std::string& text) {
  tasks_.spawn([title, text] { notify(title, text); });
}

void MenuBar::Quit(int status) {
  if (quitting_.exchange(true)) return;
  onMain([this, status] {
    std::fflush(nullptr);
    // terminate: ends the process itself (with status 0).
    if (status == 0 && app_) objc::send<void, id>(*rt_, app_, "terminate:", nullptr);
    std::exit(status);
  });
}

std::string MenuBar::Run() {
  auto rt = objc::loadObjC();
  if (!rt.ok()) return rt.error();
  rt_ = *rt;
  {
    // What the build autoreleases goes with this pool; the run loop keeps
    // pools of its own.
    objc::AutoreleasePool pool(*rt_);
    if (std::string failure = build(); !failure.empty()) return failure;
  }
  {
    MutexLock g(mu_);
    running_ = true;
  }
  setMainThreadRunner(queue_.runner());
  objc::send<void>(*rt_, app_, "run");
  return "the application's run loop ended";
}

std::string MenuBar::build() {
  const objc::Runtime& rt = *rt_;
  auto cls = objc::defineClass(rt, kTargetClass, "NSObject",
                               {{kMenuSelector, objc::methodImp(&targetMenu), "v@:@"},
                                {kDrainSelector, objc::methodImp(&targetDrain), "v@:@"}});
  if (!cls.ok()) return cls.error();
  id target = objc::send(rt, reinterpret_cast<id>(*cls), "new");
  {
    MutexLock g(mu_);
    target_ = target;
  }
  app_ = objc::sendClass(rt, "NSApplication", "sharedApplication");
  objc::send<void, long>(rt, app_, "setActivationPolicy:", kAccessoryPolicy);
  id bar = objc::sendClass(rt, "NSStatusBar", "systemStatusBar");
  item_ = objc::send<id, double>(rt, bar, "statusItemWithLength:", kVariableLength);
  objc::send(rt, item_, "retain");
  button_ = objc::send(rt, item_, "button");
  menu_ = newMenu();

  statusLine_ = addItem(menu_, "Lumivar 助手：正在连接…", nullptr);
  separator(menu_);
  folderItem_ = addItem(menu_, "项目文件夹：", inTask([this] { chooseFolderFromMenu(); }));
  id capItem = addItem(menu_, "本机权限上限", [] {});
  id capMenu = newMenu();
  for (const Ceiling& c : kCeilings) {
    capItems_[c.cap] = addItem(capMenu, c.title, [this, cap = c.cap] {
      settings_->SetCap(cap);
      refresh();
    });
  }
  objc::send<void, id>(rt, capItem, "setSubmenu:", capMenu);
  objc::send<void>(rt, capMenu, "release");
  stopItem_ = addItem(menu_, "立即停止当前操作", [this] {
    if (auto stop = handlers().Stop) stop();
  });
  id rulesItem = addItem(menu_, "永久允许的操作", [] {});
  rulesMenu_ = newMenu();
  objc::send<void, id>(rt, rulesItem, "setSubmenu:", rulesMenu_);
  rebuildRules();
  separator(menu_);
  addItem(menu_, "打开 Lumivar 网页", [this] {
    if (auto opened = openURL(site_); !opened.ok()) {
      logf("cannot open the web page: %s", opened.error());
    }
  });
  addItem(menu_, "检查屏幕录制和辅助功能权限…", inTask([this] { checkPermissions(); }));
  addItem(menu_, "重新启动助手", [this] {
    if (auto restart = handlers().Restart) restart();
  });
  addItem(menu_, "断开这台 Mac 与 Lumivar 的连接", inTask([this] { disconnect(); }));
  addItem(menu_, "退出（下次登录会自动连接）", [this] {
    if (auto quit = handlers().Quit) quit();
  });

  objc::send<void, id>(rt, item_, "setMenu:", menu_);
  refresh();

  // From now on every post wakes the main thread; what was posted before the
  // target existed is drained at the run loop's first turn.
  queue_.setWake([rt = rt_, target] {
    objc::send<void, SEL, id, objc::BOOL>(*rt, target,
                                          "performSelectorOnMainThread:withObject:waitUntilDone:",
                                          rt->registerName(kDrainSelector), nullptr, objc::NO);
  });
  onMain([] {});
  return "";
}

id MenuBar::newMenu() {
  const objc::Runtime& rt = *rt_;
  id menu = objc::send<id, id>(rt, objc::sendClass(rt, "NSMenu", "alloc"),
                               "initWithTitle:", objc::nsString(rt, ""));
  objc::send<void, objc::BOOL>(rt, menu, "setAutoenablesItems:", objc::NO);
  return menu;
}

id MenuBar::addItem(id menu, const std::string& title, Action handler) {
  const objc::Runtime& rt = *rt_;
  const long tag = ++nextTag_;
  const bool inert = !handler;
  actions_[tag] = std::move(handler);
  id item =
      objc::send<id, id, SEL, id>(rt, objc::sendClass(rt, "NSMenuItem", "alloc"),
                                  "initWithTitle:action:keyEquivalent:", objc::nsString(rt, title),
                                  rt.registerName(kMenuSelector), objc::nsString(rt, ""));
  id target;
  {
    MutexLock g(mu_);
    target = target_;
  }
  objc::send<void, id>(rt, item, "setTarget:", target);
  objc::send<void, long>(rt, item, "setTag:", tag);
  if (inert) objc::send<void, objc::BOOL>(rt, item, "setEnabled:", objc::NO);
  objc::send<void, id>(rt, menu, "addItem:", item);
  // The menu holds it from here on.
  objc::send<void>(rt, item, "release");
  return item;
}

void MenuBar::separator(id menu) {
  const objc::Runtime& rt = *rt_;
  objc::send<void, id>(rt, menu, "addItem:", objc::sendClass(rt, "NSMenuItem", "separatorItem"));
}

id MenuBar::symbol(const std::string& name) {
  if (auto it = images_.find(name); it != images_.end()) return it->second;
  const objc::Runtime& rt = *rt_;
  id image = objc::sendClass<id, id, id>(rt, "NSImage",
                                         "imageWithSystemSymbolName:accessibilityDescription:",
                                         objc::nsString(rt, name), objc::nsString(rt, "Lumivar"));
  if (image) {
    objc::send(rt, image, "retain");
    objc::send<void, objc::BOOL>(rt, image, "setTemplate:", objc::YES);
  }
  images_[name] = image;
  return image;
}

void MenuBar::menuAction(id sender) {
  const long tag = objc::send<long>(*rt_, sender, "tag");
  auto it = actions_.find(tag);
  if (it == actions_.end() || !it->second) return;
  // A copy: the action may rebuild the menu and with it this map.
  Action action = it->second;
  action();
}

void MenuBar::refresh() {
  if (!button_) return;
  const objc::Runtime& rt = *rt_;
  bool connected;
  std::string activity;
  {
    MutexLock g(mu_);
    connected = connected_;
    activity = activity_;
  }
  std::string text, symbolName, shortTitle;
  if (connected && !activity.empty()) {
    text = "Korvel 正在" + OneLine(activity, 70);
    symbolName = "bolt.circle.fill";
    shortTitle = "LV●";
  } else if (connected) {
    text = "Lumivar 助手：已连接";
    symbolName = "network";
    shortTitle = "LV";
  } else {
    text = "Lumivar 助手：正在连接…";
    symbolName = "network.slash";
    shortTitle = "LV…";
  }
  objc::send<void, id>(rt, statusLine_, "setTitle:", objc::nsString(rt, text));
  objc::send<void, id>(rt, button_, "setToolTip:", objc::nsString(rt, text));
  if (id image = symbol(symbolName)) {
    objc::send<void, id>(rt, button_, "setImage:", image);
  } else {
    objc::send<void, id>(rt, button_, "setTitle:", objc::nsString(rt, shortTitle));
  }
  objc::send<void, objc::BOOL>(rt, stopItem_,
                               "setEnabled:", activity.empty() ? objc::NO : objc::YES);
  const std::string name = settings_->ProjectName();
  objc::send<void, id>(
      rt, folderItem_, "setTitle:",
      objc::nsString(rt,
                     "项目文件夹：" + (name.empty() ? std::string("未选择（点击选择）") : name)));
  const LocalCap cap = settings_->Cap();
  for (const auto& [value, item] : capItems_) {
    objc::send<void, long>(rt, item, "setState:", value == cap ? 1 : 0);
  }
}

void MenuBar::rebuildRules() {
  if (!rulesMenu_) return;
  const objc::Runtime& rt = *rt_;
  objc::send<void>(rt, rulesMenu_, "removeAllItems");
  for (long tag : ruleTags_) actions_.erase(tag);
  ruleTags_.clear();
  const auto list = handlers().Rules;
  const std::vector<Rule> rules = list ? list() : std::vector<Rule>{};
  if (rules.empty()) {
    addItem(rulesMenu_, "（还没有永久允许的操作）", nullptr);
    ruleTags_.push_back(nextTag_);
    return;
  }
  for (const Rule& rule : rules) {
    const std::string title = rule.Label.empty() ? rule.Key : OneLine(rule.Label, 70);
    addItem(rulesMenu_, title, inTask([this, rule] { revokeRule(rule); }));
    ruleTags_.push_back(nextTag_);
  }
}

MenuBar::Action MenuBar::inTask(Action fn) {
  return [this, fn = std::move(fn)] { tasks_.spawn(fn); };
}

void MenuBar::chooseFolderFromMenu() {
  const std::string folder =
      chooseFolder(background(), kMenuFolderTimeout, settings_->ProjectFolder());
  if (folder.empty()) return;
  settings_->SetProjectFolder(folder);
  if (auto changed = handlers().FolderChanged) changed();
  onMain([this] { refresh(); });
}

void MenuBar::checkPermissions() {
  const bool screen = screenAccessGranted();
  const bool input = inputAccessGranted();
  if (screen && input) {
    showMessage("屏幕录制和辅助功能权限都已打开，Korvel 可以查看屏幕并操作鼠标键盘。", false);
    return;
  }
  if (!screen) (void)checkScreenAccess();
  if (!input) (void)checkInputAccess();
  std::string text =
      "Korvel 要看屏幕和操作鼠标键盘，需要在「系统设置 › 隐私与安全性」里打开 Lumivar Helper：\n";
  if (!screen) text += "\n• 屏幕与系统音频录制（打开后请点菜单里的「重新启动助手」）";
  if (!input) text += "\n• 辅助功能";
  showMessage(text, true);
}

void MenuBar::revokeRule(const Rule& rule) {
  const std::string message = "撤销这条永久允许？\n\n" + OneLine(rule.Label, 300) +
                              "\n\n撤销后，Korvel 再做这类操作时会重新询问你。";
  if (!confirm(message, "撤销", "取消")) return;
  if (auto remove = handlers().RemoveRule) remove(rule.Key);
}

void MenuBar::disconnect() {
  if (!confirm("断开后，Korvel 将不能再操作这台 Mac，直到你在 Lumivar 网页重新连接。确定断开吗？",
               "断开", "取消")) {
    return;
  }
  if (auto unpair = handlers().Unpair) unpair();
}

}  // namespace lumivar

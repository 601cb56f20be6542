// The AppKit fake's menu bar: the status item, menus and symbol images in
// this process, and the run loop in a child process (run never returns),
// driven through the clicks file and read back from calls.jsonl, as a test of
// the helper's menu bar would.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/process.h"
#include "fakes/fake_libraries.h"
#include "fakes/sim_dir.h"
#include "testing/child_test.h"
#include "testing/json_members.h"

namespace lumivar {
namespace {

using testutil::SimDir;
using id = void*;
using SEL = void*;
using BOOL = signed char;  // x86-64
using IMP = void (*)();

testutil::FakeLibraries& fakes() { return testutil::fakeLibraries(); }

id nsString(const char* text) {
  return fakes().send<id, const char*>(fakes().cls("NSString"), "stringWithUTF8String:", text);
}
std::string text(id s) { return s ? fakes().send<const char*>(s, "UTF8String") : "<nil>"; }
id make(const char* cls) { return fakes().send<id>(fakes().cls(cls), "new"); }
id makeMenu(id cls) {
  auto& f = fakes();
  return f.send<id, id>(f.send<id>(cls, "alloc"), "initWithTitle:", nsString(""));
}
id makeItem(id cls, const char* title, const char* action) {
  auto& f = fakes();
  return f.send<id, id, SEL, id>(f.send<id>(cls, "alloc"),
                                 "initWithTitle:action:keyEquivalent:", nsString(title),
                                 action ? f.sel(action) : nullptr, nsString(""));
}

// A class registered at run time with the given methods (once per process).
id defineClass(const char* name, const char* super,
               std::initializer_list<std::pair<const char*, IMP>> methods) {
  auto& f = fakes();
  if (id existing = f.cls(name)) return existing;
  id cls = f.fn<id (*)(id, const char*, size_t)>(f.appkit, "objc_allocateClassPair")(f.cls(super),
                                                                                     name, 0);
  auto add = f.fn<BOOL (*)(id, SEL, IMP, const char*)>(f.appkit, "class_addMethod");
  for (const auto& [selector, imp] : methods) add(cls, f.sel(selector), imp, "v@:@");
  f.fn<void (*)(id)>(f.appkit, "objc_registerClassPair")(cls);
  return cls;
}

// Subclasses of NSMenuItem and NSMenu that count the deallocs of their
// instances, then free them as their superclass does.
std::atomic<int> itemsFreed{0};
std::atomic<int> menusFreed{0};
IMP superDealloc(const char* cls) {
  auto& f = fakes();
  return f.fn<IMP (*)(id, SEL)>(f.appkit, "class_getMethodImplementation")(f.cls(cls),
                                                                           f.sel("dealloc"));
}
void countedItemDealloc(id self, SEL op) {
  ++itemsFreed;
  reinterpret_cast<void (*)(id, SEL)>(superDealloc("NSMenuItem"))(self, op);
}
void countedMenuDealloc(id self, SEL op) {
  ++menusFreed;
  reinterpret_cast<void (*)(id, SEL)>(superDealloc("NSMenu"))(self, op);
}

TEST(AppKitFake, MenusOwnTheirItemsAndSubmenus) {
  SimDir sim;
  auto& f = fakes();
  id itemClass = defineClass("SimCountedItem", "NSMenuItem",
                             {{"dealloc", reinterpret_cast<IMP>(countedItemDealloc)}});
  id menuClass = defineClass("SimCountedMenu", "NSMenu",
                             {{"dealloc", reinterpret_cast<IMP>(countedMenuDealloc)}});
  const int items0 = itemsFreed;
  const int menus0 = menusFreed;
  id pool = make("NSAutoreleasePool");

  id menu = makeMenu(menuClass);
  f.send<void, BOOL>(menu, "setAutoenablesItems:", 0);
  EXPECT_EQ(f.send<BOOL>(menu, "autoenablesItems"), 0);

  id a = makeItem(itemClass, "甲", "pick:");
  EXPECT_EQ(f.send<BOOL>(a, "isEnabled"), 1) << "enabled until told otherwise";
  EXPECT_EQ(f.send<long>(a, "state"), 0);
  EXPECT_EQ(f.send<long>(a, "tag"), 0);
  EXPECT_EQ(f.send<SEL>(a, "action"), f.sel("pick:"));
  EXPECT_EQ(f.send<id>(a, "target"), nullptr);
  EXPECT_EQ(f.send<id>(a, "submenu"), nullptr);
  EXPECT_EQ(f.send<BOOL>(a, "isSeparatorItem"), 0);
  f.send<void, long>(a, "setTag:", 7);
  f.send<void, long>(a, "setState:", 1);
  f.send<void, BOOL>(a, "setEnabled:", 0);
  f.send<void, id>(a, "setTitle:", nsString("乙"));
  f.send<void, SEL>(a, "setAction:", f.sel("other:"));
  EXPECT_EQ(f.send<long>(a, "tag"), 7);
  EXPECT_EQ(f.send<long>(a, "state"), 1);
  EXPECT_EQ(f.send<BOOL>(a, "isEnabled"), 0);
  EXPECT_EQ(text(f.send<id>(a, "title")), "乙");
  EXPECT_EQ(f.send<SEL>(a, "action"), f.sel("other:"));

  id target = makeMenu(menuClass);
  f.send<void, id>(a, "setTarget:", target);
  EXPECT_EQ(f.send<id>(a, "target"), target);
  f.send<void>(target, "release");
  EXPECT_EQ(menusFreed - menus0, 1) << "the target is not retained";

  id sub = makeMenu(menuClass);
  f.send<void, id>(a, "setSubmenu:", sub);
  f.send<void>(sub, "release");
  EXPECT_EQ(f.send<id>(a, "submenu"), sub);
  f.send<void, id>(menu, "addItem:", a);
  f.send<void>(a, "release");
  id separator = f.send<id>(f.cls("NSMenuItem"), "separatorItem");
  EXPECT_EQ(f.send<BOOL>(separator, "isSeparatorItem"), 1);
  f.send<void, id>(menu, "addItem:", separator);
  id b = makeItem(itemClass, "丙", nullptr);
  f.send<void, id>(menu, "addItem:", b);
  f.send<void, id>(menu, "addItem:", b);               // in the menu already: refused
  f.send<void, id>(menu, "addItem:", nsString("丁"));  // not an item: refused
  f.send<void>(b, "release");
  EXPECT_EQ(f.send<long>(menu, "numberOfItems"), 3);
  EXPECT_EQ(itemsFreed - items0, 0) << "the menu keeps its items";
  EXPECT_EQ(menusFreed - menus0, 1) << "the item keeps its submenu";

  f.send<void>(menu, "removeAllItems");
  EXPECT_EQ(f.send<long>(menu, "numberOfItems"), 0);
  EXPECT_EQ(itemsFreed - items0, 2);
  EXPECT_EQ(menusFreed - menus0, 2) << "the submenu goes with its item";

  id c = makeItem(itemClass, "戊", nullptr);
  f.send<void, id>(menu, "addItem:", c);
  f.send<void>(c, "release");
  f.send<void>(menu, "release");
  EXPECT_EQ(itemsFreed - items0, 3) << "a menu releases its items as it goes";
  EXPECT_EQ(menusFreed - menus0, 3);
  f.send<void>(pool, "drain");

  const auto errors = sim.calls("menu_error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(testutil::member(errors[0], "error"), R"("the item is in a menu already")");
  EXPECT_EQ(testutil::member(errors[1], "error"),
            R"("the argument is a NSString, not an NSMenuItem")");
  EXPECT_EQ(sim.calls().size(), 2u) << "and nothing else";
}

id marked = nullptr;
void mark(id, SEL, id object) { marked = object; }

TEST(AppKitFake, StatusItemButtonAndSymbolImages) {
  SimDir sim;
  sim.configure(R"({"symbols_missing": ["bolt.circle.fill"]})");
  auto& f = fakes();
  id pool = make("NSAutoreleasePool");
  const auto symbol = [&](const char* name) {
    return f.send<id, id, id>(f.cls("NSImage"),
                              "imageWithSystemSymbolName:accessibilityDescription:", nsString(name),
                              nsString("Lumivar"));
  };
  id image = symbol("network");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(f.send<BOOL>(image, "isTemplate"), 0);
  f.send<void, BOOL>(image, "setTemplate:", 1);
  EXPECT_EQ(f.send<BOOL>(image, "isTemplate"), 1);
  EXPECT_EQ(symbol("bolt.circle.fill"), nullptr) << "in symbols_missing";
  EXPECT_NE(symbol("network.slash"), nullptr);

  id bar = f.send<id>(f.cls("NSStatusBar"), "systemStatusBar");
  EXPECT_EQ(f.send<id>(f.cls("NSStatusBar"), "systemStatusBar"), bar);
  id item = f.send<id, double>(bar, "statusItemWithLength:", -1.0);
  f.send<id>(item, "retain");
  id button = f.send<id>(item, "button");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(f.send<id>(item, "button"), button);
  EXPECT_EQ(text(f.send<id>(button, "title")), "");
  EXPECT_EQ(f.send<id>(button, "image"), nullptr);
  f.send<void, id>(button, "setTitle:", nsString("LV●"));
  f.send<void, id>(button, "setToolTip:", nsString("Lumivar 助手：已连接"));
  f.send<void, id>(button, "setImage:", image);
  f.send<void, id>(button, "setImage:", nsString("network"));  // refused
  EXPECT_EQ(text(f.send<id>(button, "title")), "LV●");
  EXPECT_EQ(text(f.send<id>(button, "toolTip")), "Lumivar 助手：已连接");
  EXPECT_EQ(f.send<id>(button, "image"), image);

  id menu = makeMenu(f.cls("NSMenu"));
  f.send<void, id>(item, "setMenu:", menu);
  f.send<void>(menu, "release");
  EXPECT_EQ(f.send<id>(item, "menu"), menu);
  EXPECT_EQ(f.send<long>(f.send<id>(item, "menu"), "numberOfItems"), 0) << "kept by the item";
  f.send<void>(pool, "drain");  // the image stays with the button
  EXPECT_EQ(f.send<BOOL>(f.send<id>(button, "image"), "isTemplate"), 1);
  f.send<void>(item, "release");

  const auto calls = sim.calls();
  ASSERT_EQ(calls.size(), 1u) << "no menu record without a run loop";
  EXPECT_EQ(testutil::member(calls[0], "error"), R"("the argument is a NSString, not an NSImage")");
}

TEST(AppKitFake, PerformingOnTheMainThreadAndWaitingRunsAtOnce) {
  SimDir sim;
  auto& f = fakes();
  id target = f.send<id>(
      defineClass("SimMarker", "NSObject", {{"mark:", reinterpret_cast<IMP>(mark)}}), "new");
  id pool = make("NSAutoreleasePool");
  id object = nsString("x");
  marked = nullptr;
  f.send<void, SEL, id, BOOL>(
      target, "performSelectorOnMainThread:withObject:waitUntilDone:", f.sel("mark:"), object, 1);
  EXPECT_EQ(marked, object) << "the test runs on the main thread, before any run loop";
  f.send<void>(pool, "drain");
  f.send<void>(target, "release");
}

// The child: builds a status item with a menu as the helper would, queues
// work from another thread before run, and runs. A second thread messages
// the menu once the loop runs. The actions leave their marks in the menu.
struct Child {
  id app = nullptr;
  id button = nullptr;
  id menu = nullptr;
  id statusLine = nullptr;
  bool markedAtOnce = false;  // main thread only
  std::atomic<bool> running{false};
  std::atomic<bool> secondDone{false};
  std::thread second;
};
Child& child() {
  static auto* c = new Child;  // the child ends by exit() inside the loop
  return *c;
}

void childConnected(id self, SEL, id title) {
  auto& f = fakes();
  Child& c = child();
  c.running = true;
  f.send<void, SEL, id, BOOL>(
      self, "performSelectorOnMainThread:withObject:waitUntilDone:", f.sel("mark:"), nullptr, 1);
  f.send<void, id>(c.statusLine,
                   "setTitle:", c.markedAtOnce ? title : nsString("mark: did not run at once"));
  f.send<void, id>(c.button, "setToolTip:", title);
}
void childMark(id, SEL, id) { child().markedAtOnce = true; }
void childNothing(id, SEL, id) {}
void childSame(id, SEL, id) {  // sets what is set already: no change
  fakes().send<void, id>(child().statusLine, "setTitle:", nsString("已连接"));
}
void childCheck(id, SEL, id sender) {
  auto& f = fakes();
  f.send<void, long>(sender, "setState:", 1);
  f.send<void, id>(child().button, "setToolTip:", nsString("只读"));
}
// Whether the second thread has ended (joined); if not, the action comes
// back later, once the thread's work has run.
bool secondJoined(id self, SEL op) {
  Child& c = child();
  if (!c.secondDone) {
    fakes().send<void, SEL, id, BOOL>(
        self, "performSelectorOnMainThread:withObject:waitUntilDone:", op, nullptr, 0);
    return false;
  }
  c.second.join();
  return true;
}
void childQuit(id self, SEL op, id) {
  if (secondJoined(self, op)) fakes().send<void, id>(child().app, "terminate:", nullptr);
}
void childRestart(id self, SEL op, id) {
  if (!secondJoined(self, op)) return;
  make("NSAutoreleasePool");  // as a scope's pool would be when exit() cuts it short
  std::exit(75);
}

TEST(AppKitFakeChild, RunsTheMenuBar) {
  LUMIVAR_CHILD_TEST_ONLY();
  auto& f = fakes();
  Child& c = child();
  id pool = make("NSAutoreleasePool");
  id target = f.send<id>(defineClass("SimChildTarget", "NSObject",
                                     {{"connected:", reinterpret_cast<IMP>(childConnected)},
                                      {"mark:", reinterpret_cast<IMP>(childMark)},
                                      {"nothing:", reinterpret_cast<IMP>(childNothing)},
                                      {"same:", reinterpret_cast<IMP>(childSame)},
                                      {"check:", reinterpret_cast<IMP>(childCheck)},
                                      {"quit:", reinterpret_cast<IMP>(childQuit)},
                                      {"restart:", reinterpret_cast<IMP>(childRestart)}}),
                         "new");
  c.app = f.send<id>(f.cls("NSApplication"), "sharedApplication");
  f.send<BOOL, long>(c.app, "setActivationPolicy:", 1);
  id item = f.send<id, double>(f.send<id>(f.cls("NSStatusBar"), "systemStatusBar"),
                               "statusItemWithLength:", -1.0);
  f.send<id>(item, "retain");
  c.button = f.send<id>(item, "button");
  f.send<void, id>(
      c.button, "setImage:",
      f.send<id, id, id>(f.cls("NSImage"), "imageWithSystemSymbolName:accessibilityDescription:",
                         nsString("network"), nsString("Lumivar")));
  f.send<void, id>(c.button, "setTitle:", nsString("LV"));
  f.send<void, id>(c.button, "setToolTip:", nsString("正在连接"));

  long tag = 0;
  const auto add = [&](id menu, const char* title, const char* action) {
    id it = makeItem(f.cls("NSMenuItem"), title, action);
    if (action) f.send<void, id>(it, "setTarget:", target);
    f.send<void, long>(it, "setTag:", ++tag);
    f.send<void, id>(menu, "addItem:", it);
    f.send<void>(it, "release");
    return it;
  };
  const auto withSubmenu = [&](id it, const char* title, const char* action) {
    id sub = makeMenu(f.cls("NSMenu"));
    add(sub, title, action);
    f.send<void, id>(it, "setSubmenu:", sub);
    f.send<void>(sub, "release");
  };
  c.menu = makeMenu(f.cls("NSMenu"));
  f.send<void, BOOL>(c.menu, "setAutoenablesItems:", 0);
  c.statusLine = add(c.menu, "正在连接…", nullptr);
  f.send<void, BOOL>(c.statusLine, "setEnabled:", 0);
  f.send<void, id>(c.menu, "addItem:", f.send<id>(f.cls("NSMenuItem"), "separatorItem"));
  withSubmenu(add(c.menu, "本机权限上限", "nothing:"), "只读（不能修改文件或执行操作）", "check:");
  id disabled = add(c.menu, "停用的", "nothing:");
  f.send<void, BOOL>(disabled, "setEnabled:", 0);
  withSubmenu(disabled, "里面", "check:");
  add(c.menu, "退出", "quit:");
  add(c.menu, "重启", "restart:");
  f.send<void, id>(item, "setMenu:", c.menu);
  f.send<void>(c.menu, "release");

  // Before run: work queued from another thread waits, and an AppKit message
  // from there is not recorded yet.
  std::thread([&] {
    id p = make("NSAutoreleasePool");
    f.send<void, SEL, id, BOOL>(target, "performSelectorOnMainThread:withObject:waitUntilDone:",
                                f.sel("connected:"), nsString("已连接"), 0);
    f.send<id>(c.button, "title");
    f.send<void>(p, "drain");
  }).join();
  c.second = std::thread([&f, &c, target] {
    while (!c.running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    f.send<long>(c.menu, "numberOfItems");
    f.send<void, SEL, id, BOOL>(target, "performSelectorOnMainThread:withObject:waitUntilDone:",
                                f.sel("same:"), nullptr, 1);
    c.secondDone = true;
  });
  f.send<void>(pool, "drain");
  f.send<void>(c.app, "run");
  ADD_FAILURE() << "run returned";
}

// The status item's menu as the child builds it, with what changes.
std::string childTree(const std::string& status, const std::string& tooltip, int readOnly) {
  return R"({"call": "menu", "button": {"title": "LV", "image": "network", "tooltip": ")" +
         tooltip + R"("}, "items": [
    {"title": ")" +
         status +
         R"(", "enabled": false, "state": 0, "tag": 1},
    {"separator": true},
    {"title": "本机权限上限", "enabled": true, "state": 0, "tag": 2, "submenu": [
      {"title": "只读（不能修改文件或执行操作）", "enabled": true, "state": )" +
         std::to_string(readOnly) + R"(, "tag": 3}]},
    {"title": "停用的", "enabled": false, "state": 0, "tag": 4, "submenu": [
      {"title": "里面", "enabled": true, "state": 0, "tag": 5}]},
    {"title": "退出", "enabled": true, "state": 0, "tag": 6},
    {"title": "重启", "enabled": true, "state": 0, "tag": 7}]})";
}

std::string canonical(std::string_view json) { return json::marshal(*json::tryParse(json)); }

size_t countCalls(const SimDir& sim, std::string_view name) { return sim.calls(name).size(); }

bool waitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void appendClicks(const SimDir& sim, const std::string& text) {
  std::ofstream(sim.path() / "clicks", std::ios::app | std::ios::binary) << text;
}

TEST(AppKitFake, RunLoopDrivesTheMenuBar) {
  SimDir sim;
  std::mutex outMu;
  std::string output;
  auto started =
      testutil::startChildTest("AppKitFakeChild.RunsTheMenuBar", {}, [&](std::string_view s) {
        std::lock_guard<std::mutex> g(outMu);
        output.append(s);
      });
  ASSERT_TRUE(started.ok()) << started.error().text;
  Process& proc = *started;
  const auto out = [&] {
    std::lock_guard<std::mutex> g(outMu);
    return output;
  };

  // The tree at run start, then the queued connected: as one record.
  ASSERT_TRUE(waitFor([&] {
    return countCalls(sim, "menu") >= 2 && countCalls(sim, "off_main_thread") >= 1;
  })) << out();

  struct Case {
    std::string line;
    std::string path;
    bool handled;
  } cases[] = {
      {R"(["已连接"])", R"(["已连接"])", false},                 // disabled
      {R"(["没有这一项"])", R"(["没有这一项"])", false},         // missing
      {R"({"not": "titles"})", "null", false},                   // malformed
      {R"(["停用的", "里面"])", R"(["停用的","里面"])", false},  // under a disabled item
      {R"(["本机权限上限"])", R"(["本机权限上限"])", false},     // opens its submenu only
      {R"(["本机权限上限", "只读（不能修改文件或执行操作）"])",
       R"(["本机权限上限","只读（不能修改文件或执行操作）"])", true},
  };
  std::string lines;
  for (const auto& c : cases) lines += c.line + "\n";
  // The last line arrives in two writes: its first half alone is no click.
  const size_t half = lines.size() - 20;
  appendClicks(sim, lines.substr(0, half));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  appendClicks(sim, lines.substr(half));
  ASSERT_TRUE(waitFor([&] { return countCalls(sim, "click") >= std::size(cases); })) << out();

  const auto clicks = sim.calls("click");
  ASSERT_EQ(clicks.size(), std::size(cases));
  for (size_t i = 0; i < clicks.size(); ++i) {
    EXPECT_EQ(testutil::member(clicks[i], "path"), cases[i].path) << cases[i].line;
    EXPECT_EQ(testutil::member(clicks[i], "handled"), cases[i].handled ? "true" : "false")
        << cases[i].line;
  }
  // One record per unit that changed the tree: the build, connected: (title
  // and tooltip), the handled click (state and tooltip); none for the rest,
  // same: included.
  const auto menus = sim.calls("menu");
  ASSERT_EQ(menus.size(), 3u);
  EXPECT_EQ(json::marshal(menus[0]), canonical(childTree("正在连接…", "正在连接", 0)));
  EXPECT_EQ(json::marshal(menus[1]), canonical(childTree("已连接", "已连接", 0)));
  EXPECT_EQ(json::marshal(menus[2]), canonical(childTree("已连接", "只读", 1)));

  appendClicks(sim, "[\"退出\"]\n");
  const auto status = proc.wait(withTimeout(background(), std::chrono::seconds(30)));
  ASSERT_TRUE(status) << "still running: " << out();
  EXPECT_TRUE(status->success()) << status->describe() << out();

  EXPECT_EQ(sim.calls("click").size(), std::size(cases)) << "the quit ended the process";
  EXPECT_EQ(sim.calls("menu").size(), 3u);
  EXPECT_EQ(sim.calls("terminate").size(), 1u);
  const auto offMain = sim.calls("off_main_thread");
  ASSERT_EQ(offMain.size(), 1u) << "only the second thread's, after run";
  EXPECT_EQ(testutil::member(offMain[0], "selector"), R"("numberOfItems")");
  const auto all = sim.calls();
  const auto handled = std::find_if(all.begin(), all.end(), [](const json::Value& v) {
    return testutil::member(v, "handled") == "true";
  });
  ASSERT_NE(handled, all.begin());
  EXPECT_EQ(json::marshal(*std::prev(handled)), json::marshal(menus[2]))
      << "the click's menu record comes before the click's own";
  const auto leaks = sim.calls("leaks");
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_EQ(json::marshal(leaks[0]), canonical(R"({"call": "leaks", "events": 0, "pools": 0})"));
  for (const auto& call : all) {
    const std::string name = testutil::member(call, "call");
    EXPECT_TRUE(name == R"("menu")" || name == R"("click")" || name == R"("off_main_thread")" ||
                name == R"("terminate")" || name == R"("leaks")")
        << json::marshal(call);
  }
}

TEST(AppKitFake, ExitInsideAnActionLeavesNoPoolOpen) {
  SimDir sim;
  std::mutex outMu;
  std::string output;
  auto started =
      testutil::startChildTest("AppKitFakeChild.RunsTheMenuBar", {}, [&](std::string_view s) {
        std::lock_guard<std::mutex> g(outMu);
        output.append(s);
      });
  ASSERT_TRUE(started.ok()) << started.error().text;
  const auto out = [&] {
    std::lock_guard<std::mutex> g(outMu);
    return output;
  };
  ASSERT_TRUE(waitFor([&] { return countCalls(sim, "menu") >= 1; })) << out();
  appendClicks(sim, "[\"重启\"]\n");
  const auto status = started->wait(withTimeout(background(), std::chrono::seconds(30)));
  ASSERT_TRUE(status) << "still running: " << out();
  EXPECT_EQ(status->code, 75) << status->describe() << out();
  const auto leaks = sim.calls("leaks");
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_EQ(testutil::member(leaks[0], "pools"), "0");
}

}  // namespace
}  // namespace lumivar

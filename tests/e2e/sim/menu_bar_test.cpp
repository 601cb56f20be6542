// The menu bar as a student meets it: the real sim-flavour binary in local
// test mode without LUMIVAR_HEADLESS, on the simulated Mac, driven through
// clicks and read through the fake AppKit's menu records.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "tests/e2e/sim/sim_run.h"

namespace lumivar::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Titles of the ceiling submenu in menu order. The index doubles as the number stored as local_cap
// in the settings, so kCeilings[2] is the third item and also "local_cap":2. Reordering the list
// breaks both the submenu comparison and the settings check.
const std::vector<std::string> kCeilings = {"跟随网页上选择的权限模式", "每一步都在这台电脑上确认",
                                            "只读（不能修改文件或执行操作）",
                                            "暂停（禁止一切操作）"};
const json::Object kBypass = {{"mode", "bypassPermissions"}};

// One run goes through idle, busy, rule remembered, rule revoked and quit, each stage building on
// the state the one before left. The scripted answers are used in order: the first entry presses
// through the write's two dialogs, the second confirms the revoke. A dialog added earlier in the
// run would use up an answer meant for a later one.
TEST(MenuBar, FollowsTheConnectionAJobAndTheRules) {
  // The write asks on this Mac (a file outside any project); the student
  // allows it on this computer from now on, through both dialogs.
  SimRun run(
      R"({"osascript": [{"press": ["一直允许…", "这台电脑以后都允许"]}, {"press": ["撤销"]}]})");
  run.start();
  auto connected = run.waitConnected();
  ASSERT_TRUE(connected) << json::marshal(run.lastMenu());
  EXPECT_EQ(buttonImage(*connected), "network");
  EXPECT_EQ(str(*connected->find("button"), "tooltip"), "Lumivar 助手：已连接");
  EXPECT_THAT(titles(connected->find("items")),
              ElementsAre("Lumivar 助手：已连接", "-", "项目文件夹：未选择（点击选择）",
                          "本机权限上限", "立即停止当前操作", "永久允许的操作", "-",
                          "打开 Lumivar 网页", "检查屏幕录制和辅助功能权限…", "重新启动助手",
                          "断开这台 Mac 与 Lumivar 的连接", "退出（下次登录会自动连接）"));
  // flag() is also false for an absent item; the title list checked just above is what makes these
  // two lines mean "present but disabled".
  EXPECT_FALSE(flag(menuItem(*connected, {"Lumivar 助手：已连接"}), "enabled"));
  EXPECT_FALSE(flag(menuItem(*connected, {"立即停止当前操作"}), "enabled"));
  EXPECT_EQ(titles(menuItem(*connected, {"本机权限上限"})->find("submenu")), kCeilings);
  EXPECT_EQ(number(menuItem(*connected, {"本机权限上限", kCeilings[0]}), "state"), 1);
  // number() gives -1 for a missing item or member, so 0 shows that the state was recorded and is
  // off.
  EXPECT_EQ(number(menuItem(*connected, {"本机权限上限", kCeilings[2]}), "state"), 0);
  const json::Value* none = menuItem(*connected, {"永久允许的操作", "（还没有永久允许的操作）"});
  // Must stop the test here: with a null item the next check would pass without having looked at
  // anything.
  ASSERT_TRUE(none);
  EXPECT_FALSE(flag(none, "enabled"));

  // A running job: the busy text and icon, the stop item enabled; Stop
  // cancels it and the menu goes back to idle.
  const std::string sleeper =
      run.service().submit(job("mac_bash", {{"command", "sleep 30"}}, "s1", kBypass));
  // Both conditions must hold in the same record, as waitMenu hands over only the newest one.
  auto busy = run.waitMenu([](const json::Value& m) {
    return statusLine(m).starts_with("Korvel 正在") &&
           flag(menuItem(m, {"立即停止当前操作"}), "enabled");
  });
  ASSERT_TRUE(busy) << json::marshal(run.lastMenu());
  EXPECT_EQ(buttonImage(*busy), "bolt.circle.fill");
  run.click({"立即停止当前操作"});
  // click() only queues the request. Comparing the optional with true rejects both a click that
  // was never recorded and one that no item handled.
  EXPECT_EQ(run.waitClick({"立即停止当前操作"}), true);
  auto stopped = run.service().waitResult(sleeper, kWait);
  ASSERT_TRUE(stopped);
  EXPECT_NE(json::marshal(*stopped->find("ok")), "true") << json::marshal(*stopped);
  // The job's result reaches the service separately from the menu's redraw, so its arrival does
  // not show that the menu is idle again.
  ASSERT_TRUE(run.waitMenu([](const json::Value& m) {
    return statusLine(m) == "Lumivar 助手：已连接" &&
           !flag(menuItem(m, {"立即停止当前操作"}), "enabled");
  }));

  // Remembered forever: the rules submenu lists it.
  const std::string outside = (run.tmp().path() / "outside.txt").string();
  // Submitted without kBypass, unlike the sleep job, so that this write does ask.
  const std::string id =
      run.service().submit(job("mac_write", {{"file_path", outside}, {"content", "1\n"}}));
  auto wrote = run.service().waitResult(id, kWait);
  ASSERT_TRUE(wrote);
  EXPECT_EQ(json::marshal(*wrote->find("ok")), "true") << json::marshal(*wrote);
  // The size alone would not do: an empty rule list also shows one entry, the placeholder.
  auto listed = run.waitMenu([](const json::Value& m) {
    const json::Value* rules = menuItem(m, {"永久允许的操作"});
    auto t = titles(rules ? rules->find("submenu") : nullptr);
    return t.size() == 1 && t[0] != "（还没有永久允许的操作）";
  });
  ASSERT_TRUE(listed) << json::marshal(run.lastMenu());
  // The title is read from the record, not spelled out, and then serves as the click path for the
  // revoke.
  const std::string rule = titles(menuItem(*listed, {"永久允许的操作"})->find("submenu"))[0];
  EXPECT_TRUE(flag(menuItem(*listed, {"永久允许的操作", rule}), "enabled"));
  const auto rulesFile = run.helper().dataDir() / "rules.json";
  EXPECT_THAT(testutil::readAll(rulesFile), HasSubstr("\"key\""));

  // Revoked from the menu after the confirmation: the file and the submenu.
  run.click({"永久允许的操作", rule});
  // The placeholder's return is the signal that the revoke went through; reading the rules file
  // straight after the click would race with it.
  ASSERT_TRUE(run.waitMenu([](const json::Value& m) {
    return menuItem(m, {"永久允许的操作", "（还没有永久允许的操作）"}) != nullptr;
  })) << json::marshal(run.lastMenu());
  EXPECT_THAT(testutil::readAll(rulesFile), Not(HasSubstr("\"key\"")));
  // The write's dialogs are recorded too, so the revoke's confirmation is the last one.
  const auto dialogs = run.sim().calls("dialog");
  ASSERT_FALSE(dialogs.empty());
  EXPECT_THAT(str(dialogs.back(), "text"), HasSubstr("撤销这条永久允许？\n\n"));
  EXPECT_THAT(str(dialogs.back(), "text"),
              HasSubstr("撤销后，Korvel 再做这类操作时会重新询问你。"));

  run.click({"退出（下次登录会自动连接）"});
  auto exit = run.helper().waitExit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success()) << exit->describe() << run.helper().stderrText();
  // true adds the leak checks, which need the record of an ended process, hence the waitExit
  // first.
  run.expectCleanRecords(true);
}

TEST(MenuBar, CeilingItemsAndTheFolderItemChangeTheSettings) {
  SimRun run;
  const auto folder = run.tmp().path() / "My Project";
  std::filesystem::create_directories(folder);
  // The answer contains a path under run.tmp(), so it can be set only after SimRun exists, and
  // before start(). The path goes into the JSON unescaped, so the folder name must hold no quote
  // or backslash.
  run.sim().configure(R"({"osascript": [{"press": [")" + folder.string() + R"("]}]})");
  run.start();
  ASSERT_TRUE(run.waitConnected());
  // The run begins at ceiling 0, so 0 comes last: clicked first, it would find its checkmark
  // already set and prove nothing.
  for (int cap : {2, 3, 1, 0}) {
    run.click({"本机权限上限", kCeilings[cap]});
    auto checked = run.waitMenu([&](const json::Value& m) {
      for (int i = 0; i < 4; ++i) {
        // All four items are compared, so a checkmark left behind also fails: for cap 2 the states
        // must be 0, 0, 1, 0.
        if (number(menuItem(m, {"本机权限上限", kCeilings[i]}), "state") != (i == cap ? 1 : 0))
          return false;
      }
      return true;
    });
    ASSERT_TRUE(checked) << cap << json::marshal(run.lastMenu());
    // Read once without polling, so the cap must be saved by the time the checkmark moves.
    EXPECT_THAT(run.settingsText(), HasSubstr("\"local_cap\":" + std::to_string(cap)));
  }

  run.click({"项目文件夹：未选择（点击选择）"});
  // The menu shows only the folder's last name, while the settings hold the full path.
  auto chosen = run.waitMenu(
      [](const json::Value& m) { return menuItem(m, {"项目文件夹：My Project"}) != nullptr; });
  ASSERT_TRUE(chosen) << json::marshal(run.lastMenu());
  EXPECT_THAT(run.settingsText(), HasSubstr(folder.string()));
  const auto dialogs = run.sim().calls("dialog");
  // Exactly one dialog also shows that the four ceiling clicks asked nothing.
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(str(dialogs[0], "kind"), "choose folder");
  EXPECT_EQ(str(dialogs[0], "prompt"), "选择 Korvel 默认工作的项目文件夹");
  run.expectCleanRecords(false);
}

// The assistant's folder request opens the same chooser; the choice is the
// job's answer (and the heartbeat's folder), not stored by the menu bar.
TEST(MenuBar, TheFolderRequestOpensTheChooser) {
  SimRun run;
  const auto folder = run.tmp().path() / "Chosen";
  std::filesystem::create_directories(folder);
  run.sim().configure(R"({"osascript": [{"press": [")" + folder.string() +
                      R"("]}, {"press": ["cancel"]}]})");
  run.start();
  ASSERT_TRUE(run.waitConnected());
  std::string id = run.service().submit(job("device_choose_folder"));
  auto chosen = run.service().waitResult(id, kWait);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(str(*chosen, "path"), folder.string()) << json::marshal(*chosen);
  // Submitted only after the first result, so that the cancel answer goes to this chooser and the
  // earlier choice is already known.
  id = run.service().submit(job("device_choose_folder"));
  auto cancelled = run.service().waitResult(id, kWait);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(str(*cancelled, "code"), "denied") << json::marshal(*cancelled);
  // The second chooser started at the folder chosen first.
  const auto dialogs = run.sim().calls("dialog");
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(str(dialogs[1], "default_location"), folder.string());
}

// Each click shows the explanation, but the system prompts and settings panes come only the first
// time: two clicks give two dialogs, one request per permission and two opened panes, not four.
TEST(MenuBar, CheckingPermissionsPromptsOnceForWhatIsMissing) {
  SimRun run(
      R"({"screen_access": false, "input_access": false, "osascript": [{"press": ["好"]}, {"press": ["好"]}]})");
  run.start();
  ASSERT_TRUE(run.waitConnected());
  run.click({"检查屏幕录制和辅助功能权限…"});
  ASSERT_TRUE(run.waitCalls("dialog"));
  run.click({"检查屏幕录制和辅助功能权限…"});
  // waitCalls counts from the start of the run, so the second dialog is a count of 2.
  ASSERT_TRUE(run.waitCalls("dialog", 2));
  EXPECT_EQ(run.sim().calls("CGRequestScreenCaptureAccess").size(), 1u);
  auto ax = run.sim().calls("AXIsProcessTrustedWithOptions");
  ASSERT_EQ(ax.size(), 1u);
  EXPECT_TRUE(flag(&ax[0], "prompt"));
  EXPECT_TRUE(flag(&ax[0], "main_thread")) << "the prompt is built on the main thread";
  for (const auto& d : run.sim().calls("dialog")) {
    EXPECT_EQ(
        str(d, "text"),
        "Korvel 要看屏幕和操作鼠标键盘，需要在「系统设置 › 隐私与安全性」里打开 Lumivar Helper：\n"
        "\n• 屏幕与系统音频录制（打开后请点菜单里的「重新启动助手」）\n• 辅助功能");
    EXPECT_EQ(str(d, "icon"), "caution");
  }
  // Both settings panes were opened once.
  EXPECT_EQ(run.sim().execs("open").size(), 2u);
  run.expectCleanRecords(false);
}

// The configuration names neither permission, and the simulated Mac then reports both as granted.
TEST(MenuBar, AllGrantedSaysSo) {
  SimRun run(R"({"osascript": [{"press": ["好"]}]})");
  run.start();
  ASSERT_TRUE(run.waitConnected());
  run.click({"检查屏幕录制和辅助功能权限…"});
  ASSERT_TRUE(run.waitCalls("dialog"));
  const auto d = run.sim().calls("dialog")[0];
  EXPECT_EQ(str(d, "text"), "屏幕录制和辅助功能权限都已打开，Korvel 可以查看屏幕并操作鼠标键盘。");
  EXPECT_EQ(str(d, "icon"), "note");
  EXPECT_TRUE(run.sim().calls("CGRequestScreenCaptureAccess").empty());
}

TEST(MenuBar, WebPageAndRestartOutsideTheAgent) {
  SimRun run;
  // A copy in a bundle, as the student's Applications folder holds it.
  const auto bundle = run.tmp().path() / "Apps" / "Lumivar Helper.app";
  std::filesystem::create_directories(bundle / "Contents" / "MacOS");
  std::filesystem::copy_file(helperBinary(), bundle / "Contents" / "MacOS" / "lumivar-helper");
  const std::string site = "http://127.0.0.1:" + std::to_string(run.service().port()) + "/";
  // The helper runs from inside a bundle because the restart passes the bundle's path to open, not
  // the executable's.
  run.start({.env = {{"LUMIVAR_SIM_ORIGIN", site}},
             .binary = bundle / "Contents" / "MacOS" / "lumivar-helper"});
  ASSERT_TRUE(run.waitConnected());
  run.click({"打开 Lumivar 网页"});
  // Waiting here puts the page's open on record before the restart's, which the indexes below rely
  // on.
  ASSERT_TRUE(run.waitCalls("exec"));
  run.click({"重新启动助手"});
  auto exit = run.helper().waitExit();
  ASSERT_TRUE(exit);
  // Outside launchd the helper opens its own successor and ends with success, where the agent's
  // copy exits 75 to be started again.
  EXPECT_TRUE(exit->success()) << exit->describe();
  const auto opens = run.sim().execs("open");
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0], std::vector<std::string>{site});
  // Without -n, open would bring the still running copy forward instead of starting a new one.
  EXPECT_EQ(opens[1], (std::vector<std::string>{"-n", bundle.string(), "--args", "--reconnect"}));
  run.expectCleanRecords(true);
}

TEST(MenuBar, DisconnectAsksFirst) {
  SimRun run(R"({"osascript": [{"press": ["取消"]}, {"press": ["断开"]}]})");
  run.start();
  ASSERT_TRUE(run.waitConnected());
  run.click({"断开这台 Mac 与 Lumivar 的连接"});
  // The dialog must have been shown before the short wait below can mean that declining kept the
  // helper running.
  ASSERT_TRUE(run.waitCalls("dialog"));
  // Declined: still running.
  EXPECT_FALSE(run.helper().waitExit(std::chrono::milliseconds(300)));
  run.click({"断开这台 Mac 与 Lumivar 的连接"});
  auto exit = run.helper().waitExit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success()) << exit->describe();
  // One revoke after two clicks: the declined one sent nothing.
  EXPECT_EQ(run.service().received("device/revoke").size(), 1u);
  EXPECT_EQ(str(run.sim().calls("dialog")[0], "text"),
            "断开后，Korvel 将不能再操作这台 Mac，直到你在 Lumivar 网页重新连接。确定断开吗？");
  run.expectCleanRecords(true);
}

TEST(MenuBar, MissingSymbolsShowTheShortTitles) {
  SimRun run(R"({"symbols_missing": ["network", "bolt.circle.fill", "network.slash"]})");
  run.start();
  auto connected = run.waitConnected();
  ASSERT_TRUE(connected);
  const json::Value* button = connected->find("button");
  EXPECT_EQ(str(*button, "title"), "LV");
  // The image member must be present but hold no string, so the short title stands alone.
  EXPECT_EQ(button->find("image")->asString(), nullptr);
  // SIGTERM must end the helper with success, just as Quit does.
  run.helper().signal(SIGTERM);
  auto exit = run.helper().waitExit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success()) << exit->describe();
}

}  // namespace
}  // namespace lumivar::e2e

// A first start from a downloaded bundle on the simulated Mac: the copy into
// HOME/Applications, the launch agent's file, pairing through the browser,
// and the hand-over to the copy that launchd runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "base/scope_exit.h"
#include "tests/e2e/sim/student_mac.h"

namespace lumivar::e2e {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

const json::Object kBypass = {{"mode", "bypassPermissions"}};
const std::string kGreeting = "已连接。点菜单栏的 Lumivar 图标可以选择项目文件夹和本机权限上限。";
const std::string kNoBrowser =
    "5 分钟内没有收到 Lumivar 网页的连接请求。\n请先登录 Lumivar 网页，再重新打开 Lumivar "
    "Helper。";

// The agent's file as launchd reads it, for an executable path without
// characters XML escapes.
std::string expectedPlist(const std::string& executable) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n"
             "<dict>\n"
             "\t<key>Label</key>\n"
             "\t<string>") +
         AgentLabel +
         "</string>\n"
         "\t<key>ProgramArguments</key>\n"
         "\t<array>\n"
         "\t\t<string>" +
         executable +
         "</string>\n"
         "\t\t<string>--reconnect</string>\n"
         "\t</array>\n"
         "\t<key>RunAtLoad</key>\n"
         "\t<true/>\n"
         "\t<key>KeepAlive</key>\n"
         "\t<dict>\n"
         "\t\t<key>SuccessfulExit</key>\n"
         "\t\t<false/>\n"
         "\t</dict>\n"
         "\t<key>ThrottleInterval</key>\n"
         "\t<integer>5</integer>\n"
         "\t<key>LimitLoadToSessionType</key>\n"
         "\t<string>Aqua</string>\n"
         "\t<key>ProcessType</key>\n"
         "\t<string>Interactive</string>\n"
         "</dict>\n"
         "</plist>\n";
}

// What a shell job printed, run by whichever helper is connected.
std::string echo(StudentMac& mac, const std::string& text) {
  const std::string id =
      mac.service().submit(job("mac_bash", {{"command", "echo " + text}}, "s1", kBypass));
  auto r = mac.service().waitResult(id, kWait);
  return r ? str(*r, "output") : "no result";
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(FirstStart, InstallsPairsAndHandsOverToTheAgent) {
  StudentMac mac;
  mac.configure();
  // The process serial number the system's launcher may add counts as none.
  auto exit = mac.start({"-psn_0_42"}).waitExit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success()) << exit->describe() << "\n" << mac.log();

  // The bundle is in place, whole, with no quarantine and no staging copy.
  const std::string staging = mac.installed().string() + ".installing";
  EXPECT_THAT(mac.sim().execs("ditto"),
              ElementsAre(ElementsAre("--noqtn", mac.download().string(), staging)));
  ASSERT_TRUE(fs::exists(mac.installedExecutable()));
  EXPECT_EQ(fs::file_size(mac.installedExecutable()), fs::file_size(mac.downloadedExecutable()));
  EXPECT_TRUE(fs::exists(mac.installed() / "Contents/Info.plist"));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_THAT(mac.sim().execs("xattr"),
              ElementsAre(ElementsAre("-dr", "com.apple.quarantine", mac.installed().string())));
  EXPECT_EQ(testutil::readAll(mac.agentPlist()), expectedPlist(mac.installedExecutable().string()));
  EXPECT_EQ(modeOf(mac.agentPlist()), 0644u);

  // The browser: the page with the port and the state in its fragment; its
  // favicon request refused, the code sent back to the page.
  const auto opened = mac.sim().execs("open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_THAT(opened[0], ElementsAre(MatchesRegex(mac.service().origin() +
                                                  "#assistant=[0-9]+\\.[0-9a-f]{32}")));
  const auto browser = mac.sim().calls("browser");
  ASSERT_EQ(browser.size(), 2u);
  EXPECT_EQ(longOf(browser[0], "status"), 404);
  EXPECT_THAT(str(browser[1], "request"), MatchesRegex("GET /link\\?state=[0-9a-f]{32}&code=.*"));
  EXPECT_EQ(longOf(browser[1], "status"), 303);
  EXPECT_EQ(str(browser[1], "location"), mac.service().origin());

  // The pairing is kept, privately.
  EXPECT_EQ(testutil::readAll(mac.profile()), R"({"origin":")" + mac.service().origin() +
                                                  R"(","token":")" + mac.service().token() +
                                                  R"("})");
  EXPECT_EQ(modeOf(mac.profile()), 0600u);
  EXPECT_EQ(modeOf(mac.dataDir()), 0700u);
  EXPECT_THAT(mac.log(), HasSubstr("paired; the launch agent took over"));

  // No copy ran before (bootout finds nothing), then the agent is loaded.
  EXPECT_THAT(mac.sim().execs("launchctl"),
              ElementsAre(ElementsAre("bootout", mac.target()),
                          ElementsAre("bootstrap", "gui/" + std::to_string(::getuid()),
                                      mac.agentPlist().string())));
  const pid_t agent = mac.waitAgentConnected(1);
  ASSERT_GT(agent, 0);
  EXPECT_THAT(stringsOf(mac.launchd("start")[0], "argv"),
              ElementsAre(mac.installedExecutable().string(), "--reconnect"));
  EXPECT_EQ(environmentOf(agent, "XPC_SERVICE_NAME"), std::string(AgentLabel));
  EXPECT_EQ(echo(mac, "from-the-agent"), "from-the-agent\n");
  EXPECT_TRUE(mac.waitConnectedMenu());
  EXPECT_THAT(shownTexts(mac.sim()), Contains(kGreeting));
  EXPECT_THAT(mac.launchd("exit"), IsEmpty());
}

TEST(FirstStart, AnotherStartFromTheDownloadReplacesTheRunningCopy) {
  StudentMac mac;
  const pid_t first = mac.installAndPair();
  ASSERT_GT(first, 0);

  mac.configure();  // a fresh code for the second pairing
  auto exit = mac.start().waitExit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success()) << exit->describe() << "\n" << mac.log();
  const auto exits = mac.launchd("exit");
  ASSERT_EQ(exits.size(), 1u) << mac.agentOutput();
  EXPECT_EQ(longOf(exits[0], "pid"), first);
  const auto launchctl = mac.sim().execs("launchctl");
  ASSERT_EQ(launchctl.size(), 4u);
  EXPECT_THAT(launchctl[2], ElementsAre("bootout", mac.target()));
  EXPECT_EQ(launchctl[3].front(), "bootstrap");
  EXPECT_EQ(mac.sim().execs("ditto").size(), 2u);

  const pid_t second = mac.waitAgentConnected(2);
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_FALSE(running(first));
  EXPECT_EQ(echo(mac, "from-the-new-copy"), "from-the-new-copy\n");
  EXPECT_EQ(testutil::readAll(mac.agentPlist()), expectedPlist(mac.installedExecutable().string()));
}

// ditto fails with --noqtn (an older ditto), or both times: the second run
// without it installs; after two failures the agent runs the download,
// here from a folder whose name XML must escape in the agent's file.
TEST(FirstStart, DittoFailures) {
  const struct {
    int failures;
    const char* downloads;
    const char* downloadsInXML;  // as the agent's file writes it
    bool installed;
  } cases[] = {{1, "Downloads", "Downloads", true},
               {2, "Downloads & <old>", "Downloads &amp; &lt;old&gt;", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    StudentMac mac(quickTakes(), c.downloads);
    mac.configure(R"({"tools": {"ditto": {"exit": 1, "stderr": "ditto: cannot copy", "times": )" +
                  std::to_string(c.failures) + "}}}");
    auto exit = mac.start().waitExit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->success()) << exit->describe();

    const std::string staging = mac.installed().string() + ".installing";
    EXPECT_THAT(mac.sim().execs("ditto"),
                ElementsAre(ElementsAre("--noqtn", mac.download().string(), staging),
                            ElementsAre(mac.download().string(), staging)));
    EXPECT_FALSE(fs::exists(staging));
    const fs::path registered =
        c.installed ? mac.installedExecutable() : mac.downloadedExecutable();
    EXPECT_EQ(fs::exists(mac.installedExecutable()), c.installed);
    EXPECT_EQ(mac.sim().execs("xattr").size(), c.installed ? 1u : 0u);
    const std::string inXML =
        c.installed
            ? registered.string()
            : (mac.home() / c.downloadsInXML / "Lumivar Helper.app/Contents/MacOS/lumivar-helper")
                  .string();
    EXPECT_EQ(testutil::readAll(mac.agentPlist()), expectedPlist(inXML));
    EXPECT_EQ(mac.log().find("install copy failed") != std::string::npos, !c.installed)
        << mac.log();
    // launchd read the path back from the file as it was.
    ASSERT_GT(mac.waitAgentConnected(1), 0);
    EXPECT_THAT(stringsOf(mac.launchd("start")[0], "argv"),
                ElementsAre(registered.string(), "--reconnect"));
  }
}

// The old agent cannot be booted out (launchctl fails): the running copy is
// still stopped through the lock file, bootstrap refuses the loaded label,
// and kickstart starts the new copy in its place.
TEST(FirstStart, AnAgentStillLoadedIsKickstarted) {
  StudentMac mac;
  const pid_t first = mac.installAndPair();
  ASSERT_GT(first, 0);
  const size_t before = mac.sim().execs("launchctl").size();
  mac.configure(
      R"({"tools": {"launchctl": {"answers": {")" + mac.target() +
      R"(": {"exit": 3, "stderr": "Boot-out failed: 3: No such process", "times": 1}}}}})");
  auto exit = mac.start().waitExit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success()) << exit->describe() << "\n" << mac.log();
  const auto launchctl = mac.sim().execs("launchctl");
  ASSERT_EQ(launchctl.size(), before + 3);
  EXPECT_THAT(launchctl[before], ElementsAre("bootout", mac.target()));
  EXPECT_EQ(launchctl[before + 1].front(), "bootstrap");
  EXPECT_THAT(launchctl[before + 2], ElementsAre("kickstart", "-k", mac.target()));
  EXPECT_THAT(mac.log(), HasSubstr("stopping the running helper (pid " + std::to_string(first)));
  EXPECT_THAT(mac.log(), HasSubstr("paired; the launch agent took over"));
  const pid_t second = mac.waitAgentConnected(2);
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(echo(mac, "kickstarted"), "kickstarted\n");
}

// A copy the student started by hand holds the lock file: a start from the
// download stops it (SIGTERM) before it replaces the bundle. Before that,
// its Restart starts a new copy through open, as launchd is not there to.
TEST(FirstStart, StopsACopyStartedByHand) {
  StudentMac mac;
  fs::create_directories(mac.installed().parent_path());
  fs::copy(mac.download(), mac.installed(), fs::copy_options::recursive);
  fs::create_directories(mac.dataDir());
  std::ofstream(mac.profile()) << json::marshal(
      json::Value::record({{"origin", mac.service().origin()}, {"token", mac.service().token()}}));
  mac.configure("{}", false);

  // The installed copy with its pairing connects without the browser.
  Helper& byHand = mac.start({}, mac.installedExecutable());
  ASSERT_TRUE(mac.waitConnectedMenu()) << mac.log();
  EXPECT_THAT(mac.sim().execs("open"), IsEmpty());
  EXPECT_THAT(mac.sim().execs("ditto"), IsEmpty());
  ASSERT_TRUE(mac.click({"重新启动助手"}));
  auto exit = byHand.waitExit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success()) << exit->describe();
  ASSERT_EQ(mac.sim().calls("open").size(), 1u);
  const json::Value relaunch = mac.sim().calls("open")[0];
  const pid_t relaunched = static_cast<pid_t>(longOf(relaunch, "pid"));
  // Detached: no one else would end it should the test fail.
  const ScopeExit endRelaunched([relaunched] {
    if (running(relaunched)) ::kill(relaunched, SIGKILL);
  });
  EXPECT_EQ(str(relaunch, "executable"), mac.installedExecutable().string());
  EXPECT_THAT(stringsOf(relaunch, "args"), ElementsAre("--reconnect"));
  const size_t takes = mac.service().received("device/take").size();
  ASSERT_TRUE(mac.service().waitReceived("device/take", takes + 1, kWait)) << mac.log();

  mac.configure();
  exit = mac.start().waitExit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success()) << exit->describe();
  EXPECT_THAT(mac.log(),
              HasSubstr("stopping the running helper (pid " + std::to_string(relaunched) + ")"));
  EXPECT_FALSE(running(relaunched));
  EXPECT_TRUE(fs::exists(mac.installedExecutable()));
  EXPECT_GT(mac.waitAgentConnected(1), 0);
}

// The lock file names a live process that is not the helper (a stale id,
// reused): it is left alone.
TEST(FirstStart, LeavesAnotherProgramNamedByAStaleLock) {
  StudentMac mac;
  auto other = Process::start(ProcessOptions{.path = "/bin/sleep", .args = {"60"}});
  ASSERT_TRUE(other.ok());
  fs::create_directories(mac.dataDir());
  std::ofstream(mac.dataDir() / "helper.lock") << other->pid();
  mac.configure();
  auto exit = mac.start().waitExit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success()) << exit->describe();
  EXPECT_THAT(mac.sim().execs("ps"),
              ElementsAre(ElementsAre("-p", std::to_string(other->pid()), "-o", "comm=")));
  EXPECT_TRUE(running(other->pid()));
  EXPECT_THAT(mac.log(), Not(HasSubstr("stopping the running helper")));
  EXPECT_GT(mac.waitAgentConnected(1), 0);
}

TEST(FirstStart, APairingTheServiceDoesNotRememberStaysInThisProcess) {
  LocalServiceOptions options = quickTakes();
  options.remembered = false;
  StudentMac mac(options);
  mac.configure();
  Helper& helper = mac.start();
  ASSERT_TRUE(mac.waitConnectedMenu()) << mac.log();
  EXPECT_EQ(echo(mac, "in-this-process"), "in-this-process\n");
  EXPECT_FALSE(fs::exists(mac.profile()));
  EXPECT_THAT(mac.sim().execs("launchctl"), ElementsAre(ElementsAre("bootout", mac.target())));
  EXPECT_THAT(mac.sim().calls("launchd"), IsEmpty());

  EXPECT_TRUE(mac.click({"退出（下次登录会自动连接）"}));
  auto exit = helper.waitExit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success()) << exit->describe();
}

TEST(FirstStart, NoBrowserWithinTheWaitShowsTheNotice) {
  StudentMac mac;
  mac.configure("{}", false);  // open records the page; nobody comes back
  const auto started = std::chrono::steady_clock::now();
  auto exit = mac.start({}, {}, {{"LUMIVAR_SIM_PAIRING_WAIT", "2"}}).waitExit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success()) << exit->describe();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(mac.sim().execs("open").size(), 1u);
  EXPECT_THAT(shownTexts(mac.sim()), Contains(kNoBrowser));
  EXPECT_FALSE(fs::exists(mac.profile()));
  EXPECT_THAT(mac.sim().calls("launchd"), IsEmpty());
  EXPECT_THAT(mac.service().received("device/pair"), IsEmpty());
}

}  // namespace
}  // namespace lumivar::e2e

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "fakes/fake_platform_root.h"
#include "fakes/sim_dir.h"
#include "install/install.h"
#include "install/launch_agent.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testutil::readAll;
using testutil::writeAll;
using Args = std::vector<std::string>;

TEST(AgentPlist, IsTheLaunchdPropertyListWithEveryTextEscaped) {
  EXPECT_EQ(agentPlistText("com.a&b", "/Users/s/A&B <x> \"q\" 'y'\t\n\r/lumivar-helper"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n"
            "\t<string>com.a&amp;b</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>/Users/s/A&amp;B &lt;x&gt; &#34;q&#34; &#39;y&#39;&#x9;&#xA;&#xD;/"
            "lumivar-helper</string>\n"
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
            "</plist>\n");
}

TEST(AgentPlist, CharactersXmlCannotHoldBecomeReplacements) {
  EXPECT_EQ(xmlText("a\x01"
                    "b\xff"
                    "c"),
            "a\uFFFDb\uFFFDc");
  EXPECT_EQ(xmlText("Lumivar 助手 \U0001F600"), "Lumivar 助手 \U0001F600");
}

// A home folder, a data directory, a simulated Mac and a downloaded bundle.
class InstallTest : public ::testing::Test {
 protected:
  InstallTest() {
    fs::create_directories(downloaded / "Contents/MacOS");
    writeAll(downloaded / "Contents/MacOS/lumivar-helper", "helper");
    writeAll(downloaded / "Contents/Info.plist", "info");
    fs::create_directories(at.dataDirectory);
  }

  // ditto that copies (cp -R), recording its arguments; it refuses
  // --noqtn when told to.
  void copyingDitto(bool refuseNoqtn) {
    const fs::path ditto = root.path() / "usr/bin/ditto";
    fs::remove(ditto);
    writeAll(ditto, std::string("#!/bin/sh\necho \"$*\" >> \"$LUMIVAR_SIM_DIR/ditto.log\"\n") +
                        (refuseNoqtn ? "[ \"$1\" = --noqtn ] && exit 64\n" : "") +
                        "[ \"$1\" = --noqtn ] && shift\nexec cp -R \"$1\" \"$2\"\n");
    fs::permissions(ditto, fs::perms::owner_all);
  }
  std::string dittoLog() const {
    return fs::exists(sim.path() / "ditto.log") ? readAll(sim.path() / "ditto.log") : "";
  }
  std::string plistExecutable() const {
    const std::string text = readAll(agentPlist(at.home));
    const size_t start = text.find("\t\t<string>") + 10;
    return text.substr(start, text.find("</string>", start) - start);
  }

  testutil::FakePlatformRoot root;
  testutil::SimDir sim;
  testutil::TempDir home;
  fs::path downloaded = home / "Downloads/Lumivar Helper.app";
  Installation at{.home = home.path().string(),
                  .dataDirectory = (home / "Library/Application Support/Lumivar").string(),
                  .executable = (downloaded / "Contents/MacOS/lumivar-helper").string(),
                  .uid = 501};
  std::string target = (home / "Applications/Lumivar Helper.app").string();
  std::string label = AgentLabel;
};

TEST_F(InstallTest, CopiesTheBundleIntoApplicationsAndWritesTheAgentFile) {
  copyingDitto(false);
  fs::create_directories(target + ".installing/old");
  const std::string exe = Install(background(), at);
  EXPECT_EQ(exe, target + "/Contents/MacOS/lumivar-helper");
  EXPECT_EQ(readAll(exe), "helper");
  EXPECT_FALSE(fs::exists(target + ".installing"));
  EXPECT_EQ(dittoLog(), "--noqtn " + downloaded.string() + " " + target + ".installing\n");
  EXPECT_THAT(sim.execs("launchctl"), ElementsAre(Args{"bootout", "gui/501/" + label}));
  EXPECT_THAT(sim.execs("xattr"), ElementsAre(Args{"-dr", "com.apple.quarantine", target}));
  EXPECT_EQ(readAll(agentPlist(at.home)), agentPlistText(AgentLabel, exe));
  EXPECT_EQ(agentPlist(at.home), at.home + "/Library/LaunchAgents/" + label + ".plist");
  struct stat st {};
  ASSERT_EQ(::stat(agentPlist(at.home).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_FALSE(runningInstalled(at));
  Installation installed = at;
  installed.executable = exe;
  EXPECT_TRUE(runningInstalled(installed));
}

TEST_F(InstallTest, ADittoWithoutNoqtnStillInstalls) {
  copyingDitto(true);
  writeAll(target + "/stale", "from the old copy");
  const std::string exe = Install(background(), at);
  EXPECT_EQ(exe, target + "/Contents/MacOS/lumivar-helper");
  EXPECT_EQ(dittoLog(), "--noqtn " + downloaded.string() + " " + target + ".installing\n" +
                            downloaded.string() + " " + target + ".installing\n");
  EXPECT_FALSE(fs::exists(target + "/stale"));
  EXPECT_EQ(plistExecutable(), exe);
}

TEST_F(InstallTest, AFailedCopyOrRenameRegistersTheRunningExecutable) {
  // Twice refused: no copy at all.
  sim.configure(R"({"tools": {"ditto": {"exit": 1}}})");
  EXPECT_EQ(Install(background(), at), at.executable);
  const std::string staging = target + ".installing";
  EXPECT_THAT(sim.execs("ditto"), ElementsAre(Args{"--noqtn", downloaded.string(), staging},
                                              Args{downloaded.string(), staging}));
  EXPECT_TRUE(sim.execs("xattr").empty());
  EXPECT_EQ(plistExecutable(), at.executable);

  // ditto says it copied but left nothing to rename.
  sim.configure(R"({"tools": {"ditto": {"exit": 0}}})");
  EXPECT_EQ(Install(background(), at), at.executable);
  EXPECT_EQ(sim.execs("ditto").size(), 3u);
  EXPECT_TRUE(sim.execs("xattr").empty());
  EXPECT_EQ(plistExecutable(), at.executable);
}

TEST_F(InstallTest, TheInstalledCopyCopiesNothingAndRewritesTheAgentFile) {
  Installation installed = at;
  installed.executable = target + "/Contents/MacOS/lumivar-helper";
  // Letter case does not make it another bundle.
  Installation upper = at;
  upper.executable = at.home + "/applications/LUMIVAR helper.app/Contents/MacOS/lumivar-helper";
  EXPECT_TRUE(runningInstalled(upper));
  EXPECT_EQ(Install(background(), installed), installed.executable);
  EXPECT_TRUE(sim.execs("ditto").empty());
  EXPECT_EQ(plistExecutable(), installed.executable);

  Installation loose = at;
  loose.executable = at.home + "/bin/lumivar-helper";
  EXPECT_FALSE(runningInstalled(loose));
  EXPECT_EQ(Install(background(), loose), loose.executable);
  EXPECT_TRUE(sim.execs("ditto").empty());
  EXPECT_EQ(plistExecutable(), loose.executable);

  loose.executable = "";
  EXPECT_EQ(Install(background(), loose), "");
}

TEST_F(InstallTest, AnAgentFolderThatCannotBeMadeFailsTheInstall) {
  copyingDitto(false);
  writeAll(home / "Library/LaunchAgents", "a file in the folder's place");
  EXPECT_EQ(Install(background(), at), "");
  EXPECT_TRUE(fs::exists(target + "/Contents/MacOS/lumivar-helper"));
}

TEST_F(InstallTest, StartAgentBootstrapsAndElseRestarts) {
  // The simulated launchd keeps the agents of the user that runs it only.
  const uid_t uid = ::getuid();
  const std::string domain = "gui/" + std::to_string(uid);
  ASSERT_TRUE(writeAgentPlist(at.home, "/bin/true").ok());
  const std::string plist = agentPlist(at.home);
  EXPECT_TRUE(startAgent(background(), at.home, uid));
  EXPECT_THAT(sim.execs("launchctl"), ElementsAre(Args{"bootstrap", domain, plist}));

  // Loaded already: bootstrap refuses, and kickstart starts it again.
  EXPECT_TRUE(startAgent(background(), at.home, uid));
  EXPECT_THAT(sim.execs("launchctl"),
              ElementsAre(Args{"bootstrap", domain, plist}, Args{"bootstrap", domain, plist},
                          Args{"kickstart", "-k", domain + "/" + label}));
  size_t starts = 0;
  for (const auto& r : sim.calls("launchd")) {
    const json::Value* event = r.find("event");
    starts += event && event->asString() && *event->asString() == "start";
  }
  EXPECT_EQ(starts, 2u);

  sim.configure(R"({"tools": {"launchctl": {"exit": 113}}})");
  EXPECT_FALSE(startAgent(background(), at.home, uid));
  const auto failed = launchctl(background(), {"print", domain + "/" + label});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "exit status 113");
}

TEST_F(InstallTest, AHangingLaunchctlEndsWithTheContext) {
  sim.configure(R"({"tools": {"launchctl": {"hang": true}}})");
  const auto start = Clock::now();
  EXPECT_FALSE(
      startAgent(withTimeout(background(), std::chrono::milliseconds(300)), at.home, at.uid));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

// A live child of the test stands for the process the lock file names; the
// ps stand-in says what it runs.
class StopHelperTest : public InstallTest {
 protected:
  StopHelperTest()
      : child(Process::start(ProcessOptions{.path = "/bin/sleep", .args = {"60"}}).value()) {}
  void lockNames(const std::string& text) {
    writeAll(fs::path(at.dataDirectory) / "helper.lock", text);
  }
  void psSays(const std::string& command) {
    sim.configure(R"({"tools": {"ps": {"stdout": ")" + command + R"(\n"}}})");
  }
  bool childAlive() {
    return !child.wait(withTimeout(background(), std::chrono::milliseconds(200)));
  }

  Process child;
};

TEST_F(StopHelperTest, AnotherProgramBehindTheLockIsNeverSignalled) {
  lockNames(std::to_string(child.pid()));
  psSays("/bin/sleep");
  stopInstalledHelper(background(), at);
  EXPECT_THAT(sim.execs("ps"), ElementsAre(Args{"-p", std::to_string(child.pid()), "-o", "comm="}));
  EXPECT_TRUE(childAlive());
  EXPECT_THAT(sim.execs("launchctl"), ElementsAre(Args{"bootout", "gui/501/" + label}));
}

TEST_F(StopHelperTest, TheHelperBehindTheLockIsTerminated) {
  lockNames(" " + std::to_string(child.pid()) + "\n");
  psSays(target + "/Contents/MacOS/lumivar-helper");
  stopInstalledHelper(background(), at);
  const auto status = child.wait(withTimeout(background(), std::chrono::seconds(10)));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->signal == SIGTERM || status->signal == SIGKILL) << status->describe();
}

TEST_F(StopHelperTest, LockTextThatNamesNoOtherLiveProcessIsIgnored) {
  psSays(target + "/Contents/MacOS/lumivar-helper");
  pid_t gone = 0;
  {
    auto done = Process::start(ProcessOptions{.path = "/bin/true"});
    gone = done->pid();
    (void)done->wait(background());
  }
  for (const std::string& text :
       std::vector<std::string>{std::to_string(gone), std::to_string(::getpid()), "0", "-1",
                                "-" + std::to_string(child.pid()),
                                std::to_string(child.pid()) + "x", "0x10", "", "helper"}) {
    lockNames(text);
    stopInstalledHelper(background(), at);
    EXPECT_TRUE(sim.execs("ps").empty()) << text;
  }
  fs::remove(fs::path(at.dataDirectory) / "helper.lock");
  stopInstalledHelper(background(), at);
  EXPECT_TRUE(sim.execs("ps").empty());
  EXPECT_TRUE(childAlive());
}

}  // namespace
}  // namespace lumivar

// The simulated launchd: launchctl's bootstrap, bootout, kickstart and print
// against real programs run by the supervisor, and the records they leave.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>

#include "fakes/sim_dir.h"
#include "fakes/sim_tools_util.h"
#include "testing/env.h"
#include "testing/lock_util.h"
#include "testing/process_list.h"

namespace lumivar {
namespace {

using namespace testutil;
using std::chrono::seconds;

// Drives the fake launchctl through runTool against small shell scripts and checks exit codes,
// printed text and the start and exit records kept in the simulation folder. A typical test
// installs a script and its agent file in a temporary folder, bootstraps the job into the user's
// gui domain, waits for the records it needs, and then reads pids from them or sends further
// commands. The supervised program runs beside the test, so a record of something it does by
// itself must be awaited before it is indexed. Commands that finish their work before returning,
// such as bootout and kickstart -k, are checked at once instead.
const std::string kLabel = "com.lumivar.helper";

std::string domain() { return "gui/" + std::to_string(::getuid()); }
// The domain with the label appended: for uid 501 the default is gui/501/com.lumivar.helper.
std::string target(const std::string& label = kLabel) { return domain() + "/" + label; }

// Escapes the ampersand and the less-than sign, the two characters that cannot stand literally in
// element text. agentPlist applies it to the program path but not to the label, so a label must
// contain neither.
std::string xml(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : std::string(1, c);
  return out;
}

// The agent file as the helper writes it.
std::string agentPlist(const std::string& program, int throttle,
                       const std::string& label = kLabel) {
  // The malformed-file test cuts and replaces pieces of this text literally, tabs and newlines
  // included, so a change of layout here has to be repeated in its search strings.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "\t<key>Label</key>\n\t<string>" +
         label +
         "</string>\n"
         "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>" +
         xml(program) +
         "</string>\n\t\t<string>--reconnect</string>\n\t</array>\n"
         "\t<key>RunAtLoad</key>\n\t<true/>\n"
         "\t<key>KeepAlive</key>\n\t<dict>\n\t\t<key>SuccessfulExit</key>\n\t\t<false/>\n\t</"
         "dict>\n"
         "\t<key>ThrottleInterval</key>\n\t<integer>" +
         std::to_string(throttle) +
         "</integer>\n"
         "\t<key>LimitLoadToSessionType</key>\n\t<string>Aqua</string>\n"
         "\t<key>ProcessType</key>\n\t<string>Interactive</string>\n"
         "</dict>\n</plist>\n";
}

// GoogleTest builds a new fixture for each test, so record counts start from zero. Members are
// destroyed in reverse order: the work folder with the script goes before the simulation folder.
class Launchd : public ::testing::Test {
 protected:
  // Keeps the order in which sim.calls lists the records, so index 0 is the first start or exit.
  // The result is a snapshot; call it again to see later records.
  std::vector<json::Value> launchd(const std::string& event) {
    std::vector<json::Value> out;
    for (auto& v : sim.calls("launchd"))
      if (text(v, "event") == event) out.push_back(std::move(v));
    return out;
  }
  // Waits until n programs have started (and, with exits, n have ended).
  void waitFor(size_t starts, size_t exits) {
    // Both counts are lower bounds, so an extra start would pass here. Tests that need an exact
    // number assert size() afterwards.
    eventually(
        [&] { return launchd("start").size() >= starts && launchd("exit").size() >= exits; });
  }
  // The space and the ampersand in the program's name put the quoting and the XML escaping of the
  // path to use. Scripts derive their side files from $0, which is why tests read names such as
  // "Program & Co.count". A second call in one test overwrites both files.
  std::string install(const std::string& script, int throttle = 1) {
    writeScript(work / "Program & Co", script);
    writeAll(work / "agent.plist", agentPlist((work / "Program & Co").string(), throttle));
    return (work / "agent.plist").string();
  }

  SimDir sim;
  TempDir work;
};

// A failing program is started again no sooner than the throttle interval
// after its previous start; one that succeeds stays stopped but loaded.
TEST_F(Launchd, RestartsAFailureAfterTheThrottleAndLeavesASuccessStopped) {
  // Set in the test's own environment; the script echoes it back, which shows that the program
  // inherits the environment of the launchctl caller.
  ScopedEnv marker("LUMIVAR_LAUNCHD_TEST", "from-the-caller");
  // The count file outlives each run: the first run writes 1 and exits 1, the second writes 2 and
  // exits 0, and the later kickstarted run, with n at 3, exits 0 as well.
  const std::string plist = install(
      "n=$(cat \"$0.count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$0.count\"\n"
      "echo \"$n $XPC_SERVICE_NAME $LUMIVAR_LAUNCHD_TEST $*\" >> \"$0.seen\"\n"
      "date +%s.%N >> \"$0.times\"\n"
      "[ $n -ge 2 ] && exit 0; exit 1\n");
  RunOutput boot = runTool("/bin/launchctl", {"bootstrap", domain(), plist});
  ASSERT_TRUE(boot.ok()) << boot.output << boot.failure().value_or("");
  // Waiting for the exits too means that both runs have finished writing their side files before
  // these are read.
  waitFor(2, 2);
  std::istringstream times(readAll(work.path() / "Program & Co.times"));
  double first = 0, second = 0;
  // Epoch seconds near 1.7e9 still leave a double finer than a microsecond, far below the 0.1 s
  // allowed under the 1 s throttle.
  times >> first >> second;
  // Read by the program after its shell started, so each time lags its start
  // by a few milliseconds, unevenly on a loaded machine.
  EXPECT_GE(second - first, 0.9) << "the restart came before the throttle interval";

  const auto starts = launchd("start"), exits = launchd("exit");
  ASSERT_EQ(starts.size(), 2u);
  ASSERT_EQ(exits.size(), 2u);
  EXPECT_EQ(
      json::marshal(*starts[0].find("argv")),
      json::marshal(json::Value(json::Array{(work / "Program & Co").string(), "--reconnect"})));
  EXPECT_EQ(text(starts[0], "label"), kLabel);
  // The same pid ties an exit record to the start it belongs to.
  EXPECT_EQ(number(exits[0], "pid"), number(starts[0], "pid"));
  EXPECT_EQ(number(exits[0], "status"), 1);
  EXPECT_EQ(number(exits[1], "status"), 0);
  EXPECT_EQ(readAll(work.path() / "Program & Co.seen"),
            "1 com.lumivar.helper from-the-caller --reconnect\n"
            "2 com.lumivar.helper from-the-caller --reconnect\n");

  RunOutput print = runTool("/bin/launchctl", {"print", target()});
  EXPECT_TRUE(print.ok()) << "still loaded after exit 0";
  EXPECT_NE(print.output.find("state = not running"), std::string::npos) << print.output;
  EXPECT_NE(print.output.find("last exit code = 0"), std::string::npos) << print.output;
  // What startAgent does when the job is loaded already: kickstart starts it.
  ASSERT_TRUE(runTool("/bin/launchctl", {"kickstart", "-k", target()}).ok());
  // No wait is needed for the start, since kickstart returns after it is recorded. The program's
  // end is its own doing and has to be awaited.
  ASSERT_EQ(launchd("start").size(), 3u);
  waitFor(3, 3);
  EXPECT_EQ(number(launchd("exit")[2], "status"), 0);

  EXPECT_TRUE(runTool("/bin/launchctl", {"bootout", target()}).ok());
  // The supervisor's pid file, named after the label, is already gone when bootout returns; print
  // then reports the job as not loaded.
  EXPECT_FALSE(std::filesystem::exists(sim.path() / "launchd" / (kLabel + ".pid")));
  EXPECT_EQ(runTool("/bin/launchctl", {"print", target()}).status.code, 113);
  EXPECT_EQ(launchd("start").size(), 3u) << "no start after exit 0";
}

TEST_F(Launchd, LoadedJobRefusesASecondBootstrapAndAnswersKickstartPrintAndBootout) {
  // exec replaces the shell, so the recorded pid is that of sleep itself and a SIGTERM to it ends
  // the job at once.
  const std::string plist = install("exec sleep 600\n");
  ASSERT_TRUE(runTool("/bin/launchctl", {"bootstrap", domain(), plist}).ok());
  waitFor(1, 0);
  const pid_t first = static_cast<pid_t>(number(launchd("start")[0], "pid"));
  EXPECT_TRUE(processLives(first));

  // The refused bootstrap must also start nothing: the count of exactly two starts after the
  // kickstart below would otherwise be three.
  RunOutput again = runTool("/bin/launchctl", {"bootstrap", domain(), plist});
  EXPECT_EQ(again.status.code, 5);
  EXPECT_EQ(again.output, "Bootstrap failed: 5: Input/output error\n");

  RunOutput print = runTool("/bin/launchctl", {"print", target()});
  EXPECT_TRUE(print.ok());
  EXPECT_NE(print.output.find("pid = " + std::to_string(first)), std::string::npos) << print.output;

  ASSERT_TRUE(runTool("/bin/launchctl", {"kickstart", "-k", target()}).ok());
  // kickstart -k has ended the first program and started the second when it returns.
  ASSERT_EQ(launchd("start").size(), 2u);
  // A program ended by a signal is recorded with the negated signal number, here -15, while a
  // normal exit keeps its code of zero or more.
  EXPECT_EQ(number(launchd("exit")[0], "status"), -SIGTERM);
  EXPECT_FALSE(processLives(first));
  const pid_t second = static_cast<pid_t>(number(launchd("start")[1], "pid"));
  EXPECT_TRUE(processLives(second));
  EXPECT_TRUE(runTool("/bin/launchctl", {"kickstart", target()}).ok());
  EXPECT_EQ(launchd("start").size(), 2u) << "kickstart without -k leaves a running job alone";

  // Death by SIGTERM is no successful exit, so KeepAlive alone would call for a restart. The
  // unchanged start count shows that bootout takes precedence.
  ASSERT_TRUE(runTool("/bin/launchctl", {"bootout", target()}).ok());
  ASSERT_EQ(launchd("exit").size(), 2u);
  EXPECT_EQ(number(launchd("exit")[1], "status"), -SIGTERM);
  EXPECT_FALSE(processLives(second));
  EXPECT_EQ(launchd("start").size(), 2u) << "a booted-out job is not restarted";

  // The commands answer an unloaded job differently: bootout with 3, kickstart and print with 113.
  RunOutput gone = runTool("/bin/launchctl", {"bootout", target()});
  EXPECT_EQ(gone.status.code, 3);
  EXPECT_EQ(gone.output, "Boot-out failed: 3: No such process\n");
  EXPECT_EQ(runTool("/bin/launchctl", {"kickstart", "-k", target()}).status.code, 113);
  EXPECT_EQ(runTool("/bin/launchctl", {"print", target()}).status.code, 113);
  // Loaded again after a bootout.
  ASSERT_TRUE(runTool("/bin/launchctl", {"bootstrap", domain(), plist}).ok());
  EXPECT_TRUE(runTool("/bin/launchctl", {"bootout", target()}).ok());
}

// SIGKILL 5 s after SIGTERM, and nothing of the program's session survives.
TEST_F(Launchd, BootoutKillsAProgramThatIgnoresSigterm) {
  // An ignored signal stays ignored in child processes and across exec, so the background sleep
  // resists SIGTERM just as the shell does.
  const std::string plist =
      install("trap '' TERM\nsleep 600 &\necho $! > \"$0.child\"\nwhile :; do sleep 0.05; done\n");
  ASSERT_TRUE(runTool("/bin/launchctl", {"bootstrap", domain(), plist}).ok());
  waitFor(1, 0);
  const pid_t program = static_cast<pid_t>(number(launchd("start")[0], "pid"));
  // The start record does not show that the script has reached its echo, and the file exists empty
  // for a moment before the pid is written.
  eventually([&] { return !readAll(work.path() / "Program & Co.child").empty(); });
  const pid_t child = static_cast<pid_t>(std::stol(readAll(work.path() / "Program & Co.child")));

  // Taken before the call, so the time launchctl itself needs can only lengthen the measured span,
  // and the lower bound holds on a slow machine.
  const auto t = std::chrono::steady_clock::now();
  ASSERT_TRUE(runTool("/bin/launchctl", {"bootout", target()}).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - t, seconds(5));
  ASSERT_EQ(launchd("exit").size(), 1u);
  EXPECT_EQ(number(launchd("exit")[0], "status"), -SIGKILL);
  EXPECT_FALSE(processLives(program));
  // The exit record covers the program, not its background child, whose end may come a little
  // later and is therefore polled.
  eventually([&] { return !processLives(child); });
}

TEST_F(Launchd, MalformedAgentFilesAndWrongTargetsAreRefused) {
  writeScript(work / "prog", "exit 0\n");
  const std::string good = agentPlist((work / "prog").string(), 1);
  // Changes the first occurrence. If the text is not found, replace throws std::out_of_range, so a
  // search string that no longer matches agentPlist fails the test instead of passing an unchanged
  // file.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Apart from the first, each body is the good file with one change, so a refusal points to the
  // fault named. The "integer text" case relies on the throttle of 1 passed above.
  const std::vector<std::pair<const char*, std::string>> files = {
      {"not XML", "Label=x\n"},
      {"unclosed element", replaced("</dict>\n</plist>", "</plist>")},
      {"text in a dict", replaced("\t<key>RunAtLoad</key>", "stray\t<key>RunAtLoad</key>")},
      {"no Label", replaced("\t<key>Label</key>\n\t<string>" + kLabel + "</string>\n", "")},
      {"number argument", replaced("<string>--reconnect</string>", "<integer>1</integer>")},
      {"unknown key", replaced("<key>RunAtLoad</key>", "<key>RunAtload</key>")},
      {"key twice", replaced("<key>ThrottleInterval</key>", "<key>RunAtLoad</key>")},
      {"unknown KeepAlive condition", replaced("SuccessfulExit", "Crashed")},
      {"integer text", replaced("<integer>1</integer>", "<integer>1s</integer>")},
      {"bad entity", replaced("<string>Aqua</string>", "<string>A&qua</string>")},
      {"no plist version", replaced("<plist version=\"1.0\">", "<plist>")},
  };
  for (const auto& [name, body] : files) {
    writeAll(work / "bad.plist", body);
    RunOutput r = runTool("/bin/launchctl", {"bootstrap", domain(), (work / "bad.plist").string()});
    EXPECT_EQ(r.status.code, 5) << name << ": " << r.output;
    EXPECT_NE(r.output.find("Bootstrap failed: 5: Input/output error"), std::string::npos) << name;
  }
  RunOutput missing =
      runTool("/bin/launchctl", {"bootstrap", domain(), (work / "none.plist").string()});
  EXPECT_EQ(missing.status.code, 5) << missing.output;

  // This file is valid, so the refusals below come from the target or the subcommand: another
  // user's gui domain gives 1, a user domain or the load subcommand gives 64.
  writeAll(work / "good.plist", good);
  const std::string other = "gui/" + std::to_string(::getuid() + 1);
  EXPECT_EQ(
      runTool("/bin/launchctl", {"bootstrap", other, (work / "good.plist").string()}).status.code,
      1);
  EXPECT_EQ(runTool("/bin/launchctl", {"bootout", other + "/" + kLabel}).status.code, 1);
  EXPECT_EQ(runTool("/bin/launchctl", {"bootout", "user/0/" + kLabel}).status.code, 64);
  EXPECT_EQ(runTool("/bin/launchctl", {"load", (work / "good.plist").string()}).status.code, 64);
  EXPECT_TRUE(launchd("start").empty());
}

// A test that forgets to boot out still ends everything: the supervisor
// leaves when its pid file goes, SimDir boots out what is left.
TEST_F(Launchd, SupervisorEndsTheJobWhenItsPidFileGoes) {
  const std::string plist = install("exec sleep 600\n");
  ASSERT_TRUE(runTool("/bin/launchctl", {"bootstrap", domain(), plist}).ok());
  waitFor(1, 0);
  const auto pidFile = sim.path() / "launchd" / (kLabel + ".pid");
  // The file holds the supervisor's pid, which differs from the program's pid in the start record.
  const pid_t supervisor = static_cast<pid_t>(std::stol(readAll(pidFile)));
  EXPECT_TRUE(processLives(supervisor));
  // Removing the file is itself the stop request. No launchctl call blocks until the job has
  // ended, so the exit record is awaited.
  std::filesystem::remove(pidFile);
  waitFor(1, 1);
  EXPECT_EQ(number(launchd("exit")[0], "status"), -SIGTERM);
  eventually([&] { return !processLives(supervisor); });
  EXPECT_EQ(runTool("/bin/launchctl", {"print", target()}).status.code, 113);

  // Ended through the pid file by SimDir, as at the end of every test.
  ASSERT_TRUE(runTool("/bin/launchctl", {"bootstrap", domain(), plist}).ok());
  // Records add up over the test: the first job left one start and one exit, so two starts and one
  // exit mean that the second job is running.
  waitFor(2, 1);
  const pid_t program = static_cast<pid_t>(number(launchd("start")[1], "pid"));
  sim.endLaunchAgents();
  EXPECT_FALSE(processLives(program));
  EXPECT_EQ(launchd("exit").size(), 2u);
}

TEST_F(Launchd, ToolOverridesReplaceOneCall) {
  const std::string plist = install("exec sleep 600\n");
  // The answer is keyed by the agent file's path, so it catches the bootstrap that names it but
  // not the print below, which reaches the simulation and finds nothing loaded.
  sim.configure(R"({"tools": {"launchctl": {"answers": {")" + plist +
                R"(": {"exit": 5, "stderr": "Bootstrap failed: 5: Input/output error\n"}}}}})");
  RunOutput r = runTool("/bin/launchctl", {"bootstrap", domain(), plist});
  EXPECT_EQ(r.status.code, 5);
  EXPECT_TRUE(launchd("start").empty()) << "an override replaces the call";
  EXPECT_EQ(runTool("/bin/launchctl", {"print", target()}).status.code, 113);
  // With times at 1 the override serves the first bootstrap, which reports success without
  // starting anything. The second one really loads the job.
  sim.configure(R"({"tools": {"launchctl": {"exit": 0, "times": 1}}})");
  EXPECT_TRUE(runTool("/bin/launchctl", {"bootstrap", domain(), plist}).ok());
  EXPECT_TRUE(launchd("start").empty());
  EXPECT_TRUE(runTool("/bin/launchctl", {"bootstrap", domain(), plist}).ok());
  waitFor(1, 0);
  // Overridden calls are recorded too: a bootstrap and a print under the first configuration, then
  // two bootstraps under the second.
  EXPECT_EQ(sim.execs("launchctl").size(), 4u);
}

}  // namespace
}  // namespace lumivar

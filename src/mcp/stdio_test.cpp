// The stdio transport against real processes: a scripted server that behaves
// or misbehaves on request (tests/mcp/scripted_server.js), through the
// manager as jobs use it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "mcp/answers.h"
#include "mcp/manager.h"
#include "mcp/mcp_test_util.h"
#include "mcp/stdio_transport.h"
#include "testing/heap_peak.h"
#include "testing/json_members.h"
#include "testing/lock_util.h"
#include "testing/shell_util.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;
using testutil::member;

const std::string kScript = LUMIVAR_SOURCE_DIR "/tests/mcp/scripted_server.js";

// What the test process's heap may grow by while a server prints a 100 MB
// line: a line is never held beyond 32 MiB. Counted by the heap of this test
// binary (http_transport_limits_test.cpp carries it), the same on every
// system and under every sanitizer.
constexpr size_t kGrowthBound = size_t{100} << 20;

// Signal 0 delivers nothing and only checks that the process exists. Just ESRCH counts as gone; a
// refusal for lack of permission means it still exists.
bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

pid_t pidFrom(const std::string& file) {
  std::string text = testutil::readAll(file);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// Starts each test with the server in mode good. use() swaps the definition, even under a manager
// already made, because discover() hands out a lookup and not a copy of the list.
class StdioTest : public ::testing::Test {
 protected:
  StdioTest() {
    // gtest allows no ASSERT in a constructor, so this reports the missing program without
    // stopping the test.
    EXPECT_TRUE(testutil::executable("/usr/bin/node"))
        << "node is missing; scripts/setup installs it";
    settings->SetProjectFolder(fx.project());
    use("good");
  }

  void use(const std::string& mode, std::map<std::string, std::string> env = {}) {
    // The script writes what it receives to this file, where tests look for messages. emplace
    // leaves a value the caller already set.
    env.emplace("MCP_RECORD", record);
    servers.set({mcptest::stdioServer("s", "node", {kScript, mode}, std::move(env))});
  }
  std::unique_ptr<MCPManager> make(MCPManager::Options o = {}) {
    return std::make_unique<MCPManager>(settings, loginEnv, servers.discover(), o);
  }
  // The id is the job's own. The transport numbers its requests itself, and the answer comes back
  // under this one, as kEchoed shows with 5.
  static std::string call(const std::string& tool, const std::string& args = "{}", int id = 5) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + args +
           "}}";
  }
  std::string echoed(MCPManager& m) {
    Result r = mcptest::run(m, "s", call("echo", R"({"text":"hi"})"), watchdog.ctx());
    // Without a response the whole result is returned, so a failed comparison prints the error.
    return r.find("response") ? member(r, "response") : json::marshal(r);
  }

  testutil::ShellFixture fx{"/bin/bash"};
  const std::string record = fx.root() + "/record.jsonl";
  std::shared_ptr<Settings> settings = std::make_shared<Settings>();
  std::shared_ptr<LoginEnvironment> loginEnv = std::make_shared<LoginEnvironment>();
  mcptest::ServerList servers;
  testutil::Watchdog watchdog{testutil::kHangLimit};
};

constexpr const char* kEchoed =
    R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"hi"}]}})";

TEST_F(StdioTest, HostileServersFailClearlyAndThePoolRecovers) {
  const std::string pidFile = fx.root() + "/orphan.pid";
  struct Case {
    const char* mode;
    std::string tool;
    std::string args;
    std::string error;  // empty: the call succeeds
    std::string stderrEnd;
  } cases[] = {
      {"noisy", "echo", R"({"text":"hi"})", "", ""},
      {"nonjson", "echo", R"({"text":"hi"})", "", ""},
      {"huge", "huge", "{}", "MCP 服务器进程已结束（输出的一行超过 32 MiB，已被停止）", ""},
      {"wrongid", "echo", "{}", "MCP 服务器 10 分钟没有回复", ""},
      {"quotedid", "echo", "{}", "MCP 服务器启动后没有回复 initialize", ""},
      {"silent", "echo", "{}", "MCP 服务器启动后没有回复 initialize", ""},
      {"good", "exit", "{}", "MCP 服务器进程已结束（退出状态：exit status 3）", "giving up now\n"},
      {"good", "flood", "{}", "MCP 服务器进程已结束（已退出）", "the end of the flood\n"},
      {"good", "orphan", R"({"pidFile":")" + pidFile + R"("})", "MCP 服务器进程已结束（已退出）",
       ""},
  };
  // Short limits only where the case waits for one to pass; everywhere else
  // limits no loaded machine reaches (a 100 MB line under ThreadSanitizer
  // takes seconds), so that no case depends on the machine's speed.
  auto quick =
      make({.RequestTimeout = std::chrono::seconds(3), .InitTimeout = std::chrono::seconds(1)});
  auto patient =
      make({.RequestTimeout = std::chrono::minutes(5), .InitTimeout = std::chrono::minutes(5)});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.tool);
    const bool waitsForALimit = c.error.find("没有回复") != std::string::npos;
    MCPManager* m = waitsForALimit ? quick.get() : patient.get();
    use(c.mode);
    ASSERT_GT(testutil::counted_heap::held.load(), 0u) << "this binary's heap is not counted";
    Result r;
    const size_t grew = testutil::peakDuring(
        [&] { r = mcptest::run(*m, "s", call(c.tool, c.args), watchdog.ctx()); });
    if (c.error.empty()) {
      EXPECT_EQ(member(r, "response"), kEchoed);
    } else {
      EXPECT_EQ(member(r, "code"), R"("mcp_unavailable")");
      EXPECT_EQ(mcptest::text(r, "error"), "MCP 服务器不可用：" + c.error);
      const std::string err = mcptest::text(r, "stderr");
      EXPECT_TRUE(err.ends_with(c.stderrEnd)) << err.substr(0, 200);
      EXPECT_LE(err.size(), kStderrTail);
      if (std::string(c.tool) == "flood") {
        EXPECT_EQ(err.size(), kStderrTail);
      }
    }
    // The 100 MB line is never held whole.
    EXPECT_LT(grew, kGrowthBound);
    // A changed definition starts a new, healthy server.
    use("good");
    EXPECT_EQ(echoed(*m), kEchoed);
  }
  const pid_t orphan = pidFrom(pidFile);
  ASSERT_GT(orphan, 0);
  testutil::eventually([&] { return processGone(orphan); });
}

TEST_F(StdioTest, ServerRequestsAreAnsweredWhileACallWaits) {
  // The space, é and % each need escaping in the URL: %20, the two UTF-8 bytes %C3%A9, and %25.
  // The name member keeps them as they are.
  const std::string project = fx.root() + "/My Project é%";
  fs::create_directories(project);
  struct Case {
    std::string folder;
    std::string roots;
  } cases[] = {
      {project, R"({"roots":[{"name":"My Project é%","uri":"file://)" + fx.root() +
                    R"(/My%20Project%20%C3%A9%25"}]})"},
      {"", R"({"roots":[]})"},
  };
  for (const Case& c : cases) {
    settings->SetProjectFolder(c.folder);
    auto m = make();
    Result r = mcptest::run(*m, "s", call("ask"), watchdog.ctx());
    auto answer = json::tryParse(member(*r.find("response"), "result"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(member(*answer, "roots/list"), c.roots);
    EXPECT_EQ(member(*answer, "ping"), "{}");
    // -32601 is JSON-RPC's code for a method not found.
    EXPECT_EQ(member(*answer, "sampling/createMessage"),
              R"({"code":-32601,"message":"Lumivar does not support sampling/createMessage"})");
  }
}

TEST_F(StdioTest, CancelledCallTellsTheServerAndTheConnectionGoesOn) {
  auto m = make();
  EXPECT_EQ(echoed(*m), kEchoed);
  ContextPtr job = withCancel(watchdog.ctx());
  // Waits until the server has recorded the call. A cancel that cut the request's write short
  // would end in writeFailed, which throws without sending the notice.
  std::thread canceller([&] {
    testutil::eventually(
        [&] { return testutil::readAll(record).find(R"("name":"hang")") != std::string::npos; });
    job->cancel();
  });
  EXPECT_THROW(mcptest::run(*m, "s", call("hang", "{}", 9), job), Cancelled);
  canceller.join();
  EXPECT_EQ(echoed(*m), kEchoed);
  // The helper's own id of the hanging call: the handshake took 1, echo 2.
  EXPECT_NE(
      testutil::readAll(record).find(
          R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3,"reason":"cancelled"}})"),
      std::string::npos)
      << testutil::readAll(record);
}

TEST_F(StdioTest, CloseStopsAStubbornServerAndItsChildren) {
  const std::string pidFile = fx.root() + "/child.pid";
  auto env = loginEnv->get(watchdog.ctx());
  auto server =
      mcptest::stdioServer("s", "node", {kScript, "stubborn"}, {{"MCP_PIDFILE", pidFile}});
  auto t = startStdio(server, *env, envMap(*env), fx.project(),
                      [](std::string_view m) { return answerServerFor("", m); });
  ASSERT_TRUE(t.ok()) << t.error();
  testutil::eventually([&] { return pidFrom(pidFile) > 0; });
  EXPECT_TRUE((*t)->Alive());
  const auto start = Clock::now();
  (*t)->Close();
  // It ignored the end of its input and TERM: only KILL, 800 ms in, ended it.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(800));
  // Close joins the reader thread, which sets the end state, so no polling is needed here. The
  // child is only signalled, so its end is polled for.
  EXPECT_FALSE((*t)->Alive());
  testutil::eventually([&] { return processGone(pidFrom(pidFile)); });
  (*t)->Close();  // again: nothing more happens
  // A call on an ended transport fails at the Alive check, before anything is written, and reports
  // the stored exit.
  auto r = (*t)->Call(watchdog.ctx(), "ping", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "MCP 服务器进程已结束（退出状态：signal: killed）");
}

// A child the server moved into a session of its own ends with the server
// too: it keeps the marker the server was started with.
TEST_F(StdioTest, CloseStopsWhatTheServerMovedIntoASessionOfItsOwn) {
  LUMIVAR_REQUIRE_PEER("/usr/bin/setsid");
  const std::string pidFile = fx.root() + "/detached.pid";
  auto env = loginEnv->get(watchdog.ctx());
  auto server = mcptest::stdioServer(
      "s", "/bin/sh",
      {"-c", "setsid sh -c 'echo $$ > \"$0\"; exec sleep 300' '" + pidFile +
                 "' < /dev/null > /dev/null 2>&1 & exec node '" + kScript + "' good"});
  auto t = startStdio(server, *env, envMap(*env), fx.project(),
                      [](std::string_view m) { return answerServerFor("", m); });
  ASSERT_TRUE(t.ok()) << t.error();
  testutil::eventually([&] { return pidFrom(pidFile) > 0; });
  const pid_t detached = pidFrom(pidFile);
  EXPECT_EQ(::getsid(detached), detached);  // it leads a session of its own
  (*t)->Close();
  EXPECT_TRUE(testutil::eventually([&] {
    for (const testutil::ListedProcess& p : testutil::listProcesses()) {
      if (p.pid == detached) return p.zombie;  // an orphan's zombie waits for init
    }
    return true;
  }));
}

TEST_F(StdioTest, EnvironmentCommandAndFolderComeFromTheLoginShell) {
  // Folders only the login shell's PATH (or a definition's own PATH) has.
  const std::string loginBin = fx.home() + "/login-bin", ownBin = fx.home() + "/own-bin";
  fs::create_directories(loginBin);
  fs::create_directories(ownBin);
  fs::create_symlink("/usr/bin/node", loginBin + "/mcp-node");
  fs::create_symlink("/usr/bin/node", ownBin + "/mcp-node-own");
  fx.startup(".bash_profile", "export PATH=\"$HOME/login-bin:$PATH\"\n");
  struct Case {
    std::string command;
    std::map<std::string, std::string> env;
    std::string expected;  // of the env tool's answer
  } cases[] = {
      {"mcp-node",
       {{"MCP_DATA", "${HOME}/data"},
        {"MCP_FALLBACK", "${MISSING:-fallback}"},
        {"MCP_EMPTY", "${MISSING}"}},
       "\"MCP_DATA\":\"" + fx.home() + "/data\",\"MCP_FALLBACK\":\"fallback\",\"MCP_EMPTY\":\"\""},
      {"mcp-node-own",
       {{"PATH", ownBin}},
       "\"PATH\":\"" + ownBin + "\",\"MCP_DATA\":null,\"MCP_FALLBACK\":null,\"MCP_EMPTY\":null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto env = c.env;
    env.emplace("MCP_RECORD", record);
    servers.set({mcptest::stdioServer("s", c.command, {kScript, "good"}, env)});
    auto m = make();
    Result r = mcptest::run(*m, "s", call("env"), watchdog.ctx());
    const std::string response = member(r, "response");
    EXPECT_NE(response.find(c.expected), std::string::npos) << response;
    EXPECT_NE(response.find("\"cwd\":\"" + fx.project() + "\""), std::string::npos) << response;
  }
}

// An answer line that cannot be read as it stands: a bad byte is repaired,
// and an answer nested too deep, or broken after its id, fails its request at once
// (the handshake's too) instead of leaving it to its time limit. The server
// stays usable. A broken reader runs into the watchdog, far below the 10 and
// 3 minutes of the default limits used here.
TEST_F(StdioTest, UnreadableAnswersFailAtOnceAndBadBytesAreRepaired) {
  struct Case {
    const char* mode;
    const char* tool;
    std::string response;  // empty: the call fails with error
    std::string error;
  } cases[] = {
      {"good", "badbyte",
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"h)"
       "\xEF\xBF\xBD"
       R"(i"}]}})",
       ""},
      {"good", "deep", "", "MCP 服务器的回复嵌套超过 10000 层"},
      {"good", "broken", "", "MCP 服务器的回复不是 JSON"},
      {"deepinit", "echo", "", "MCP 服务器的回复嵌套超过 10000 层"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.tool);
    use(c.mode);
    auto m = make();
    Result r = mcptest::run(*m, "s", call(c.tool), watchdog.ctx());
    if (c.error.empty()) {
      EXPECT_EQ(member(r, "response"), c.response);
    } else {
      EXPECT_EQ(member(r, "code"), R"("mcp_unavailable")") << json::marshal(r);
      EXPECT_EQ(mcptest::text(r, "error"), "MCP 服务器不可用：" + c.error);
    }
    if (std::string(c.mode) == "good") {
      EXPECT_EQ(echoed(*m), kEchoed);
    }
  }
}

// A 12 MB answer of three million values costs about its size while it is
// read, twice in a row, and nothing of it stays once the job has its result.
TEST_F(StdioTest, LargeAnswersCostAboutTheirSize) {
  constexpr int kValues = 3'000'000;
  constexpr size_t kLine = size_t{4} * kValues;  // "[0]," each
  auto m = make();
  EXPECT_EQ(echoed(*m), kEchoed);  // started and handshaken
  const size_t before = testutil::counted_heap::held.load();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    size_t size = 0;
    const size_t grew = testutil::peakDuring([&] {
      Result r = mcptest::run(*m, "s", call("many", R"({"count":)" + std::to_string(kValues) + "}"),
                              watchdog.ctx());
      const std::string response = member(r, "response");
      size = response.size();
      EXPECT_TRUE(response.starts_with(R"({"jsonrpc":"2.0","id":5,"result":{"v":[[0],[0],)"))
          << response.substr(0, 200);
    });
    EXPECT_GT(size, kLine);
    // The line as it grows, the result taken from it, the job's result and
    // the test's own copy of its text: a few times the line, not 50.
    EXPECT_LT(grew, 6 * kLine) << (grew >> 20) << " MiB";
    EXPECT_LT(testutil::counted_heap::held.load(), before + (size_t{1} << 20));
  }
}

TEST(ResolveCommand, SearchesTheLastPathThenTheHelpersOwn) {
  testutil::TempDir tmp;
  const std::string a = tmp.path().string() + "/a", b = tmp.path().string() + "/b";
  fs::create_directories(a + "/tool");  // a folder of that name does not count
  fs::create_directories(b);
  testutil::writeAll(a + "/plain", "");  // not executable
  testutil::writeAll(b + "/plain", "");
  testutil::writeAll(b + "/tool", "");
  fs::permissions(b + "/tool", fs::perms::owner_exec, fs::perm_options::add);
  // The last PATH entry counts: with /nowhere, tool would not be found. tool is a folder in a, so
  // the search goes on to b; plain is executable in neither, which gives an empty result.
  const std::vector<std::string> env{"PATH=/nowhere", "PATH=" + a + ":" + b};
  struct Case {
    std::string command;
    std::string found;
  } cases[] = {
      {"tool", b + "/tool"},  {"plain", ""},
      {"sh", "/usr/bin/sh"},  // from the helper's own PATH
      {"./rel/x", "./rel/x"}, {"/abs/x", "/abs/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::string found = resolveCommand(c.command, env);
    // Where sh lies depends on the machine, so only the end of the path is compared.
    if (c.command == "sh") {
      EXPECT_TRUE(found.ends_with("/sh")) << found;
    } else {
      EXPECT_EQ(found, c.found);
    }
  }
}

}  // namespace
}  // namespace lumivar

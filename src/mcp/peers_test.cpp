// The official MCP servers from npm (tools/mcp-peers, installed by
// scripts/setup) over stdio, through the manager as jobs use it.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "mcp/answers.h"
#include "mcp/manager.h"
#include "mcp/mcp_test_util.h"
#include "mcp/stdio_transport.h"
#include "testing/json_members.h"
#include "testing/lock_util.h"
#include "testing/shell_util.h"

namespace lumivar {
namespace {

using testutil::member;

// The macro comes from the build. kPeers must stay first: the two paths below are built from it,
// and globals of one file are initialized in the order they are written.
const std::string kPeers = LUMIVAR_MCP_PEERS;
const std::string kEverything = kPeers + "/@modelcontextprotocol/server-everything/dist/index.js";
const std::string kFilesystem = kPeers + "/@modelcontextprotocol/server-filesystem/dist/index.js";

// Gives each test its own manager, settings and server list, so hints learned from a listing in
// one test cannot change the plans of another.
class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the servers every call below would fail: stop here instead.
    for (const std::string& p : {kEverything, kFilesystem}) {
      ASSERT_TRUE(std::filesystem::exists(p)) << p << " is missing: scripts/setup installs it";
    }
    settings->SetProjectFolder(fx.project());
    // The filesystem server takes the folders it may touch as arguments, so the project folder is
    // passed here as well as in the settings.
    servers.set({mcptest::stdioServer("everything", "node", {kEverything, "stdio"}),
                 mcptest::stdioServer("files", "node", {kFilesystem, fx.project()})});
  }

  // The "result" of a relayed request's response, decoded.
  json::Value result(const std::string& server, const std::string& message,
                     const ContextPtr& ctx = nullptr) {
    Result r = mcptest::run(*m, server, message, ctx ? ctx : watchdog.ctx());
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. After a
    // failure the caller gets an empty Value.
    EXPECT_EQ(member(r, "ok"), "true") << json::marshal(r);
    const json::Value* response = r.find("response");
    const json::Value* raw = response ? response->find("result") : nullptr;
    // Writing the result out and parsing it again gives a tree that find can walk, even where the
    // response holds it as raw text.
    auto v = raw ? json::tryParse(json::marshal(*raw)) : std::nullopt;
    return v ? *v : json::Value();
  }
  // Both parts are pasted in unescaped: tool must need no JSON escapes and args must itself be the
  // text of a JSON object.
  static std::string call(const std::string& tool, const std::string& args) {
    return R"({"jsonrpc":"2.0","id":"c1","method":"tools/call","params":{"name":")" + tool +
           R"(","arguments":)" + args + "}}";
  }
  // The text of a tool result's first content item.
  static std::string firstText(const json::Value& result) {
    const json::Value* content = result.find("content");
    if (!content || !content->asArray() || content->asArray()->empty()) return "<no content>";
    return mcptest::text(content->asArray()->front(), "text");
  }
  // Only plans the call and never runs it, so asking about write_file writes nothing.
  ToolClass planClass(const std::string& server, const std::string& tool) {
    return m->Plan(mcptest::mcpJob(server, call(tool, "{}"))).Class;
  }

  testutil::ShellFixture fx{"/bin/bash"};
  std::shared_ptr<Settings> settings = std::make_shared<Settings>();
  mcptest::ServerList servers;
  // Built after settings and servers because its initializer uses both, and destroyed before them,
  // so the discovery function never outlives the list it points to.
  std::unique_ptr<MCPManager> m = std::make_unique<MCPManager>(
      settings, std::make_shared<LoginEnvironment>(), servers.discover());
  testutil::Watchdog watchdog{testutil::kHangLimit};
};

TEST_F(PeersTest, EverythingServerOverStdio) {
  json::Value init = result(
      "everything",
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"clientInfo":{"name":"korvel","version":"1"}}})");
  // member gives the value as JSON text, hence the quotes inside the expected strings.
  EXPECT_EQ(member(*init.find("serverInfo"), "name"), R"("mcp-servers/everything")");
  EXPECT_EQ(member(init, "protocolVersion"), R"("2025-06-18")");

  json::Value tools = result("everything", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  std::vector<std::string> names;
  for (const json::Value& t : *tools.find("tools")->asArray())
    names.push_back(mcptest::text(t, "name"));
  for (const char* expected :
       {"echo", "get-sum", "trigger-long-running-operation", "get-roots-list"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }

  struct Case {
    std::string tool;
    std::string args;
    std::string text;  // the first content text starts with it
  } cases[] = {
      {"echo", R"({"message":"hello 你好"})", "Echo: hello 你好"},
      {"get-sum", R"({"a":2,"b":40})", "The sum of 2 and 40 is 42."},
      {"trigger-long-running-operation", R"({"duration":0.3,"steps":3})",
       "Long running operation completed. Duration: 0.3 seconds, Steps: 3."},
      // The server asks the helper "roots/list" while the call waits.
      {"get-roots-list", "{}", "Current MCP Roots (1 total)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    std::string message = call(c.tool, c.args);
    // Progress notifications come for a call with a progress token (in its
    // params); the relay leaves them out and waits for the answer.
    message.insert(message.rfind('}', message.size() - 2), R"(,"_meta":{"progressToken":"p1"})");
    // The counter is a running total, so it is read before the call and only the difference is
    // compared: 3 steps must add exactly 3.
    const uint64_t progress = stdioProgressSeen();
    const std::string text = firstText(result("everything", message));
    EXPECT_TRUE(text.starts_with(c.text)) << text;
    if (c.tool == "trigger-long-running-operation") {
      EXPECT_EQ(stdioProgressSeen() - progress, 3u);
    }
    if (c.tool == "get-roots-list") {
      // The project folder can appear in the server's text only if its roots/list request was
      // answered from the settings made in SetUp.
      EXPECT_NE(text.find(fileURL(fx.project())), std::string::npos) << text;
    }
  }

  json::Value resources =
      result("everything", R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})");
  // Asserted, because the next line dereferences both pointers.
  ASSERT_TRUE(resources.find("resources") && resources.find("resources")->asArray());
  EXPECT_FALSE(resources.find("resources")->asArray()->empty());
  json::Value prompts = result("everything", R"({"jsonrpc":"2.0","id":3,"method":"prompts/list"})");
  ASSERT_TRUE(prompts.find("prompts") && prompts.find("prompts")->asArray());
  EXPECT_FALSE(prompts.find("prompts")->asArray()->empty());
  EXPECT_EQ(json::marshal(result("everything", R"({"jsonrpc":"2.0","id":4,"method":"ping"})")),
            "{}");
}

TEST_F(PeersTest, CallCancelledMidwayLeavesTheConnectionUsable) {
  // A first call brings the connection up, so the cancellation below meets a running tool call and
  // not a server still starting.
  EXPECT_EQ(firstText(result("everything", call("echo", R"({"message":"before"})"))),
            "Echo: before");
  // An hour of work, cancelled once the server has reported progress on it:
  // only the cancellation can end the call before the guard does.
  ContextPtr job = withCancel(background());
  // 3600 seconds in 3600 steps is one step a second, so the first progress comes soon although the
  // call would last an hour.
  const std::string message =
      R"({"jsonrpc":"2.0","id":"c1","method":"tools/call","params":{"name":)"
      R"("trigger-long-running-operation","arguments":{"duration":3600,"steps":3600},)"
      R"("_meta":{"progressToken":"p1"}}})";
  // Read before the thread starts and the call is sent; read later, it could already include the
  // first notification.
  const uint64_t progress = stdioProgressSeen();
  std::thread canceller([&] {
    testutil::eventually([&] { return stdioProgressSeen() > progress; });
    job->cancel();
  });
  {
    testutil::HangGuard guard("cancelled call still running");
    // Calls run directly, because result() expects an "ok" answer while a cancelled call throws.
    EXPECT_THROW(mcptest::run(*m, "everything", message, job), Cancelled);
  }
  canceller.join();
  EXPECT_EQ(firstText(result("everything", call("echo", R"({"message":"after"})"))), "Echo: after");
}

TEST_F(PeersTest, FilesystemHintsChangeThePlans) {
  testutil::writeAll(fx.project() + "/notes.txt", "first line\n");
  // The listing changes only tools the server marks as read-only. write_file is listed without
  // that mark and not_listed is absent, so both stay actions.
  struct Case {
    const char* tool;
    ToolClass before, after;
  } cases[] = {
      {"read_text_file", ClassAction, ClassRead},
      {"list_directory", ClassAction, ClassRead},
      {"write_file", ClassAction, ClassAction},
      {"not_listed", ClassAction, ClassAction},
  };
  for (const Case& c : cases) EXPECT_EQ(planClass("files", c.tool), c.before) << c.tool;
  // The answer is not used: relaying a tools/list makes the manager save the hints on the way.
  result("files", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  for (const Case& c : cases) EXPECT_EQ(planClass("files", c.tool), c.after) << c.tool;
  // The hints are the server's own: the other server's plans are unchanged.
  EXPECT_EQ(planClass("everything", "read_text_file"), ClassAction);

  const std::string path = fx.project() + "/notes.txt";
  EXPECT_EQ(firstText(result("files", call("read_text_file", R"({"path":")" + path + R"("})"))),
            "first line\n");
}

}  // namespace
}  // namespace lumivar

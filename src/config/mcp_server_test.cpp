#include "config/mcp_server.h"

#include <gtest/gtest.h>

namespace lumivar {
namespace {

std::optional<MCPServer> parse(const char* json, const std::string& root = "") {
  return parseServer("docs", *json::tryParse(json), root.empty() ? "project" : "plugin:x", root);
}

TEST(ParseServerTest, TypeRules) {
  struct Case {
    const char* definition;
    const char* type;  // nullptr: refused
  };
  const Case cases[] = {
      {R"({"command": "srv"})", "stdio"},
      {R"({"url": "https://h/mcp"})", "http"},
      {R"({"command": "srv", "url": "https://h/mcp"})", "stdio"},
      {R"({"type": "SSE", "url": "https://h/sse"})", "sse"},
      {R"({"type": "streamable-http", "url": "https://h"})", "http"},
      {R"({"type": "StreamableHTTP", "url": "https://h"})", "http"},
      {R"({"type": "Stdio", "command": "srv"})", "stdio"},
      {R"({"type": "stdio", "url": "https://h"})", nullptr},
      {R"({"type": "http", "command": "srv"})", nullptr},
      {R"({"type": "websocket", "url": "wss://h"})", nullptr},
      {R"({"type": 3, "command": "srv"})", "stdio"},
      {R"({"command": ["srv"]})", nullptr},
      {R"({})", nullptr},
      {R"("srv")", nullptr},
      {R"(null)", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition);
    const std::optional<MCPServer> s = parse(c.definition);
    if (!c.type) {
      EXPECT_FALSE(s.has_value());
      continue;
    }
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Type, c.type);
    EXPECT_EQ(s->Name, "docs");
    EXPECT_EQ(s->Source, "project");
  }
}

TEST(ParseServerTest, ArgumentsMapsAndPluginRoot) {
  const char* def = R"({"command": "${KORVEL_PLUGIN_ROOT}/bin/server",
      "args": ["--root", "${KORVEL_PLUGIN_ROOT}", 7, null],
      "env": {"B": "${KORVEL_PLUGIN_ROOT}/b", "A": "a", "N": 1},
      "headers": {"X": true}})";
  const std::optional<MCPServer> plugin = parse(def, "/plug");
  ASSERT_TRUE(plugin.has_value());
  EXPECT_EQ(plugin->Command, "/plug/bin/server");
  EXPECT_EQ(plugin->Args, (std::vector<std::string>{"--root", "/plug"}));
  EXPECT_EQ(plugin->Env, (std::map<std::string, std::string>{{"A", "a"}, {"B", "/plug/b"}}));
  EXPECT_TRUE(plugin->Headers.empty());
  EXPECT_EQ(plugin->Root, "/plug");

  const std::optional<MCPServer> project = parse(def);
  ASSERT_TRUE(project.has_value());
  EXPECT_EQ(project->Command, "${KORVEL_PLUGIN_ROOT}/bin/server");
  EXPECT_EQ(project->Root, "");
}

TEST(FingerprintTest, WrittenFieldsOnlyInOrder) {
  MCPServer s;
  s.Name = "a";
  s.Root = "/r1";
  s.Type = "http";
  s.URL = "https://h";
  s.Headers = {{"b", "2"}, {"a", "1"}};
  s.Source = "user";
  EXPECT_EQ(fingerprint(s),
            R"({"type":"http","url":"https://h","headers":{"a":"1","b":"2"},"source":"user"})");
  MCPServer renamed = s;
  renamed.Name = "b";
  renamed.Root = "/r2";
  EXPECT_EQ(fingerprint(renamed), fingerprint(s));
  MCPServer changed = s;
  changed.Headers["a"] = "9";
  EXPECT_NE(fingerprint(changed), fingerprint(s));

  MCPServer stdio;
  stdio.Type = "stdio";
  stdio.Command = "srv";
  stdio.Args = {"-v"};
  stdio.Env = {{"K", "v"}};
  stdio.Source = "project";
  EXPECT_EQ(fingerprint(stdio),
            R"({"type":"stdio","command":"srv","args":["-v"],"env":{"K":"v"},"source":"project"})");
}

}  // namespace
}  // namespace lumivar

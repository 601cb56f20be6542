// The pure pieces of the MCP bridge: variable expansion,
// message decoding and ids, file URLs, the answers to servers, planning.
#include <gtest/gtest.h>

#include "base/path_text.h"
#include "mcp/answers.h"
#include "mcp/expand_vars.h"
#include "mcp/manager.h"
#include "mcp/mcp_test_util.h"
#include "mcp/rpc.h"
#include "testing/tool_error.h"

namespace lumivar {
namespace {

// Expansion reads only the map it is given. The variable set with setenv below is in the process
// but not in the map, so it must expand to nothing.
TEST(ExpandVars, FillsFromTheLoginEnvironmentOnly) {
  // An entry without "=" is dropped, the first "=" ends the name (EQ holds "a=b"), and the later
  // of two equal names wins.
  const EnvMap env = envMap({"HOME=/Users/ann", "EMPTY=", "EQ=a=b", "NOEQUALS", "DUP=1", "DUP=2"});
  EXPECT_EQ(env.count("NOEQUALS"), 0u);
  ::setenv("LUMIVAR_ONLY_IN_PROCESS", "leak", 1);
  // A default after ":-" serves for a variable that is unset or empty, and without one an unset
  // variable gives an empty text. The first ":-" splits, so "${MISSING:-a:-b}" yields "a:-b".
  // Forms that are no valid reference, such as "${1X}" or an unclosed "${HOME", stay as written.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"${HOME}/data", "/Users/ann/data"},
      {"${MISSING:-fallback}", "fallback"},
      {"${MISSING}", ""},
      {"${EMPTY:-used}", "used"},
      {"${EQ}", "a=b"},
      {"${DUP}", "2"},
      {"${LUMIVAR_ONLY_IN_PROCESS}", ""},
      {"$HOME ${ HOME} ${1X} ${HOME", "$HOME ${ HOME} ${1X} ${HOME"},
      {"${A:-x}${HOME}${B:-}", "x/Users/ann"},
      {"${MISSING:-a:-b}", "a:-b"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(expandVars(c.in, env), c.out) << c.in;
  ::unsetenv("LUMIVAR_ONLY_IN_PROCESS");
}

// An id is kept as raw JSON, so the string id "x" keeps its quotes. A missing method is fine,
// since answers have none, but a method that is not a string refuses the whole message.
TEST(RPC, DecodesMessagesAndIDs) {
  struct Case {
    const char* line;
    bool decodes;
    const char* method;
    const char* id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"result":{"a":1}})", true, "", "3"},
      {R"({"id":"x","method":"roots/list"})", true, "roots/list", R"("x")"},
      {R"({"method":"notifications/progress","params":{}})", true, "notifications/progress", ""},
      {R"({"method":7})", false, "", ""},
      {"[1,2]", false, "", ""},
      {"not json", false, "", ""},
      {R"({"id":1})", true, "", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = decodeMessage(c.line);
    ASSERT_EQ(m.has_value(), c.decodes);
    // The assertion above has already matched the outcome, so an empty m is an expected refusal
    // with no fields to compare.
    if (!m) continue;
    EXPECT_EQ(m->Method, c.method);
    EXPECT_EQ(m->ID, c.id);
  }
}

// What the helper passes on stays the text it arrived as; only the method is
// decoded. Strings that hold quotes, brackets and escapes do not confuse the
// members' bounds.
TEST(RPC, MembersStayTheTextTheyArrivedAs) {
  // 1e400 is beyond the range of a double, and the second row has odd spacing inside its array:
  // both survive only if the result is cut out of the line and never decoded and written again.
  struct Case {
    std::string line;
    const char* id;
    const char* method;
    const char* result;
    const char* error;
  } cases[] = {
      {R"({"id":1,"result":{"b":2,"a":1e400}})", "1", "", R"({"b":2,"a":1e400})", ""},
      {" {\"result\" : [ 1 , \"x\" ] ,\n\"id\":\t7 } ", "7", "", R"([ 1 , "x" ])", ""},
      {R"({"result":"a\"}]\\","id":2})", "2", "", R"("a\"}]\\")", ""},
      {R"({"error":{"code":-1,"message":"{[\""},"id":"q"})", R"("q")", "", "",
       R"({"code":-1,"message":"{[\""})"},
      {R"({"id":3,"method":"ro\u006fts/list","params":{}})", "3", "roots/list", "", ""},
      // A name written twice counts as its last, as JavaScript reads it.
      {R"({"id":1,"id":2,"result":null})", "2", "", "null", ""},
      {R"({"\u0069d":4,"result":true})", "4", "", "true", ""},
      // A bad byte is repaired, as the helper's other readers do.
      {"{\"id\":5,\"result\":\"h\xFFi\"}", "5", "", "\"h\xEF\xBF\xBDi\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = decodeMessage(c.line);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->ID, c.id);
    EXPECT_EQ(m->Method, c.method);
    EXPECT_EQ(m->Result, c.result);
    EXPECT_EQ(m->Error, c.error);
  }
  // Repairing a bad byte does not rescue other faults: the fifth text is still invalid after the
  // repair because its closing brace is missing. A second value after the object is refused too.
  for (const char* bad : {R"({"id":1,"result":[1,}})", R"({"id":1} {})", "[]", R"({"method":null})",
                          "{\"id\":1,\"result\":\"\xFF\"", ""}) {
    EXPECT_FALSE(decodeMessage(bad).has_value()) << bad;
  }
}

TEST(RPC, BatchesAreReadOnceAndWhole) {
  std::vector<std::string> ids;
  // Joins id, method and result into one text per message, so a single comparison checks order,
  // count and content. The "]" inside a string must not end the second element early.
  const auto collect = [&](rpcMessage&& m) { ids.push_back(m.ID + m.Method + m.Result); };
  EXPECT_TRUE(
      decodeBatch(R"( [{"method":"n"}, {"id":1,"result":[{"a":"]"}]}, {"id":2}] )", collect));
  EXPECT_EQ(ids, (std::vector<std::string>{"n", R"(1[{"a":"]"}])", "2"}));
  // An empty batch succeeds without a call of collect.
  EXPECT_TRUE(decodeBatch("[]", collect));
  // One element that is no message spoils the batch.
  for (const char* bad : {R"([{"id":1},2])", R"([{"id":1},{"method":3}])", R"([{"id":1})",
                          R"({"id":1})", R"([{"id":1}] x)"}) {
    // Only the return value tells that a batch is bad: in the first text {"id":1} is handed to the
    // callback before the 2 is reached.
    EXPECT_FALSE(decodeBatch(bad, [](rpcMessage&&) {})) << bad;
  }
}

// An answer that cannot be read still names its request when its id can be
// found: before the fault, or anywhere in an answer nested too deep.
TEST(RPC, UnreadableAnswersNameTheirRequest) {
  // 20000 levels are twice the limit named in tooDeep. The brackets balance, so depth is the only
  // fault and the scan can pass over them to an id that follows.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  const std::string notJSON = "MCP 服务器的回复不是 JSON";
  const std::string tooDeep = "MCP 服务器的回复嵌套超过 10000 层";
  // The id must come before a syntax fault: id 7 is found, while id 10 stands behind a mismatched
  // bracket and is lost. Text that does not start with "{" is not searched at all.
  struct Case {
    std::string line;
    std::optional<std::string> id;
    std::string reason;
  } cases[] = {
      {R"({"result":{"v":)" + deep + R"(},"jsonrpc":"2.0","id":5})", "5", tooDeep},
      {R"({"id":6,"result":)" + deep + "}", "6", tooDeep},
      {R"({"jsonrpc":"2.0","id":7,"result":{"a":[1,2}})", "7", notJSON},
      {R"({"jsonrpc":"2.0","id":8,"result":{"text":"cut of)", "8", notJSON},
      // A request from the server that cannot be read has no one waiting.
      {R"({"id":9,"method":"ping","params":)" + deep + "}", std::nullopt, ""},
      {R"({"result":{"a":[1,2},"id":10})", std::nullopt, ""},
      {"starting up... {\"id\":11}", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // Cut to 60 bytes, since some of these lines hold 40000 brackets.
    SCOPED_TRACE(c.line.substr(0, 60));
    ASSERT_FALSE(decodeMessage(c.line).has_value());
    const std::optional<UnreadableAnswer> u = unreadableAnswer(c.line);
    ASSERT_EQ(u.has_value(), c.id.has_value());
    if (!u) continue;
    EXPECT_EQ(u->id, *c.id);
    EXPECT_EQ(u->reason, c.reason);
  }
}

TEST(RPC, IDsAndBuiltMessages) {
  // request says whether the id calls for an answer, number whether it reads as a plain int64_t.
  // "1.0" and "1e2" are numbers in JSON but not whole-text integers here, and the twenty nines
  // overflow; all three still count as ids.
  struct ID {
    const char* raw;
    bool request;
    std::optional<int64_t> number;
  } ids[] = {{"12", true, 12},
             {"-4", true, -4},
             {R"("12")", true, std::nullopt},
             {"1.0", true, std::nullopt},
             {"1e2", true, std::nullopt},
             {"null", false, std::nullopt},
             {"", false, std::nullopt},
             {"99999999999999999999", true, std::nullopt}};
  for (const ID& c : ids) {
    EXPECT_EQ(hasID(c.raw), c.request) << c.raw;
    EXPECT_EQ(numericID(c.raw), c.number) << c.raw;
  }
  // Params of "null" are left out of the message rather than sent as null.
  EXPECT_EQ(requestText(5, "tools/list", "null"),
            R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})");
  // Params are spliced in as they are, so "<&>" is not escaped.
  EXPECT_EQ(notificationText("n", R"({"a":"<&>"})"),
            R"({"jsonrpc":"2.0","method":"n","params":{"a":"<&>"}})");
  EXPECT_EQ(replyText(R"("q")", {"", R"({"code":1})"}),
            R"({"jsonrpc":"2.0","id":"q","error":{"code":1}})");
  // With neither result nor error the reply carries an empty object as its result.
  EXPECT_EQ(replyText("7", {"", ""}), R"({"jsonrpc":"2.0","id":7,"result":{}})");
}

TEST(AnswerServer, PingRootsAndRefusals) {
  // Without a folder the list of roots is empty, not an error. A relative folder gets a leading
  // slash in its URL, and "#" becomes %23 so that it does not start a fragment. -32601 is
  // JSON-RPC's "method not found".
  struct Case {
    std::string folder;
    const char* method;
    const char* result;
    const char* error;
  } cases[] = {
      {"", "ping", "{}", ""},
      {"/Users/ann/My Work", "roots/list",
       R"({"roots":[{"uri":"file:///Users/ann/My%20Work","name":"My Work"}]})", ""},
      {"relative/dir#1", "roots/list",
       R"({"roots":[{"uri":"file:///relative/dir%231","name":"dir#1"}]})", ""},
      {"", "roots/list", R"({"roots":[]})", ""},
      {"/p", "sampling/createMessage", "",
       R"({"code":-32601,"message":"Lumivar does not support sampling/createMessage"})"},
      {"/p", "elicitation/create", "",
       R"({"code":-32601,"message":"Lumivar does not support elicitation/create"})"},
  };
  for (const Case& c : cases) {
    rpcResponse r = answerServerFor(c.folder, c.method);
    EXPECT_EQ(r.Result, c.result) << c.method;
    EXPECT_EQ(r.Error, c.error) << c.method;
  }
  // Slashes stay, "ü" is written as its two UTF-8 bytes, and "?" is encoded because it would
  // otherwise begin a query.
  EXPECT_EQ(fileURL("/a b/ü/x?y"), "file:///a%20b/%C3%BC/x%3Fy");
}

TEST(Plan, ArgumentsAndPlans) {
  // Discovery finds no servers, yet the plans below succeed for "s": planning does not need the
  // server to exist.
  MCPManager m(std::make_shared<Settings>(), std::make_shared<LoginEnvironment>(),
               [](const ContextPtr&) { return std::vector<MCPServer>{}; });
  // Each row passes the checks of the rows before it and fails the next: server, message, its
  // type, the method, then the tool name. A null message counts as missing, and params given as an
  // array have no tool name.
  struct Bad {
    const char* args;
    const char* message;
  } bad[] = {
      {R"({"message":{"method":"ping"}})", "缺少参数 server。"},
      {R"({"server":"s"})", "缺少参数 message。"},
      {R"({"server":"s","message":null})", "缺少参数 message。"},
      {R"({"server":"s","message":"ping"})", "参数 message 应该是对象。"},
      {R"({"server":"s","message":{"id":1}})", "message 不是 JSON-RPC 请求（缺少 method）。"},
      {R"({"server":"s","message":{"method":""}})", "message 不是 JSON-RPC 请求（缺少 method）。"},
      {R"({"server":"s","message":{"method":"tools/call","params":{"arguments":{}}}})",
       "tools/call 缺少工具名。"},
      {R"({"server":"s","message":{"method":"tools/call","params":["x"]}})",
       "tools/call 缺少工具名。"},
  };
  for (const Bad& c : bad) {
    auto job = std::make_shared<Job>();
    job->args = Args(*json::tryParse(c.args));
    ToolError e = testutil::raised([&] { m.Plan(job); });
    EXPECT_EQ(e.Code, "invalid_arguments") << c.args;
    EXPECT_EQ(e.Message, c.message) << c.args;
  }

  // No listing has been saved for "s" yet, so the tool's effect is unknown and the call is planned
  // as an action.
  ActionPlan call =
      m.Plan(mcptest::mcpJob("s", R"({"method":"tools/call","params":{"name":"t"}})"));
  EXPECT_EQ(call.Class, ClassAction);
  EXPECT_EQ(call.Kind, "mcp");
  EXPECT_EQ(call.Label, "s：t");
  EXPECT_EQ(call.RuleKey, "mcp:s:t");
  EXPECT_TRUE(call.DenyReadOnly);
  EXPECT_FALSE(call.Internal || call.InsideProject || call.PausedOK);
  EXPECT_EQ(call.Activity, "");

  // Remembered approvals are matched on the lower-cased key: names that
  // differ (by a ":" in either name, or by letter case) keep different keys.
  auto keyOf = [&](const std::string& server, const std::string& tool) {
    json::Object params{{"name", tool}};
    json::Value msg = json::Value::record({{"method", "tools/call"}, {"params", params}});
    return lowerCase(m.Plan(mcptest::mcpJob(server, json::marshal(msg))).RuleKey);
  };
  // Joined plainly, the first pair would both read "mcp:s:x:change". The next two pairs differ
  // only by case, which the lower-casing in keyOf would erase unless the key marks it. In the
  // last, a name that already holds "%3a" must not meet one with a real colon.
  const std::pair<std::string, std::string> distinct[][2] = {
      {{"s", "x:change"}, {"s:x", "change"}},
      {{"Docs", "read"}, {"docs", "read"}},
      {{"s", "change"}, {"s", "CHANGE"}},
      {{"s", "a%3ab"}, {"s", "a:b"}},
  };
  for (const auto& pair : distinct) {
    EXPECT_NE(keyOf(pair[0].first, pair[0].second), keyOf(pair[1].first, pair[1].second))
        << pair[0].first << " " << pair[0].second;
  }
  // Plain names keep the key that rules stored before carry.
  EXPECT_EQ(keyOf("my-server_2", "read.file"), "mcp:my-server_2:read.file");

  MCPManagerTestPeer::saveHints(
      m, "s", R"({"tools":[{"name":"t","annotations":{"readOnlyHint":true}},{"name":"u"}]})");
  // The same call as above is now a read, because the saved listing marks "t" as read-only.
  EXPECT_EQ(m.Plan(mcptest::mcpJob("s", R"({"method":"tools/call","params":{"name":"t"}})")).Class,
            ClassRead);
  // Later pages add up; a listing that does not decode changes nothing.
  MCPManagerTestPeer::saveHints(m, "s",
                                R"({"tools":[{"name":"u","annotations":{"readOnlyHint":true}}]})");
  MCPManagerTestPeer::saveHints(m, "s", R"({"tools":{"name":"t"}})");
  MCPManagerTestPeer::saveHints(m, "s", "garbage");
  // "t" was not on the second page and keeps its hint from the first; the two malformed listings
  // cleared nothing.
  EXPECT_TRUE(MCPManagerTestPeer::readOnly(m, "s", "t"));
  EXPECT_TRUE(MCPManagerTestPeer::readOnly(m, "s", "u"));
  // Only a real true counts. The string "yes" does not, and since this listing names "t" again it
  // takes the earlier hint away.
  MCPManagerTestPeer::saveHints(m, "s",
                                R"({"tools":[{"name":"t","annotations":{"readOnlyHint":"yes"}}]})");
  EXPECT_FALSE(MCPManagerTestPeer::readOnly(m, "s", "t"));
  // Hints belong to one server: "u" is read-only on "s" and unknown on "other".
  EXPECT_FALSE(MCPManagerTestPeer::readOnly(m, "other", "u"));

  // Listing tools is not a tool call, so it is planned as an internal read and has no rule key
  // under which an approval could be remembered.
  ActionPlan list = m.Plan(mcptest::mcpJob("s", R"({"method":"tools/list"})"));
  EXPECT_EQ(list.Class, ClassRead);
  EXPECT_EQ(list.Kind, "read");
  EXPECT_EQ(list.Label, "mcp s");
  EXPECT_TRUE(list.Internal);
  EXPECT_FALSE(list.DenyReadOnly || list.InsideProject || list.PausedOK);
  EXPECT_EQ(list.RuleKey, "");
}

}  // namespace
}  // namespace lumivar

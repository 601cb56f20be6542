/*
 * Exercises job registration, the activity text and dispatch on an Agent whose loop is never
 * started: the tests call newJob, setActivity and execute directly. Each test builds its own agent
 * and recording UI, so no state carries over between them. Within a test, registered jobs stay
 * known to the agent, and the duplicate check depends on that. Dispatch is judged by the Outcome
 * that execute returns, not by a request.
 */
#include "engine/agent.h"

#include <gtest/gtest.h>

#include "engine/dispatch.h"
#include "testing/recording_ui.h"

namespace lumivar {
namespace {

using testutil::RecordingUI;

// Leaves the transport empty, so the agent creates a real HttpClient; the tests here call neither
// Run nor report.
Agent::Options options(std::shared_ptr<UI> ui) {
  Agent::Options o;
  o.origin = "http://127.0.0.1:1/";
  o.token = "tttttttttttttttttttttttt";
  o.ui = std::move(ui);
  return o;
}

// One activity is shown as its bare text, several as a count plus the newest. Clearing B therefore
// brings "A" back, and clearing the last entry shows an empty text.
TEST(Agent, BusyTextNamesTheNewestOfSeveral) {
  auto ui = std::make_shared<RecordingUI>();
  Agent agent(options(ui));
  JobPtr a = agent.newJob(json::Value(json::Object{{"id", "a"}}));
  JobPtr b = agent.newJob(json::Value(json::Object{{"id", "b"}}));
  ASSERT_TRUE(a && b);
  agent.setActivity(*a, "A");
  agent.setActivity(*b, "B");
  agent.clearActivity(*b);
  agent.clearActivity(*a);
  agent.clearActivity(*a);  // no entry: nothing shown
  EXPECT_EQ(ui->busy, (std::vector<std::string>{"A", "执行 2 项：B", "A", ""}));
}

TEST(Agent, NewJobReadsTheRecord) {
  auto ui = std::make_shared<RecordingUI>();
  Agent agent(options(ui));
  // A string mode is taken as it is, even when empty, and wins over preapproved. Without one,
  // preapproved true gives "bypassPermissions". Values of the wrong type, such as 7 and "yes", are
  // ignored, which leaves "default".
  struct Case {
    const char* record;
    bool job;
    const char* mode;
  } cases[] = {
      {R"({"id":"1","mode":"plan","preapproved":true})", true, "plan"},
      {R"({"id":"2","preapproved":true})", true, "bypassPermissions"},
      {R"({"id":"3","mode":7,"preapproved":"yes"})", true, "default"},
      {R"({"id":"4","mode":""})", true, ""},
      {R"({"id":""})", false, ""},
      {R"({"id":5})", false, ""},
      {R"("job")", false, ""},
      {R"({"id":"1"})", false, ""},  // still running: a duplicate
  };
  // The order of the rows matters: the last is refused only because the first registered id "1".
  for (const auto& c : cases) {
    JobPtr job = agent.newJob(*json::tryParse(c.record));
    ASSERT_EQ(job != nullptr, c.job) << c.record;
    if (job) {
      EXPECT_EQ(job->Mode, c.mode) << c.record;
    }
  }
  // The arguments are an array, which counts as no arguments at all, so index 0 must not show up
  // as a key "0".
  JobPtr web = agent.newJob(*json::tryParse(
      R"({"id":"w","tool":"mac_read","scope":"s","thread":"t","turn":"u","approval":"web","arguments":[1]})"));
  ASSERT_TRUE(web);
  EXPECT_TRUE(web->WebApproval);
  EXPECT_EQ(web->Tool + web->Scope + web->Thread + web->Turn, "mac_readstu");
  EXPECT_FALSE(web->args.Has("0"));
  // The ids come out sorted, and the refused records have left nothing behind.
  EXPECT_EQ(agent.RunningIDs(), (std::vector<std::string>{"1", "2", "3", "4", "w"}));
}

TEST(Dispatch, FailuresBecomeResults) {
  auto ui = std::make_shared<RecordingUI>();
  Agent agent(options(ui));
  // Turns a run function into a planner. It is captured by value because the registered planner is
  // used after this call has returned.
  auto plan = [](std::function<Result(const ContextPtr&)> run) {
    return [run](const JobPtr&) {
      ActionPlan p;
      p.Class = ClassAction;
      p.Kind = "bash";
      p.Label = "x";
      p.Run = run;
      return p;
    };
  };
  agent.registerTool("throws",
                     plan([](const ContextPtr&) -> Result { throw std::runtime_error("boom"); }));
  agent.registerTool("tool_error", plan([](const ContextPtr&) -> Result {
                       throw ToolError("io_error", "读取文件失败：x");
                     }));
  // Cancels its own job and then returns success; the cancellation has to win over the returned
  // value.
  agent.registerTool("late_cancel", plan([](const ContextPtr& ctx) -> Result {
                       ctx->cancel();
                       return json::Value(json::Object{{"ok", true}});
                     }));
  agent.registerTool("gone", plan([](const ContextPtr&) -> Result { throw JobGone(); }));
  agent.registerTool("auth", plan([](const ContextPtr&) -> Result { throw AuthLost(); }));
  // The tool name doubles as the job id, so each tool can be run once without risking a duplicate.
  auto run = [&](const std::string& tool) {
    JobPtr job = agent.newJob(json::Value(json::Object{{"id", tool}, {"tool", tool}}));
    return execute(agent, job);
  };
  Outcome thrown = run("throws");
  EXPECT_EQ(
      json::marshal(*thrown.result),
      R"({"code":"helper_error","error":"Mac 助手内部错误：std::runtime_error: boom","ok":false})");
  EXPECT_EQ(json::marshal(*run("tool_error").result),
            R"({"code":"io_error","error":"读取文件失败：x","ok":false})");
  EXPECT_EQ(json::marshal(*run("late_cancel").result),
            R"({"code":"cancelled","error":"操作已停止。","ok":false})");
  // A vanished job yields neither a result to send nor a lost pairing, so both have to be checked.
  Outcome gone = run("gone");
  EXPECT_FALSE(gone.result);
  EXPECT_FALSE(gone.authLost);
  EXPECT_TRUE(run("auth").authLost);
  // An edit gets a text built from its label; a read gets none, and neither does an action marked
  // Internal.
  EXPECT_EQ(activityText(ActionPlan{.Class = ClassEdit, .Kind = "edit", .Label = "/a"}),
            "修改文件：/a");
  EXPECT_EQ(activityText(ActionPlan{.Class = ClassRead, .Kind = "read", .Label = "/a"}), "");
  EXPECT_EQ(
      activityText(ActionPlan{.Class = ClassAction, .Kind = "zzz", .Label = "x", .Internal = true}),
      "");
}

}  // namespace
}  // namespace lumivar

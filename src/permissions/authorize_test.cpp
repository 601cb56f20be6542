/*
 * Runs the approval flow end to end against a loopback HTTP server that answers from a script and
 * a UI double that answers prompts without a person. World wires these to real Settings, RuleStore
 * and Permissions objects, so each test can check the raised failure, the requests sent, the
 * prompts shown and what was remembered. A test scripts the replies, sets the UI's answer, builds
 * an Authorizer from deps() and passes it jobs and plans. The later tests cover listing and
 * removing rules and choosing a folder, the last of them through a whole Agent.
 */
#include "permissions/authorize.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/dispatch.h"
#include "permissions/registration.h"
#include "testing/http_server.h"
#include "testing/lock_util.h"
#include "testing/temp_dir.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// "device/begin" on 127.0.0.1, answering from a script; when the script is
// used up, every request gets the last answer again.
class FakeService {
 public:
  struct Reply {
    int status;
    std::string body;
  };
  struct Seen {
    std::string path;
    json::Value body;
    Clock::time_point at;
  };

  // The script needs at least one reply, because the handler takes the front without checking. The
  // server is initialised after the script and the mutex, so a request can't arrive before they
  // exist.
  explicit FakeService(std::vector<Reply> script)
      : script_(script.begin(), script.end()), server_([this](httplib::Server& server) {
          server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            Reply reply;
            {
              // One lock covers recording the request and picking its reply, so the order of seen_
              // matches the order in which the script was used, even if requests arrive on
              // different threads.
              std::lock_guard<std::mutex> g(mu_);
              // A body that doesn't parse is recorded as a default value instead of being dropped,
              // so request counts stay right.
              seen_.push_back(
                  {req.path, json::tryParse(req.body).value_or(json::Value()), Clock::now()});
              reply = script_.front();
              // The last reply is never popped. With "pending" then "granted", the first request
              // gets "pending" and every later one "granted".
              if (script_.size() > 1) script_.pop_front();
            }
            res.status = reply.status;
            res.set_content(reply.body, "application/json");
          });
        }) {}
  std::string origin() const { return server_.origin(); }
  // Returns a copy, so a test can look through the requests while the server thread is still
  // adding more.
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Reply> script_;
  std::vector<Seen> seen_;
  testutil::LoopbackServer server_;  // last: stopped first, before what it serves goes
};

FakeService::Reply approval(const std::string& answer) {
  return {200, json::marshal(json::Value::record({{"approval", answer}}))};
}

class FakeUI : public UI {
 public:
  Answer AskLocal(const ContextPtr& ctx, const ActionPlan& plan) override {
    {
      // The label is stored and the lock released before the signal fires. A test woken by the
      // signal therefore sees the prompt counted, and askCount() doesn't block while the prompt is
      // held open.
      std::lock_guard<std::mutex> g(mu_);
      askedLabels.push_back(plan.Label);
    }
    asked.fire();
    // Stays open until the job's context ends, then gives the broadest approval. This models a
    // click that comes too late, which must have no effect.
    if (holdUntilCancelled) {
      ctx->wait();
      return AnswerForever;  // the student clicks allow after the job was stopped
    }
    return answer;
  }
  void Notify(const std::string& title, const std::string& text) override {
    std::lock_guard<std::mutex> g(mu_);
    notices.push_back(title + " " + text);
  }
  std::vector<std::string> noticesShown() const {
    std::lock_guard<std::mutex> g(mu_);
    return notices;
  }
  std::string PickFolder(const ContextPtr&, std::chrono::milliseconds limit) override {
    pickLimit = limit;
    return folder;
  }
  void RulesChanged() override {}
  void SetBusy(const std::string&) override {}
  void SetConnected(bool) override {}

  size_t askCount() const {
    std::lock_guard<std::mutex> g(mu_);
    return askedLabels.size();
  }

  // Set these before the call that reads them; unlike the label and notice lists they have no
  // lock.
  Answer answer = AnswerDeny;
  bool holdUntilCancelled = false;
  Signal asked;
  std::string folder;
  std::chrono::milliseconds pickLimit{0};

 private:
  mutable std::mutex mu_;
  std::vector<std::string> askedLabels;
  std::vector<std::string> notices;
};

// Everything an Authorizer needs, against a scripted service.
struct World {
  // The default script accepts every begin notice with an empty object, which is enough for tests
  // where no web approval is asked for.
  explicit World(std::vector<FakeService::Reply> script = {{200, "{}"}})
      : fake(std::move(script)),
        service(fake.origin(), "token-0123456789abcdef", std::make_shared<HttpClient>()),
        settings(std::make_shared<Settings>()),
        store(LoadRuleStore((dir / "rules.json").string())),
        perms(std::make_shared<Permissions>(settings, store)) {}

  // The result points into this World and its callbacks capture it, so the World must outlive any
  // Authorizer built from it. Tests declare the World first for that reason.
  AuthDeps deps() {
    AuthDeps d;
    d.service = &service;
    d.ui = &ui;
    d.setActivity = [this](const Job& job, const std::string& text) {
      std::lock_guard<std::mutex> g(mu);
      activities.push_back(job.ID + " " + text);
    };
    // Shared with the test, which can then ask the same object what an answer left behind.
    d.perms = perms;
    d.settings = settings;
    d.resetWorkingDirectories = [this] { ++resets; };
    return d;
  }

  JobPtr job(const std::string& id, const std::string& mode, const std::string& scope,
             bool web = false) {
    auto j = std::make_shared<Job>();
    j->ID = id;
    j->Tool = "mac_bash";
    j->Mode = mode;
    j->Scope = scope;
    j->WebApproval = web;
    // Each job gets its own cancellable context, so cancelling one leaves the others running.
    j->ctx = withCancel(background());
    return j;
  }

  std::vector<std::string> activityLines() {
    std::lock_guard<std::mutex> g(mu);
    return activities;
  }

  // Member order matters. The directory comes first, so it exists before the store loads from it
  // and goes last; the fake server precedes the service, which needs its origin.
  testutil::TempDir dir;
  FakeService fake;
  Service service;
  std::shared_ptr<Settings> settings;
  std::shared_ptr<RuleStore> store;
  std::shared_ptr<Permissions> perms;
  FakeUI ui;
  std::mutex mu;
  std::vector<std::string> activities;
  std::atomic<int> resets{0};
};

// ClassAction makes the plan need approval in "default" mode. The key is separate from the command
// because one rule can cover several commands: "git status" and "git log" both use "bash:git".
ActionPlan bashPlan(const std::string& command, const std::string& key) {
  ActionPlan p;
  p.Class = ClassAction;
  p.Kind = "bash";
  p.Label = command;
  p.RuleKey = key;
  p.Run = [](const ContextPtr&) { return json::Value::record({{"ok", true}}); };
  return p;
}

// The failure f raised, as "code|message"; "ok" when it returned; the type
// name for the other failures that cross a job.
template <class F>
std::string outcome(F f) {
  // An exception of any other type isn't caught here and fails the test.
  try {
    f();
    return "ok";
  } catch (const ToolError& e) {
    return e.Code + "|" + e.Message;
  } catch (const Cancelled&) {
    return "Cancelled";
  } catch (const JobGone&) {
    return "JobGone";
  } catch (const AuthLost&) {
    return "AuthLost";
  }
}

// Compared with the whole body, so a notice that also carried an app or an operation would fail
// the test.
json::Value idOnly(const std::string& id) {
  json::Value v = json::Value::object();
  v.set("id", id);
  return v;
}

json::Value approvalRequest(const std::string& id, const std::string& app, const std::string& op) {
  json::Value v = idOnly(id);
  v.set("app", app);
  v.set("operation", op);
  return v;
}

TEST(Authorize, AllowSendsAPlainBeginNotice) {
  World w;
  Authorizer auth(w.deps());
  EXPECT_EQ(outcome([&] {
              auth.authorize(w.job("j1", "bypassPermissions", "s"), bashPlan("ls", "bash:ls"));
            }),
            "ok");
  // The class is left at its default, which counts as reading. That is why "default" mode lets it
  // through without a prompt, while the shell command above needed "bypassPermissions".
  ActionPlan read;
  read.Label = "/etc/hosts";
  read.Kind = "read";
  EXPECT_EQ(outcome([&] { auth.authorize(w.job("j2", "default", "s"), read); }), "ok");
  auto seen = w.fake.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/device/begin");
  EXPECT_EQ(seen[0].body, idOnly("j1"));
  EXPECT_EQ(seen[1].body, idOnly("j2"));
  EXPECT_EQ(w.ui.askCount(), 0u);
}

TEST(Authorize, DenyRaisesPermissionDeniedWithoutAnyRequest) {
  World w;
  Authorizer auth(w.deps());
  EXPECT_EQ(outcome([&] { auth.authorize(w.job("j1", "plan", "s"), bashPlan("ls", "bash:ls")); }),
            std::string("permission_denied|") + kPlanModeMessage);
  // The cap on this Mac outranks the web mode: even "bypassPermissions" is refused while paused.
  w.settings->SetCap(CapPaused);
  EXPECT_EQ(outcome([&] {
              auth.authorize(w.job("j2", "bypassPermissions", "s"), bashPlan("ls", "bash:ls"));
            }),
            std::string("permission_denied|") + kPausedMessage);
  EXPECT_TRUE(w.fake.seen().empty());
  EXPECT_EQ(w.ui.askCount(), 0u);
}

TEST(Authorize, LocalAnswers) {
  const std::string label = "运行命令：git status";
  struct Case {
    Answer answer;
    std::string want;
    size_t asksAfterSameScope;   // UI prompts after a second command in the scope
    size_t asksAfterOtherScope;  // ... and then one in another conversation
    bool permanent;
  } cases[] = {
      {AnswerOnce, "ok", 2, 3, false},
      {AnswerAlways, "ok", 1, 2, false},
      {AnswerForever, "ok", 1, 1, true},
      {AnswerDeny, "denied|学生在本机拒绝了这项操作。", 2, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    World w;
    Authorizer auth(w.deps());
    w.ui.answer = c.answer;
    EXPECT_EQ(outcome([&] {
                auth.authorize(w.job("j1", "default", "conv-a"),
                               bashPlan("git status", "bash:git"));
              }),
              c.want);
    EXPECT_EQ(w.activityLines(), std::vector<std::string>{"j1 等待你在本机确认"});
    auto seen = w.fake.seen();
    if (c.want == "ok") {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].body, idOnly("j1"));
    } else {
      // A refusal must not tell the service that the job has begun.
      EXPECT_TRUE(seen.empty());
    }

    // Later prompts are answered "once", so they add no memory that would blur the counts. In the
    // deny case this also keeps the next two calls from raising.
    w.ui.answer = AnswerOnce;
    // The different letter case shows that the command part of a key matches whatever its case.
    auth.authorize(w.job("j2", "default", "conv-a"), bashPlan("git log", "Bash:Git"));
    EXPECT_EQ(w.ui.askCount(), c.asksAfterSameScope);
    auth.authorize(w.job("j3", "default", "conv-b"), bashPlan("git diff", "bash:git"));
    EXPECT_EQ(w.ui.askCount(), c.asksAfterOtherScope);

    std::vector<Rule> rules = w.store->List();
    if (c.permanent) {
      ASSERT_EQ(rules.size(), 1u);
      EXPECT_EQ(rules[0].Key, "bash:git");
      EXPECT_EQ(rules[0].Label, label);
      // Loads the file afresh, which proves the rule reached the disk and not just the store in
      // memory.
      EXPECT_EQ(LoadRuleStore((w.dir / "rules.json").string())->List()[0].Label, label);
    } else {
      EXPECT_TRUE(rules.empty());
      EXPECT_FALSE(fs::exists(w.dir / "rules.json"));
    }
  }
}

TEST(Authorize, EmptyRuleKeyIsNeverRemembered) {
  World w;
  Authorizer auth(w.deps());
  w.ui.answer = AnswerForever;
  // With no key there is nothing to store an answer under, so even "forever" holds for this one
  // run and the identical second command prompts again.
  auth.authorize(w.job("j1", "default", "s"), bashPlan("a | b", ""));
  auth.authorize(w.job("j2", "default", "s"), bashPlan("a | b", ""));
  EXPECT_EQ(w.ui.askCount(), 2u);
  EXPECT_TRUE(w.store->List().empty());
}

// "Forever" for a command too long for the rules file: the command runs and
// is not asked again in this conversation; the user learns why it will be
// asked again elsewhere.
TEST(Authorize, ForeverTooLongToStoreHoldsForTheConversation) {
  World w;
  Authorizer auth(w.deps());
  w.ui.answer = AnswerForever;
  const std::string command(99 * 1024, 'x');
  const std::string key = "bash:exact:" + command;
  EXPECT_EQ(outcome([&] { auth.authorize(w.job("j1", "default", "a"), bashPlan(command, key)); }),
            "ok");
  EXPECT_TRUE(w.perms->remembered("a", key));
  // Another conversation isn't covered, because the answer fell back to the scope of conversation
  // "a" and no permanent rule was written.
  EXPECT_FALSE(w.perms->remembered("b", key));
  EXPECT_TRUE(w.store->List().empty());
  EXPECT_EQ(w.ui.noticesShown(),
            std::vector<std::string>{"Lumivar 助手 这项操作内容太长（或永久允许的规则已满），无法"
                                     "永久允许：本次对话中不再询问，以后仍会询问。"});
}

TEST(Authorize, WebApprovalPollsWhilePending) {
  World w({approval("pending"), approval("pending"), approval("pending"), approval("granted")});
  Authorizer auth(w.deps());
  // The label is 156 characters long and ends in a newline. The request shortens it to 100
  // characters (5 + 94 + the ellipsis) and the activity line to 60 (5 + 54 + the ellipsis).
  const std::string label = "echo " + std::string(150, 'a') + "\n";
  EXPECT_EQ(outcome([&] {
              auth.authorize(w.job("j1", "default", "s", true), bashPlan(label, "bash:echo"));
            }),
            "ok");
  auto seen = w.fake.seen();
  ASSERT_EQ(seen.size(), 4u) << "four approval requests and no separate notice";
  const std::string app = "echo " + std::string(94, 'a') + "…";
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].body, approvalRequest("j1", app, "bash")) << i;
    if (i > 0) {
      // Slightly under the default 250 ms pause, because times are taken on arrival and the delay
      // in transit varies.
      EXPECT_GE(seen[i].at - seen[i - 1].at, 240ms) << i;
    }
  }
  EXPECT_EQ(w.activityLines(),
            std::vector<std::string>{"j1 等待网页授权：echo " + std::string(54, 'a') + "…"});
  EXPECT_EQ(w.ui.askCount(), 0u);
}

TEST(Authorize, WebAnswers) {
  struct Case {
    FakeService::Reply reply;
    std::string want;
    bool scoped;     // remembered for the conversation
    bool permanent;  // a rule was added
  } cases[] = {
      {approval("granted"), "ok", false, false},
      {{200, "{}"}, "ok", false, false},
      {{200, R"({"approval":5})"}, "ok", false, false},
      {{200, ""}, "ok", false, false},
      {approval("always"), "ok", true, false},
      {approval("forever"), "ok", true, true},
      {approval("denied"), "denied|学生拒绝了这项操作。", false, false},
      {approval("maybe"), "approval_failed|网页授权没有生效。", false, false},
      {approval("Granted"), "approval_failed|网页授权没有生效。", false, false},
      {approval(""), "approval_failed|网页授权没有生效。", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.body);
    World w({c.reply});
    Authorizer auth(w.deps());
    EXPECT_EQ(outcome([&] {
                auth.authorize(w.job("j1", "default", "a", true), bashPlan("make", "bash:make"));
              }),
              c.want);
    // Each of these replies settles the matter: neither a refusal nor an unknown answer is asked
    // about again.
    EXPECT_EQ(w.fake.seen().size(), 1u);
    EXPECT_EQ(w.perms->remembered("a", "bash:make"), c.scoped);
    // Conversation "b" never asked, so only a permanent rule can cover it.
    EXPECT_EQ(w.perms->remembered("b", "bash:make"), c.permanent);
    if (c.permanent) {
      EXPECT_EQ(w.store->List()[0].Label, "运行命令：make");
    }
  }
}

TEST(Authorize, WebApprovalGivesUpAfterTwentyFailuresInARow) {
  World w({{500, "oops"}});
  AuthDeps d = w.deps();
  // Twenty requests have 19 pauses between them, about 19 seconds at the default interval and
  // about a tenth of a second at this one.
  d.retryInterval = 5ms;
  Authorizer auth(d);
  EXPECT_EQ(outcome([&] {
              auth.authorize(w.job("j1", "default", "s", true), bashPlan("ls", "bash:ls"));
            }),
            "network_error|连接 Lumivar 失败：HTTP 500");
  EXPECT_EQ(w.fake.seen().size(), 20u);
}

TEST(Authorize, PendingResetsTheFailureCount) {
  // Makes 19 + 1 + 19 + 1 = 40 replies. Each run of failures stops one short of the limit of 20;
  // if "pending" didn't reset the count, request 21 would be the twentieth failure and end the
  // flow.
  std::vector<FakeService::Reply> script(19, {502, ""});
  script.push_back(approval("pending"));
  script.insert(script.end(), 19, {502, ""});
  script.push_back(approval("granted"));
  World w(script);
  AuthDeps d = w.deps();
  d.retryInterval = 5ms;
  d.pendingInterval = 5ms;
  Authorizer auth(d);
  EXPECT_EQ(outcome([&] {
              auth.authorize(w.job("j1", "default", "s", true), bashPlan("ls", "bash:ls"));
            }),
            "ok");
  EXPECT_EQ(w.fake.seen().size(), 40u);
}

TEST(Authorize, ServiceStatuses) {
  const std::string tooLarge = std::string("too_large|") + kTooLargeMessage;
  struct Case {
    int status;
    bool web;
    std::string want;
  } cases[] = {
      {409, false, "JobGone"},
      {401, false, "AuthLost"},
      // The plain notice is not retried; every other failure is a network error.
      {413, false, std::string("network_error|连接 Lumivar 失败：") + kTooLargeMessage},
      {500, false, "network_error|连接 Lumivar 失败：HTTP 500"},
      {302, false, "network_error|连接 Lumivar 失败：HTTP 302"},
      {409, true, "JobGone"},
      {401, true, "AuthLost"},
      {413, true, tooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.web ? " web" : " notice"));
    World w({{c.status, "{}"}});
    Authorizer auth(w.deps());
    // "bypassPermissions" goes straight to the plain notice; "default" has to ask, so the same
    // status reaches the approval request instead.
    const std::string mode = c.web ? "default" : "bypassPermissions";
    EXPECT_EQ(
        outcome([&] { auth.authorize(w.job("j1", mode, "s", c.web), bashPlan("ls", "bash:ls")); }),
        c.want);
    EXPECT_EQ(w.fake.seen().size(), 1u);
  }
}

TEST(Authorize, CancelledWhileTheLocalPromptIsOpen) {
  World w;
  w.ui.holdUntilCancelled = true;
  Authorizer auth(w.deps());
  JobPtr job = w.job("j1", "default", "s");
  std::string result;
  // authorize() blocks until the prompt ends, so it runs on its own thread. The result is read
  // only after join(), which makes a lock unnecessary.
  std::thread t(
      [&] { result = outcome([&] { auth.authorize(job, bashPlan("rm -rf x", "bash:rm")); }); });
  // Cancelling earlier could end the job before the prompt opened, and the late click would go
  // untested.
  EXPECT_TRUE(testutil::eventually([&] { return w.ui.asked.fired(); }));
  job->ctx->cancel();
  t.join();
  EXPECT_EQ(result, "Cancelled");
  // The late "forever" is discarded completely: no begin notice, no memory for the conversation
  // and no permanent rule.
  EXPECT_TRUE(w.fake.seen().empty());
  EXPECT_FALSE(w.perms->remembered("s", "bash:rm"));
  EXPECT_TRUE(w.store->List().empty());
}

TEST(Authorize, CancelledWhileWaitingForTheWebPage) {
  // The only reply is "pending" and it repeats, so nothing but the cancellation can end the
  // polling.
  World w({approval("pending")});
  Authorizer auth(w.deps());
  JobPtr job = w.job("j1", "default", "s", true);
  std::string result;
  std::thread t([&] { result = outcome([&] { auth.authorize(job, bashPlan("ls", "bash:ls")); }); });
  testutil::eventually([&] { return w.fake.seen().size() >= 2; });
  job->ctx->cancel();
  t.join();
  EXPECT_EQ(result, "Cancelled");
  EXPECT_GE(w.fake.seen().size(), 2u);
}

TEST(Authorize, RuleLabels) {
  struct Case {
    // An unknown kind gets the general verb, and the newline and tab collapse into one space. The
    // long label is cut to 149 characters plus the ellipsis, 150 in all, not counting the verb.
    std::string kind, label, want;
  } cases[] = {
      {"bash", "git status", "运行命令：git status"},
      {"edit", "/Users/a/x.txt", "修改文件：/Users/a/x.txt"},
      {"teleport", "a\n\tb", "操作：a b"},
      {"mcp", std::string(200, 'm'), "使用 MCP 工具：" + std::string(149, 'm') + "…"},
  };
  for (const Case& c : cases) {
    ActionPlan p;
    p.Kind = c.kind;
    p.Label = c.label;
    EXPECT_EQ(Authorizer::ruleLabel(p), c.want);
  }
}

TEST(DeviceRules, ListRemoveAndBadArguments) {
  World w;
  Authorizer auth(w.deps());
  w.store->Add("bash:git", "运行命令：git");
  w.store->Add("edit:/tmp", "修改文件：/tmp");
  auto rulesJob = [&](json::Value args) {
    JobPtr j = w.job("r", "plan", "s");
    j->Tool = "device_rules";
    j->args = Args(std::move(args));
    return j;
  };
  auto args = [](std::initializer_list<std::pair<const char*, json::Value>> kv) {
    json::Value v = json::Value::object();
    for (const auto& [k, val] : kv) v.set(k, val);
    return v;
  };

  // Runs in every cap, paused included, and in plan mode.
  w.settings->SetCap(CapPaused);
  JobPtr list = rulesJob(args({{"action", "list"}}));
  ActionPlan plan = auth.planRules(list);
  EXPECT_EQ(plan.Class, ClassRead);
  EXPECT_EQ(plan.Kind, "read");
  EXPECT_EQ(plan.Label, "device_rules");
  // Internal and PausedOK together let the plan through the paused cap; Internal alone would be
  // refused there.
  EXPECT_TRUE(plan.Internal && plan.PausedOK);
  EXPECT_EQ(plan.RuleKey, "");
  EXPECT_EQ(plan.Activity, "");
  EXPECT_EQ(outcome([&] { auth.authorize(list, plan); }), "ok");
  json::Value listed = plan.Run(list->ctx);
  std::vector<Rule> rules = w.store->List();
  json::Array want;
  for (const Rule& r : rules) {
    // The expected list is built from the store itself, so the test needn't know the creation
    // times.
    want.push_back(
        json::Value::record({{"key", r.Key}, {"label", r.Label}, {"created", r.Created}}));
  }
  EXPECT_EQ(json::marshal(listed),
            json::marshal(json::Value::record({{"ok", true}, {"rules", want}})));

  // The given key is trimmed and matched without regard to letter case, so " Bash:GIT " removes
  // "bash:git".
  JobPtr remove = rulesJob(args({{"action", "remove"}, {"key", " Bash:GIT "}}));
  ActionPlan removePlan = auth.planRules(remove);
  EXPECT_EQ(json::marshal(removePlan.Run(remove->ctx)), R"({"ok":true,"removed":true})");
  // Running the same plan again finds nothing to remove. That is still a success, with "removed"
  // false.
  EXPECT_EQ(json::marshal(removePlan.Run(remove->ctx)), R"({"ok":true,"removed":false})");
  EXPECT_FALSE(w.store->Has("bash:git"));
  // The list plan made before the removal no longer shows the rule, so it reads the store when
  // run, not when planned.
  EXPECT_EQ(json::marshal(plan.Run(list->ctx)).find("bash:git"), std::string::npos);

  struct Bad {
    json::Value args;
    std::string want;
  } bad[] = {
      {args({{"action", "clear"}}), "invalid_arguments|device_rules 不支持 action=clear"},
      {args({{"action", "List"}}), "invalid_arguments|device_rules 不支持 action=List"},
      {args({}), "invalid_arguments|缺少参数 action。"},
      {args({{"action", 5}}), "invalid_arguments|参数 action 应该是文字。"},
      {args({{"action", "remove"}}), "invalid_arguments|缺少参数 key。"},
      {args({{"action", "remove"}, {"key", true}}), "invalid_arguments|参数 key 应该是文字。"},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(outcome([&] { auth.planRules(rulesJob(b.args)); }), b.want) << json::marshal(b.args);
  }
}

TEST(ChooseFolder, WithAndWithoutAFolder) {
  World w;
  fs::create_directory(w.dir / "Project");
  const std::string folder = (w.dir / "Project").string();
  Authorizer auth(w.deps());

  w.ui.folder = folder;
  w.settings->SetCap(CapPaused);  // needs no approval in any cap
  JobPtr job = w.job("f1", "plan", "s");
  // Called directly, without authorize(): the one begin notice checked below comes from
  // chooseFolder itself.
  json::Value result = auth.chooseFolder(job);
  EXPECT_EQ(
      json::marshal(result),
      json::marshal(json::Value::record({{"ok", true}, {"folder", "Project"}, {"path", folder}})));
  EXPECT_EQ(w.ui.pickLimit, 115s);
  EXPECT_EQ(w.settings->ProjectFolder(), folder);
  EXPECT_EQ(w.resets.load(), 1);
  auto seen = w.fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, idOnly("f1"));
  EXPECT_EQ(w.activityLines(), std::vector<std::string>{"f1 等待你选择项目文件夹"});

  // An empty path means nothing was chosen. That comes back as a failure result, not an exception,
  // and leaves the earlier folder, the reset count and the request count as they were.
  w.ui.folder = "";
  JobPtr none = w.job("f2", "default", "s");
  EXPECT_EQ(json::marshal(auth.chooseFolder(none)),
            json::marshal(failureResult("denied", "未选择本机文件夹。")));
  EXPECT_EQ(w.settings->ProjectFolder(), folder);
  EXPECT_EQ(w.resets.load(), 1);
  EXPECT_EQ(w.fake.seen().size(), 1u);
}

TEST(ChooseFolder, RegisteredItRunsInThePausedCapWhereOtherToolsAreRefused) {
  World w;
  fs::create_directory(w.dir / "Project");
  w.ui.folder = (w.dir / "Project").string();
  w.settings->SetCap(CapPaused);
  Agent::Options o;
  o.origin = w.fake.origin();
  o.token = "token-0123456789abcdef";
  // Shares ownership with an empty pointer, so the agent never deletes the UI. The World is
  // declared before the agent and therefore outlives it.
  o.ui = std::shared_ptr<UI>(std::shared_ptr<UI>(), &w.ui);  // not owned
  Agent agent(std::move(o));
  registerPermissionTools(agent, w.deps());
  agent.registerTool("mac_bash", [](const JobPtr&) { return bashPlan("ls", "ls"); });
  auto run = [&](const std::string& id, const std::string& tool) {
    JobPtr job = agent.newJob(json::Value::record({{"id", id}, {"tool", tool}, {"mode", "plan"}}));
    return json::marshal(*execute(agent, job).result);
  };

  EXPECT_EQ(run("f1", "device_choose_folder"),
            json::marshal(
                json::Value::record({{"ok", true}, {"folder", "Project"}, {"path", w.ui.folder}})));
  EXPECT_EQ(w.settings->ProjectFolder(), w.ui.folder);
  auto seen = w.fake.seen();
  // Exactly one notice shows that running the tool through the agent adds no second one to the
  // notice sent by chooseFolder.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, idOnly("f1"));

  json::Value refused = *json::tryParse(run("b1", "mac_bash"));
  EXPECT_EQ(json::marshal(*refused.find("code")), R"("permission_denied")");
  // The refused command sent nothing, so the count is still the one from choosing the folder.
  EXPECT_EQ(w.fake.seen().size(), 1u);
}

}  // namespace
}  // namespace lumivar

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "cli.h"
#include "local-service/service.h"
#include "testing/lock_util.h"
#include "testing/service_util.h"

extern char** environ;

namespace lumivar {
namespace {

using std::chrono::milliseconds;
using testing::Answer;
using testing::get;
using testing::member;
using testing::post;

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override { service.start(); }
  Answer control(const std::string& what, const std::string& body) {
    return post(service.port(), "/control/" + what, body);
  }
  // Sends the service's current token directly, so the tests need not pair first.
  Answer device(const std::string& endpoint, const std::string& body) {
    return post(service.port(), "/device/" + endpoint, body, service.token());
  }
  // Takes until a job comes (the submitting thread may not have sent it yet).
  Answer takeJob() {
    Answer a;
    // "{}" is two characters long, so a longer body means that a job came. Each empty take is held
    // for about 300 ms, which makes 50 tries last about 15 s, less than the 20 s that the
    // submitting threads wait.
    for (int i = 0; i < 50 && a.body.size() <= 2; ++i) a = device("take", "{}");
    return a;
  }
  // The short hold keeps takes on an empty queue quick.
  LocalService service{LocalServiceOptions{.takeHold = milliseconds(300)}};
};

TEST_F(ControlTest, SubmitWaitsForTheResult) {
  auto submitted = std::async(std::launch::async, [&] {
    // 1e400 is too large for a double, so it survives only if the number's text is carried through
    // unchanged. The job has no id, which makes the service assign one.
    return control("submit",
                   R"({"job":{"tool":"mac_read","arguments":{"n":1e400}},"wait_ms":20000})");
  });
  Answer take = takeJob();
  std::optional<json::Value> job = take.json();
  ASSERT_TRUE(job && job->find("job")) << take.body;
  // The id comes from the take, as the submitting thread is still blocked and has not seen it yet.
  const std::string id = *job->find("job")->find("id")->asString();
  EXPECT_EQ(json::marshal(*job->find("job")->find("arguments")), R"({"n":1e400})");
  ASSERT_EQ(device("result", R"({"id":")" + id + R"(","result":{"ok":true,"x":"é"}})").status, 200);

  // Returns only now that a result is stored; calling it before the take would block until the
  // wait ran out.
  Answer done = submitted.get();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, R"({"id":")" + id + R"(","result":{"ok":true,"x":"é"}})");
  EXPECT_EQ(get(service.port(), "/control/results?id=" + id).body, R"([{"ok":true,"x":"é"}])");

  // Without a wait, or when no result comes in time, the result is null.
  EXPECT_EQ(member(control("submit", R"({"job":{"id":"q"}})"), "result"), "null");
  // The wait of 50 ms ends without a result, but the job stays queued and is taken below.
  EXPECT_EQ(control("submit", R"({"job":{"id":"w"},"wait_ms":50})").body,
            R"({"id":"w","result":null})");
  // The raw text has a string where the job object would be, so there is no id to report.
  EXPECT_EQ(control("submit", R"({"raw":"{\"job\":\"text\"}"})").body,
            R"({"id":"","result":null})");
  // Jobs come out in the order they were submitted, and the raw one is sent exactly as written.
  EXPECT_EQ(device("take", "{}").body, R"({"job":{"id":"q"}})");
  EXPECT_EQ(device("take", "{}").body, R"({"job":{"id":"w"}})");
  EXPECT_EQ(device("take", "{}").body, R"({"job":"text"})");
}

TEST_F(ControlTest, CancelApprovalsInjectAndReceived) {
  ASSERT_EQ(control("submit", R"({"job":{"id":"a"}})").status, 200);
  ASSERT_EQ(control("cancel", R"({"id":"a"})").status, 200);
  // An id missing from the answer tells the device side that the job is no longer wanted.
  EXPECT_EQ(member(device("heartbeat", R"({"jobs":["a"]})"), "jobs"), "[]");

  ASSERT_EQ(control("approvals", R"({"id":"a","answers":["pending","forever"]})").status, 200);
  // begin answers with an approval only if "app" or "operation" is present.
  const std::string ask = R"({"id":"a","app":"x","operation":"bash"})";
  // Each begin uses up one queued answer; once both are gone, the third gets the default
  // "granted".
  EXPECT_EQ(member(device("begin", ask), "approval"), R"("pending")");
  EXPECT_EQ(member(device("begin", ask), "approval"), R"("forever")");
  EXPECT_EQ(member(device("begin", ask), "approval"), R"("granted")");

  // Injections for one endpoint are used in the order added, each for its count: two answers of
  // {"job":"a"}, then the redirect, then the dropped connection. The fifth heartbeat finds none
  // left and is answered normally.
  ASSERT_EQ(control("inject",
                    R"({"endpoint":"device/heartbeat","status":200,"body":{"job":"a"},"count":2})")
                .status,
            200);
  ASSERT_EQ(
      control(
          "inject",
          R"({"endpoint":"device/heartbeat","status":302,"headers":{"Location":"/x"},"delay_ms":100})")
          .status,
      200);
  ASSERT_EQ(control("inject", R"({"endpoint":"device/heartbeat","drop":true})").status, 200);
  EXPECT_EQ(device("heartbeat", "{}").body, R"({"job":"a"})");
  EXPECT_EQ(device("heartbeat", "{}").body, R"({"job":"a"})");
  Answer moved = device("heartbeat", "{}");
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.headers.find("Location")->second, "/x");
  // Status 0 is what post reports when the connection ends without an answer.
  EXPECT_EQ(device("heartbeat", "{}").status, 0);
  EXPECT_EQ(device("heartbeat", "{}").status, 200);

  Answer list = get(service.port(), "/control/received?endpoint=device/begin");
  std::optional<json::Value> v = list.json();
  ASSERT_TRUE(v && v->isArray()) << list.body;
  ASSERT_EQ(v->asArray()->size(), 3u);
  const json::Value& first = (*v->asArray())[0];
  EXPECT_EQ(*first.find("authorization")->asString(), "Bearer " + service.token());
  // "body" is the text as sent, while "json" is the parsed value written out again, which puts
  // "app" before "id".
  EXPECT_EQ(*first.find("body")->asString(), ask);
  EXPECT_EQ(json::marshal(*first.find("json")), R"({"app":"x","id":"a","operation":"bash"})");
  EXPECT_TRUE(first.find("time_ms")->isNumber());
  EXPECT_EQ(get(service.port(), "/control/received?endpoint=device/none").body, "[]");

  Answer info = get(service.port(), "/control/info");
  EXPECT_EQ(member(info, "port"), std::to_string(service.port()));
  EXPECT_EQ(member(info, "code"), "\"" + service.code() + "\"");
}

TEST_F(ControlTest, MalformedControlRequestsAre400) {
  // The cases cover bodies that are not JSON or not an object, missing fields, wrong types and a
  // status out of range. Two injections name device/take so that one added by mistake would show
  // in the take at the end.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"submit", "[]"},
      {"submit", "not json"},
      {"submit", R"({"wait_ms":5})"},
      {"submit", R"({"raw":5})"},
      {"submit", R"({"job":{},"wait_ms":"soon"})"},
      {"cancel", R"({"id":5})"},
      {"approvals", R"({"id":"a","answers":"granted"})"},
      {"approvals", R"({"id":"a","answers":["granted",1]})"},
      {"inject", R"({"status":500})"},
      {"inject", R"({"endpoint":"device/take","status":"500"})"},
      {"inject", R"({"endpoint":"device/take","status":42})"},
  };
  for (const auto& [what, body] : cases) EXPECT_EQ(control(what, body).status, 400) << what << body;
  // None of them queued a job or an injection.
  EXPECT_EQ(device("take", "{}").body, "{}");
}

struct CliRun {
  int status;
  std::string out, err;
};

// Runs the command line in this process. whileServing is called only for serve, once the port line
// is printed, and gets the output so far; when it returns, the service stops.
CliRun cli(std::vector<std::string> args,
           std::function<void(const std::string&)> whileServing = {}) {
  std::ostringstream out, err;
  int status = runCli(args, out, err, [&] {
    if (whileServing) whileServing(out.str());
  });
  return {status, out.str(), err.str()};
}

TEST(Cli, UsageErrorsExit2) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus"},
      {"serve", "extra"},
      {"serve", "--port", "70000"},
      {"serve", "--port", "12x"},
      {"serve", "--code", ""},
      {"serve", "--wait-ms", "1"},
      {"info"},
      {"info", "--port"},
      {"submit", "--port", "1"},
      {"submit", "--port", "1", "not json"},
      {"submit", "--port", "1", "{}", "--wait-ms", "-1"},
      {"cancel", "--port", "1"},
      {"approvals", "--port", "1", "id"},
      {"browser-code", "--port", "1", "extra"},
  };
  for (const auto& args : cases) {
    CliRun r = cli(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ControlTest, CliClientCommands) {
  const std::string port = std::to_string(service.port());
  CliRun info = cli({"info", "--port", port});
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.out, R"({"code":")" + service.code() + R"(","port":)" + port + R"(,"token":")" +
                          service.token() + "\"}\n");

  auto submitted = std::async(std::launch::async, [&] {
    return cli({"submit", "--port", port, R"({"id":"c1","tool":"mac_env"})", "--wait-ms", "20000"});
  });
  EXPECT_EQ(takeJob().body, R"({"job":{"id":"c1","tool":"mac_env"}})");
  device("result", R"({"id":"c1","result":{"ok":true}})");
  CliRun done = submitted.get();
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "{\"id\":\"c1\",\"result\":{\"ok\":true}}\n");

  EXPECT_EQ(cli({"approvals", "--port", port, "c2", "denied", "pending"}).status, 0);
  EXPECT_EQ(member(device("begin", R"({"id":"c2","app":"a"})"), "approval"), R"("denied")");
  EXPECT_EQ(cli({"cancel", "--port", port, "c1"}).status, 0);

  CliRun code = cli({"browser-code", "--port", port});
  EXPECT_EQ(code.status, 0) << code.err;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(code.out, m, std::regex(R"re(\{"code":"([A-Za-z0-9_-]{24})"\}\n)re")))
      << code.out;
  EXPECT_EQ(post(service.port(), "/device/pair", R"({"code":")" + m[1].str() + R"("})").status,
            200);
  EXPECT_EQ(post(service.port(), "/device/pair", R"({"code":")" + m[1].str() + R"("})").status,
            401);

  // Nothing listens on a port that was just freed.
  LocalService gone;
  gone.start();
  const std::string freed = std::to_string(gone.port());
  gone.stop();
  CliRun unreachable = cli({"info", "--port", freed});
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_NE(unreachable.err.find("cannot reach"), std::string::npos);
}

TEST(Cli, ServePrintsPortAndCodeAndServes) {
  std::string seen;
  CliRun r = cli({"serve", "--code", "cli-code-01234567890123", "--take-hold-ms", "0"},
                 [&](const std::string& out) {
                   seen = out;
                   std::smatch m;
                   // A failed ASSERT leaves only this lambda, so serve still goes on to stop the
                   // service.
                   ASSERT_TRUE(std::regex_match(out, m, std::regex("port=(\\d+) code=(\\S+)\n")));
                   EXPECT_EQ(m[2], "cli-code-01234567890123");
                   // Pairing with the given code shows both that the service answers during the
                   // wait and that --code reached it.
                   Answer pair = post(std::stoi(m[1]), "/device/pair",
                                      R"({"code":"cli-code-01234567890123"})");
                   EXPECT_EQ(pair.status, 200);
                 });
  EXPECT_EQ(r.status, 0);
  // Would fail if runCli returned without ever calling the wait callback.
  EXPECT_FALSE(seen.empty());
}

// The real program: one line on standard output, then SIGTERM ends it with 0.
TEST(Cli, ProgramStopsOnSigterm) {
  const std::string program = std::string(LUMIVAR_BINARY_DIR) + "/bin/lumivar-local-service";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  for (int fd : fds) ASSERT_NE(::fcntl(fd, F_SETFD, FD_CLOEXEC), -1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("serve"),
                             nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  ASSERT_EQ(spawned, 0);
  // Reaps the child on every path.
  struct Child {
    pid_t pid;
    int status = -1;
    bool reaped = false;
    ~Child() {
      if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } child{pid};

  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex("port=(\\d+) code=([A-Za-z0-9_-]{24})")))
      << line;
  EXPECT_EQ(member(get(std::stoi(m[1]), "/control/info"), "code"), "\"" + m[2].str() + "\"");

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  testutil::eventually([&] {
    child.reaped = child.reaped || waitpid(pid, &child.status, WNOHANG) == pid;
    return child.reaped;
  });
  ASSERT_TRUE(child.reaped) << "did not stop within a minute";
  EXPECT_TRUE(WIFEXITED(child.status));
  EXPECT_EQ(WEXITSTATUS(child.status), 0);
}

}  // namespace
}  // namespace lumivar

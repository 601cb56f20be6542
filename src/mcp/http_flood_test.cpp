// A server that floods the helper with requests inside one event stream
// (tests/mcp/flood_server.js): every request is answered, by a bounded
// number of reply POSTs on a few connections, with the process's descriptors limited to
// 256 as a Mac application's are, while other exchanges on the same HTTP
// client go on unharmed. And the reply queue's own rules.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/errors.h"
#include "base/json.h"
#include "base/process.h"
#include "mcp/answers.h"
#include "mcp/http_transport.h"
#include "mcp/reply_queue.h"
#include "testing/child_test.h"
#include "testing/lock_util.h"

namespace lumivar {
namespace {

using namespace std::chrono_literals;

const std::string kFloodServer = LUMIVAR_SOURCE_DIR "/tests/mcp/flood_server.js";

// flood_server.js on a loopback port of its own choosing; it ends when its
// input closes, and its group is stopped at the end either way.
class FloodServer {
 public:
  FloodServer() {
    auto started = Process::start({.path = "node",
                                   .args = {kFloodServer},
                                   .stdinPipe = true,
                                   .onStdout = [this](std::string_view out) {
                                     std::lock_guard<std::mutex> g(mu_);
                                     output_.append(out);
                                     cv_.notify_all();
                                   }});
    if (!started.ok()) {
      ADD_FAILURE() << "node: " << started.error().text;
      return;
    }
    process_.emplace(std::move(started).value());
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, 30s, [this] { return output_.find('\n') != std::string::npos; })) {
      ADD_FAILURE() << "the flood server did not start";
    }
  }
  ~FloodServer() {
    if (process_) killProcessGroup(*process_);
  }
  std::string url() const {
    std::lock_guard<std::mutex> g(mu_);
    return "http://127.0.0.1:" + output_.substr(0, output_.find('\n')) + "/mcp";
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  std::optional<Process> process_;
};

// Descriptors open in this process, among the first `limit`.
int openDescriptors(int limit) {
  int n = 0;
  for (int fd = 0; fd < limit; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
  return n;
}

std::string member(const std::string& raw, std::string_view key) {
  const std::optional<json::Value> v = json::tryParse(raw);
  const json::Value* m = v ? v->find(key) : nullptr;
  return m ? json::marshal(*m) : "<none>";
}

std::string flood(int count) {
  return R"({"name":"flood","arguments":{"count":)" + std::to_string(count) + "}}";
}

TEST(HttpFlood, AtTheDescriptorLimit) {
  LUMIVAR_CHILD_TEST_ONLY();
  constexpr int kLimit = 256;
  constexpr int kPings = 20000;
  FloodServer server;
  // The server is started first: its descriptors are its own.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = kLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);

  auto client = std::make_shared<HttpClient>();
  const AnswerServer answer = [](std::string_view method) { return answerServerFor("", method); };
  auto flooded = openHttpTransport(client, server.url(), {}, answer);
  auto other = openHttpTransport(client, server.url(), {}, answer);
  const ContextPtr ctx = withTimeout(background(), 5min);

  // Another job's exchanges on the same client while the flood goes on.
  std::atomic<bool> flooding{true};
  std::atomic<int> othersOK{0}, othersFailed{0}, mostDescriptors{0};
  std::string otherFailure;
  std::thread others([&] {
    while (flooding) {
      auto r = other->Call(ctx, "tools/call", R"({"name":"echo","arguments":{"text":"hi"}})");
      if (r.ok() && r->Result.find("\"hi\"") != std::string::npos) {
        ++othersOK;
      } else if (++othersFailed == 1) {
        otherFailure = r.ok() ? r->Result : r.error().message;
      }
      mostDescriptors = std::max(mostDescriptors.load(), openDescriptors(kLimit));
      std::this_thread::sleep_for(20ms);
    }
  });
  auto r = flooded->Call(ctx, "tools/call", flood(kPings));
  flooding = false;
  others.join();

  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(member(r->Result, "replies"), std::to_string(kPings));
  // Replies went out a few at a time on a few connections (the server
  // counts them, the other job's and idle kept-alive ones included), not one
  // connection per request.
  const std::string most = member(r->Result, "mostConnections");
  ASSERT_NE(most.find_first_of("0123456789"), std::string::npos) << most;
  EXPECT_LE(std::stoi(most), 8);
  EXPECT_GT(othersOK.load(), 0);
  EXPECT_EQ(othersFailed.load(), 0) << otherFailure;
  EXPECT_LT(mostDescriptors.load(), 64);
}

TEST(HttpFlood, RequestsInAStreamAreAnsweredInBoundedResources) {
  const testutil::ChildRun run = testutil::runChildTest("HttpFlood.AtTheDescriptorLimit");
  EXPECT_TRUE(run.passed) << run.output;
}

TEST(ReplyQueue, HoldsBackWhenFullAndDropsWhatIsLeftOnClose) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> sending{0}, mostSending{0}, sent{0};
  ReplyQueue q(
      [&](const std::string&) {
        const int now = ++sending;
        mostSending = std::max(mostSending.load(), now);
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return release; });
        --sending;
        ++sent;
      },
      /*capacity=*/3, /*workers=*/2);

  // Two replies being sent, three queued: the queue is full.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(q.push(background(), "r" + std::to_string(i)));
    if (i < 2) testutil::eventually([&] { return sending == i + 1; });
  }
  // A push to a full queue waits, and gives up with its context.
  EXPECT_FALSE(q.push(withTimeout(background(), 100ms), "late"));

  // It waits for room, and goes in once there is some.
  std::atomic<bool> pushed{false};
  std::thread waiter([&] { pushed = q.push(background(), "r5"); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pushed.load());
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_TRUE(pushed.load());
  testutil::eventually([&] { return sent == 6; });
  EXPECT_EQ(sent.load(), 6);
  EXPECT_EQ(mostSending.load(), 2);
  EXPECT_EQ(q.mostWorkers(), 2u);

  // Closing drops what is queued; later pushes are refused at once.
  {
    std::lock_guard<std::mutex> g(mu);
    release = false;
  }
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(q.push(background(), "x"));
  testutil::eventually([&] { return sending == 2; });
  std::thread closer([&] { q.close(); });
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  closer.join();
  EXPECT_EQ(sent.load(), 8);
  EXPECT_FALSE(q.push(background(), "after close"));
}

}  // namespace
}  // namespace lumivar

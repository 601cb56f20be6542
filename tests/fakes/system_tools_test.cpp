// The stand-ins that act: ditto copies, ps reports live processes, open
// plays the pairing page's browser against a loopback listener and starts
// bundles.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "fakes/plist.h"
#include "fakes/sim_dir.h"
#include "fakes/sim_tools_util.h"
#include "testing/env.h"
#include "testing/lock_util.h"

namespace lumivar {
namespace {

using namespace testutil;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Uses lstat, so a symlink reports its own mode and not its target's. The zeroed struct makes a
// missing path give 0, which matches none of the modes expected below.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode;
}

TEST(Ditto, CopiesAFolderWithModesAndLinks) {
  SimDir sim;
  TempDir work;
  const fs::path src = work / "Lumivar Helper.app";
  // The script gets 0755, the plist 0600 and Resources 0700, so a copy that gave everything one
  // default mode would fail at least one of the checks below.
  writeScript(src / "Contents/MacOS/lumivar-helper", "exit 0\n");
  writeAll(src / "Contents/Info.plist", "<plist/>");
  fs::permissions(src / "Contents/Info.plist", fs::perms(0600));
  writeAll(src / "Contents/Resources/secret", "s");
  fs::permissions(src / "Contents/Resources", fs::perms(0700));
  fs::create_symlink("MacOS/lumivar-helper", src / "Contents/link");
  // The target does not exist, so a copy that followed links instead of recreating them could not
  // produce this entry.
  fs::create_symlink("/nowhere/at/all", src / "Contents/dangling");
  // Access and modification time are both set far in the past, so a copy stamped with the current
  // time cannot pass. This has to come after the plist is written, because writing updates the
  // modification time.
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, (src / "Contents/Info.plist").c_str(), old, 0);

  // The test never creates the Applications folder, so ditto has to make the missing parents of
  // its destination.
  const fs::path dst = work / "Applications/Lumivar Helper.app.installing";
  RunOutput r = runTool("/usr/bin/ditto", {"--noqtn", src.string(), dst.string()});
  ASSERT_TRUE(r.ok()) << r.output;
  // The mask 07777 drops the file type bits that lstat reports along with the permissions.
  EXPECT_EQ(modeOf(dst / "Contents/MacOS/lumivar-helper") & 07777, 0755u);
  EXPECT_EQ(modeOf(dst / "Contents/Info.plist") & 07777, 0600u);
  EXPECT_EQ(modeOf(dst / "Contents/Resources") & 07777, 0700u);
  EXPECT_EQ(readAll(dst / "Contents/Resources/secret"), "s");
  EXPECT_EQ(readAll(dst / "Contents/MacOS/lumivar-helper"), "#!/bin/sh\nexit 0\n");
  EXPECT_TRUE(fs::is_symlink(dst / "Contents/link"));
  // Compares the stored link text, so a relative target has to stay relative and not be resolved
  // against the source.
  EXPECT_EQ(fs::read_symlink(dst / "Contents/link"), "MacOS/lumivar-helper");
  EXPECT_EQ(fs::read_symlink(dst / "Contents/dangling"), "/nowhere/at/all");
  struct stat st {};
  ::stat((dst / "Contents/Info.plist").c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(sim.execs("ditto").size(), 1u);

  // Into an existing folder: merged, files replaced.
  writeAll(src / "Contents/Info.plist", "<plist>2</plist>");
  // This file exists only in the destination; its survival tells a merge from a delete followed by
  // a fresh copy.
  writeAll(dst / "Contents/extra", "kept");
  ASSERT_TRUE(runTool("/usr/bin/ditto", {src.string(), dst.string()}).ok());
  EXPECT_EQ(readAll(dst / "Contents/Info.plist"), "<plist>2</plist>");
  EXPECT_EQ(readAll(dst / "Contents/extra"), "kept");

  // A missing source must fail before anything is created at the destination, which the last check
  // of this test confirms.
  RunOutput missing = runTool(
      "/usr/bin/ditto", {"--noqtn", (work / "gone.app").string(), (work / "out.app").string()});
  EXPECT_EQ(missing.status.code, 1);
  EXPECT_EQ(missing.output,
            "ditto: " + (work / "gone.app").string() + ": No such file or directory\n");
  EXPECT_FALSE(fs::exists(work / "out.app"));
}

// The installer's fallback: ditto fails with --noqtn, then copies without it.
TEST(Ditto, OverrideForTheFirstCallOnly) {
  SimDir sim;
  TempDir work;
  writeAll(work / "a.app/Contents/x", "x");
  // With "times" 1 the first call finds a count of 0, which is below 1, and gets the scripted
  // failure. The second finds 1, so the override no longer applies and the real copy runs.
  sim.configure(R"({"tools": {"ditto": {"exit": 1, "stderr": "ditto: no space\n", "times": 1}}})");
  const std::vector<std::string> args = {(work / "a.app").string(), (work / "b.app").string()};
  RunOutput first = runTool("/usr/bin/ditto", {"--noqtn", args[0], args[1]});
  EXPECT_EQ(first.status.code, 1);
  EXPECT_EQ(first.output, "ditto: no space\n");
  // An override answers before the copying code is reached, so the failed call leaves no partial
  // bundle.
  EXPECT_FALSE(fs::exists(work / "b.app"));
  EXPECT_TRUE(runTool("/usr/bin/ditto", args).ok());
  EXPECT_EQ(readAll(work / "b.app/Contents/x"), "x");
}

TEST(Ps, PrintsTheExecutablePathOfALiveProcessOnly) {
  SimDir sim;
  auto sleeper = Process::start(ProcessOptions{.path = "sleep", .args = {"600"}});
  ASSERT_TRUE(sleeper.ok()) << sleeper.error().text;
  const std::string pid = std::to_string(sleeper->pid());
  // readlink does not terminate its result; the zero fill and the one byte held back below keep
  // exe a valid C string.
  char exe[4096] = {};
  // The expected path comes from the kernel, because "sleep" may resolve through a symlink to a
  // differently named executable.
  ASSERT_GT(::readlink(("/proc/" + pid + "/exe").c_str(), exe, sizeof exe - 1), 0);

  RunOutput live = runTool("/bin/ps", {"-p", pid, "-o", "comm="});
  EXPECT_TRUE(live.ok());
  EXPECT_EQ(live.output, std::string(exe) + "\n");
  EXPECT_EQ(std::string(exe).front(), '/');

  // Ended but not yet reaped (a Process is reaped when destroyed): dead to ps.
  sleeper->kill();
  // A signal takes effect asynchronously, so wait for the zombie state. The pid still has its
  // /proc entry then, which means ps must look at the state and not just at whether the entry
  // exists.
  eventually([&] { return !processLives(sleeper->pid()); });
  RunOutput dead = runTool("/bin/ps", {"-p", pid, "-o", "comm="});
  EXPECT_EQ(dead.status.code, 1);
  EXPECT_EQ(dead.output, "");
  sleeper = Process::start(ProcessOptions{.path = "true"});  // the old one is reaped here

  // This pid is above the largest one Linux hands out, so no live process can have it by chance.
  EXPECT_EQ(runTool("/bin/ps", {"-p", "999999999", "-o", "comm="}).status.code, 1);
  EXPECT_EQ(runTool("/bin/ps", {"-ax"}).status.code, 1) << "other forms are not simulated";
  // Live, dead, unknown pid and unsupported form: failing calls are recorded like successful ones.
  EXPECT_EQ(sim.execs("ps").size(), 4u);
}

// A loopback listener that answers as the helper's pairing listener does:
// 303 to the origin for the expected request line, 404 otherwise, with a
// deadline of 1.5 s per connection. It records what each connection sent.
class PairingListener {
 public:
  // What one connection sent until the blank line, the deadline or the close. reads counts the
  // recv calls that returned data, which tells a trickled request from one sent whole.
  struct Seen {
    std::string text;
    int reads = 0;
  };
  // The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
  // back. The thread starts last, once fd_ and port_ are set; clients can connect from listen on,
  // even before the first accept.
  explicit PairingListener(std::string state) : state_(std::move(state)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the socket is closed, so serve never polls a closed descriptor. An
  // idle serve notices the flag within about 20 ms; a connection in progress is finished first.
  ~PairingListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, since the serving thread may still be appending.
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  // Handles one connection at a time, so seen_ is in the order of acceptance and the tests can
  // index it by visit.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Seen s;
      const auto deadline = Clock::now() + std::chrono::milliseconds(1500);
      char buf[4096];
      // The deadline covers the whole request and does not restart with each byte, so a slow
      // sender is cut off even while data keeps coming. Whatever has arrived by then is still
      // answered.
      while (s.text.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
        pollfd q{c, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The remaining time is rounded down to whole milliseconds, so 0.4 ms becomes 0; adding 1
        // makes poll wait instead of spinning through the last fraction.
        if (::poll(&q, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        ++s.reads;
        s.text.append(buf, static_cast<size_t>(n));
      }
      // The match is anchored at the start and needs the line's closing CRLF, so a truncated
      // request gets 404, as does a code that is not exactly 24 characters long. state_ goes into
      // the pattern unescaped and must therefore hold no regex metacharacters.
      const bool match = std::regex_search(
          s.text,
          std::regex("^GET /link\\?state=" + state_ + "&code=[A-Za-z0-9_-]{24} HTTP/1\\.[01]\r\n"));
      // The zero length and "Connection: close" mark the end of the answer for the client. It is
      // sent with MSG_NOSIGNAL so that a client that has already gone does not end the test
      // process with SIGPIPE.
      const std::string answer =
          std::string("HTTP/1.1 ") +
          (match ? "303 See Other\r\nLocation: http://127.0.0.1:9/" : "404 Not Found") +
          "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nContent-Length: "
          "0\r\nConnection: close\r\n\r\n";
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
      std::lock_guard lk(mu_);
      seen_.push_back(std::move(s));
    }
  }

  const std::string state_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it while the serving thread reads it without the lock.
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

const std::string kState = "0123456789abcdef0123456789abcdef";
// 24 characters from the listener's accepted alphabet, so this code gets the 303 where "short"
// gets 404.
const std::string kCode = "GtFvT-bJNSGaY4KIlSkDUwyA";

// The listener's port and the state travel in the fragment, as "#assistant=5000.<state>" for port
// 5000; the port before the fragment is a different one.
std::string pairingURL(int port) {
  return "http://127.0.0.1:1/#assistant=" + std::to_string(port) + "." + kState;
}

// Waits for the detached browser process to finish its visits.
void waitForBrowser(SimDir& sim) {
  // The record must be there before its pid is read. A failed ASSERT leaves only this helper, not
  // the calling test.
  ASSERT_EQ(sim.calls("open").size(), 1u);
  const pid_t browser = static_cast<pid_t>(number(sim.calls("open")[0], "pid"));
  eventually([&] { return !processLives(browser); });
}

TEST(OpenBrowser, SendsTheRequestsThenTheCode) {
  SimDir sim;
  PairingListener listener(kState);
  // In the raw string \r\n stays a JSON escape that the parser decodes. {port} and {state} are
  // filled in by the browser, as the expected texts below show.
  sim.configure(R"({"browser": {"code": ")" + kCode + R"(", "delay": 1, "requests": [
      "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n",
      "GET /link?state={state}&code=short HTTP/1.1\r\n\r\n"]}})");
  const auto t = Clock::now();
  RunOutput r = runTool("/usr/bin/open", {pairingURL(listener.port())});
  ASSERT_TRUE(r.ok()) << r.output << r.failure().value_or("");
  waitForBrowser(sim);
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(Clock::now() - t, std::chrono::seconds(1)) << "the delay comes before the code";

  const auto seen = listener.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].text, "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(listener.port()) + "\r\n\r\n");
  // Scripted requests go out exactly as written, with no Host header added; the browser's own
  // request with the code carries one.
  EXPECT_EQ(seen[1].text, "GET /link?state=" + kState + "&code=short HTTP/1.1\r\n\r\n");
  EXPECT_EQ(seen[2].text, "GET /link?state=" + kState + "&code=" + kCode +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(listener.port()) +
                              "\r\n\r\n");
  const auto answers = sim.calls("browser");
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(text(answers[0], "request"), "GET /favicon.ico HTTP/1.1");
  EXPECT_EQ(number(answers[0], "status"), 404);
  // A 404 has no Location header, and the record says so with a null member rather than by leaving
  // it out. The ASSERT protects the dereference that follows.
  ASSERT_TRUE(answers[0].find("location"));
  EXPECT_TRUE(answers[0].find("location")->isNull());
  EXPECT_EQ(number(answers[1], "status"), 404);
  EXPECT_EQ(text(answers[2], "request"),
            "GET /link?state=" + kState + "&code=" + kCode + " HTTP/1.1");
  EXPECT_EQ(number(answers[2], "status"), 303);
  EXPECT_EQ(text(answers[2], "location"), "http://127.0.0.1:9/");
}

// Byte by byte over 3 s: the listener's 1.5 s deadline passes first.
TEST(OpenBrowser, SlowRequestsTrickleIn) {
  SimDir sim;
  PairingListener listener(kState);
  sim.configure(R"({"browser": {"code": ")" + kCode +
                R"(", "slow": true, "requests": ["GET /favicon.ico HTTP/1.1\r\n\r\n"]}})");
  ASSERT_TRUE(runTool("/usr/bin/open", {pairingURL(listener.port())}).ok());
  waitForBrowser(sim);
  const auto seen = listener.seen();
  ASSERT_EQ(seen.size(), 2u);
  // 29 bytes over 3 s are about 100 ms apart, so some 14 arrive before the deadline. Asking for
  // more than 5 reads leaves room for bytes that arrive together.
  EXPECT_GT(seen[0].reads, 5) << seen[0].text;
  EXPECT_TRUE(std::string("GET /favicon.ico HTTP/1.1\r\n\r\n").starts_with(seen[0].text));
  // 29 is the length of the full request, including its final blank line.
  EXPECT_LT(seen[0].text.size(), 29u) << "the deadline passed before the end";
  const auto answers = sim.calls("browser");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(number(answers[0], "status"), 404);
  EXPECT_EQ(number(answers[1], "status"), 303) << "the code itself is not slow";
}

TEST(OpenBrowser, OnlyRecordsWithoutABrowserOrAPairingFragment) {
  SimDir sim;
  PairingListener listener(kState);
  // Nothing is configured yet, so even a valid pairing URL starts no browser. The next two calls
  // have a browser but no pairing fragment.
  ASSERT_TRUE(runTool("/usr/bin/open", {pairingURL(listener.port())}).ok());
  sim.configure(R"({"browser": {"code": ")" + kCode + R"("}})");
  ASSERT_TRUE(runTool("/usr/bin/open", {"http://127.0.0.1:1/#helper-uninstalled"}).ok());
  ASSERT_TRUE(runTool("/usr/bin/open", {"x-apple.systempreferences:com.apple.preference"}).ok());
  EXPECT_EQ(sim.execs("open").size(), 3u);
  EXPECT_TRUE(sim.calls("open").empty());
  EXPECT_TRUE(sim.calls("browser").empty());
  EXPECT_TRUE(listener.seen().empty());
}

// A browser with nobody listening records the failed visit and ends.
TEST(OpenBrowser, NobodyListening) {
  SimDir sim;
  int port = 0;
  {
    // Borrows a port the kernel had free and closes it at the end of the scope, so that connecting
    // to it is refused.
    PairingListener gone(kState);
    port = gone.port();
  }
  sim.configure(R"({"browser": {"code": ")" + kCode + R"("}})");
  ASSERT_TRUE(runTool("/usr/bin/open", {pairingURL(port)}).ok());
  waitForBrowser(sim);
  const auto answers = sim.calls("browser");
  ASSERT_EQ(answers.size(), 1u);
  // Status 0 stands for a visit that got no HTTP answer.
  EXPECT_EQ(number(answers[0], "status"), 0);
  EXPECT_NE(text(answers[0], "error").find("connect"), std::string::npos);
}

TEST(OpenBundle, StartsTheBundleExecutableWithItsArguments) {
  SimDir sim;
  TempDir work;
  // Set before open runs; the script echoes it, which shows that the environment reaches the
  // started program.
  ScopedEnv marker("LUMIVAR_OPEN_TEST", "inherited");
  const fs::path bundle = work / "Downloads/Lumivar Helper.app";
  writeAll(bundle / "Contents/Info.plist",
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleExecutable</key>\n\t<string>lumivar-helper</string>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>com.lumivar.helper</string>\n"
           "</dict>\n</plist>\n");
  // The script writes to a temporary name and renames it, so the wait for ".ran" cannot see a
  // half-written file.
  writeScript(bundle / "Contents/MacOS/lumivar-helper",
              "echo \"$0|$*|$LUMIVAR_OPEN_TEST\" > \"$0.ran.tmp\"; mv \"$0.ran.tmp\" \"$0.ran\"\n");
  RunOutput r = runTool("/usr/bin/open", {"-n", bundle.string(), "--args", "--reconnect", "a b"});
  ASSERT_TRUE(r.ok()) << r.output;
  ASSERT_EQ(sim.calls("open").size(), 1u);
  const json::Value started = sim.calls("open")[0];
  const std::string exe = (bundle / "Contents/MacOS/lumivar-helper").string();
  EXPECT_EQ(text(started, "executable"), exe);
  // Checked on the record because the script's $* joins arguments with spaces and could not tell
  // "a b" from two arguments.
  EXPECT_EQ(json::marshal(*started.find("args")), R"(["--reconnect","a b"])");
  eventually([&] { return fs::exists(exe + ".ran"); });
  EXPECT_EQ(readAll(exe + ".ran"), exe + "|--reconnect a b|inherited\n");
  eventually([&] { return !processLives(static_cast<pid_t>(number(started, "pid"))); });

  RunOutput missing = runTool("/usr/bin/open", {"-n", (work / "None.app").string()});
  EXPECT_EQ(missing.status.code, 1);
  EXPECT_NE(missing.output.find("does not exist"), std::string::npos) << missing.output;
  // A readable plist that names no executable must fail too, and like the missing bundle it adds
  // no "open" record.
  writeAll(bundle / "Contents/Info.plist", "<plist version=\"1.0\"><dict/></plist>");
  RunOutput noExecutable = runTool("/usr/bin/open", {"-n", bundle.string(), "--args", "x"});
  EXPECT_EQ(noExecutable.status.code, 1);
  EXPECT_EQ(sim.calls("open").size(), 1u);
}

#ifdef LUMIVAR_SIM_BUNDLE
// The sim flavour's bundle is whole on its own: a copy of the helper, and an
// Info.plist that open reads, with the agent's label as its identifier.
TEST(SimBundle, HoldsACopyOfTheHelperAndItsIdentity) {
  const fs::path bundle = LUMIVAR_SIM_BUNDLE;
  const fs::path exe = bundle / "Contents/MacOS/lumivar-helper";
  // Checked separately because reading through a symlink would give the same bytes and pass the
  // comparison below.
  EXPECT_FALSE(fs::is_symlink(exe));
  EXPECT_EQ(readAll(exe), readAll(LUMIVAR_SIM_HELPER));
  auto info = sim::parsePlist(readAll(bundle / "Contents/Info.plist"));
  ASSERT_TRUE(info.ok()) << info.error().text;
  EXPECT_EQ(text(*info, "CFBundleExecutable"), "lumivar-helper");
  EXPECT_EQ(text(*info, "CFBundleIdentifier"), LUMIVAR_BUNDLE_ID);
}
#endif

}  // namespace
}  // namespace lumivar

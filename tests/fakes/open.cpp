// open URL and open -n BUNDLE --args ARGS...
//
// A URL with the fragment "#assistant=PORT.STATE" plays the browser that the
// service's pairing page drives, as config.json "browser" says (see
// docs/simulated-mac.md): raw requests first, then the code. open returns at
// once, as the real one does: the browser runs in a detached process that
// ends by itself, at most 10 s after its delay. A bundle's executable (from
// CFBundleExecutable in its Info.plist) is started detached with the given
// arguments and the caller's environment. Anything else only is recorded.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "fakes/plist.h"
#include "fakes/stand_ins.h"
#include "fakes/tool_answer.h"

extern char** environ;

namespace lumivar::sim {

namespace {

using Clock = std::chrono::steady_clock;
using json::Value;

// How long the browser takes at most after its delay, and per connection.
constexpr auto kBrowserLimit = std::chrono::seconds(10);
constexpr auto kConnectionLimit = std::chrono::seconds(5);
// A slow request is spread over this time.
constexpr auto kSlowSpan = std::chrono::seconds(3);

void closeOthers() {
  std::vector<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      const int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != ::dirfd(d)) fds.push_back(fd);
    }
    ::closedir(d);
  }
  for (int fd : fds) ::close(fd);
}

// Forks a process that is nobody's child to wait for and in none of the
// caller's process groups: true in it, false (after the intermediate child
// has ended) in the caller. pid gets the detached process's id.
bool detach(const std::string& dir, pid_t& pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) {
      [[maybe_unused]] ssize_t n = ::write(report[1], &grandchild, sizeof grandchild);
      ::_exit(0);
    }
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = dir.empty()
                        ? ::open("/dev/null", O_WRONLY)
                        : ::open((dir + "/open.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    closeOthers();
    return true;
  }
  ::close(report[1]);
  pid = -1;
  if (child > 0) {
    [[maybe_unused]] ssize_t n = ::read(report[0], &pid, sizeof pid);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  ::close(report[0]);
  return false;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// Sends one request on a connection of its own and records the answer.
void visit(const std::string& dir, int port, const std::string& request, bool slow,
           Clock::time_point deadline) {
  const std::string firstLine = request.substr(0, request.find_first_of("\r\n"));
  auto recordAnswer = [&](int status, const Value& location, const std::string& error) {
    json::Record rec{
        {"call", "browser"}, {"request", firstLine}, {"status", status}, {"location", location}};
    if (!error.empty()) rec.emplace_back("error", error);
    appendRecord(dir, Value::record(std::move(rec)));
  };
  deadline = std::min(deadline, Clock::now() + kConnectionLimit);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    recordAnswer(0, nullptr, std::string("connect: ") + std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return;
  }
  auto readable = [&](int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  };
  if (slow) {
    // Byte by byte; stops sending once the other side answers (or closes),
    // so that its answer is read rather than reset by further bytes.
    const auto step = std::chrono::microseconds(kSlowSpan) /
                      static_cast<long>(std::max<size_t>(1, request.size()));
    for (char c : request) {
      if (readable(0) || Clock::now() >= deadline) break;
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(step);
    }
  } else {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  std::string answer;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !readable(static_cast<int>(left.count()))) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // "HTTP/1.1 303 See Other\r\nLocation: ...\r\n..."
  int status = 0;
  Value location = nullptr;
  if (answer.starts_with("HTTP/") && answer.find(' ') != std::string::npos)
    status = std::atoi(answer.c_str() + answer.find(' ') + 1);
  const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    const std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - (at + 2));
    if (line.size() > 9 && strncasecmp(line.c_str(), "Location:", 9) == 0)
      location = line.substr(line.find_first_not_of(' ', 9));
  }
  recordAnswer(status, location, status == 0 ? "no answer" : "");
}

void playBrowser(const std::string& dir, const Value& browser, int port, const std::string& state) {
  const Value* slowFlag = browser.find("slow");
  const bool slow = slowFlag && slowFlag->asBool() && *slowFlag->asBool();
  const Value* delayValue = browser.find("delay");
  const double delay = delayValue && delayValue->toDouble() ? *delayValue->toDouble() : 0;
  const auto delayTime = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::clamp(delay, 0.0, 60.0)));
  const auto deadline = Clock::now() + delayTime + kBrowserLimit;
  auto fill = [&](const std::string& text) {
    return replaceAll(replaceAll(text, "{port}", std::to_string(port)), "{state}", state);
  };
  if (const Value* requests = browser.find("requests"); requests && requests->isArray()) {
    for (const Value& r : *requests->asArray())
      if (r.isString()) visit(dir, port, fill(*r.asString()), slow, deadline);
  }
  const Value* code = browser.find("code");
  if (!code || !code->isString()) return;
  std::this_thread::sleep_for(delayTime);
  visit(dir, port,
        "GET /link?state=" + state + "&code=" + *code->asString() +
            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n",
        false, deadline);
}

int openURL(const std::string& dir, const std::string& url) {
  const size_t mark = url.find("#assistant=");
  if (mark == std::string::npos) return 0;
  const std::string fragment = url.substr(mark + 11);
  const size_t dot = fragment.find('.');
  const std::string portText = fragment.substr(0, dot);
  if (dot == std::string::npos || portText.empty() ||
      portText.find_first_not_of("0123456789") != std::string::npos || portText.size() > 5)
    return 0;
  const Value config = readConfig(dir);
  const Value* browser = config.find("browser");
  if (!browser || !browser->isObject()) return 0;
  pid_t pid = 0;
  if (detach(dir, pid)) {
    playBrowser(dir, *browser, std::atoi(portText.c_str()), fragment.substr(dot + 1));
    std::exit(0);
  }
  appendRecord(dir, Value::record({{"call", "open"}, {"url", url}, {"pid", pid}}));
  return pid > 0 ? 0 : 1;
}

int openBundle(const std::string& dir, const std::string& bundle,
               const std::vector<std::string>& args) {
  struct stat st {};
  if (::stat(bundle.c_str(), &st) != 0) {
    std::fprintf(stderr, "The file %s does not exist.\n", bundle.c_str());
    return 1;
  }
  auto info = parsePlist(readWhole(bundle + "/Contents/Info.plist"));
  const Value* name = info.ok() ? info->find("CFBundleExecutable") : nullptr;
  if (!name || !name->isString() || name->asString()->empty()) {
    std::fprintf(
        stderr,
        "The application %s cannot be opened: no CFBundleExecutable in its Info.plist%s%s.\n",
        bundle.c_str(), info.ok() ? "" : ": ", info.ok() ? "" : info.error().text.c_str());
    return 1;
  }
  const std::string exe = bundle + "/Contents/MacOS/" + *name->asString();
  if (::access(exe.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "The application %s cannot be opened: %s: %s.\n", bundle.c_str(),
                 exe.c_str(), std::strerror(errno));
    return 1;
  }
  pid_t pid = 0;
  if (detach(dir, pid)) {
    std::vector<std::string> argvText{exe};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execve(exe.c_str(), argv.data(), environ);
    std::fprintf(stderr, "open: cannot run %s: %s\n", exe.c_str(), std::strerror(errno));
    ::_exit(127);
  }
  json::Array argsRecord(args.begin(), args.end());
  appendRecord(
      dir, Value::record(
               {{"call", "open"}, {"executable", exe}, {"pid", pid}, {"args", Value(argsRecord)}}));
  return pid > 0 ? 0 : 1;
}

}  // namespace

int openMain(const std::vector<std::string>& args) {
  const std::string dir = simDir();
  size_t at = 0;
  while (at < args.size() && (args[at] == "-n" || args[at] == "-g")) ++at;
  if (at >= args.size()) return 0;
  const std::string& what = args[at];
  std::vector<std::string> rest;
  if (at + 1 < args.size()) {
    if (args[at + 1] != "--args") return 0;
    rest.assign(args.begin() + static_cast<long>(at) + 2, args.end());
  }
  if (what.find("://") != std::string::npos) return rest.empty() ? openURL(dir, what) : 0;
  std::string bundle = what;
  while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
  if (bundle.ends_with(".app")) return openBundle(dir, bundle, rest);
  return 0;
}

}  // namespace lumivar::sim

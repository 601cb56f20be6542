#pragma once
// Test fixture: a hand-written HTTP/1.1 peer on 127.0.0.1 for what a
// well-behaved server library never does on purpose: drop a kept-alive
// connection after reading a request, or without reading it. Each request
// that arrives takes the next step of the script; once the script is used
// up, requests are answered. One thread serves every connection, from
// construction until destruction (which closes everything and joins it).
// Thread-safe; the counts may be read while it serves.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumivar::testutil {

// A write to a connection the client closed fails instead of raising SIGPIPE
// (macOS has SO_NOSIGPIPE on the socket instead).
#ifdef MSG_NOSIGNAL
inline constexpr int kNoSigPipe = MSG_NOSIGNAL;
#else
inline constexpr int kNoSigPipe = 0;
#endif

class ScriptedPeer {
 public:
  enum class Step {
    answer,          // read the request, answer 200 "{}" and keep the connection
    answerAndClose,  // answer without "Connection: close", then close at once
    readAndDrop,     // read the whole request, close without answering
    dropUnread,      // close as soon as request bytes arrive, reading none
  };

  explicit ScriptedPeer(std::vector<Step> script)
      : script_(script.begin(), script.end()), listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe(wake_) != 0) {
      ADD_FAILURE() << "scripted peer: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  ~ScriptedPeer() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (const Conn& c : conns_) ::close(c.fd);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Bodies of the requests read whole, in order of arrival.
  std::vector<std::string> bodies() const {
    std::lock_guard<std::mutex> g(mu_);
    return bodies_;
  }
  int connections() const { return accepted_; }
  // Connections this peer has closed so far.
  int closed() const { return closed_; }

 private:
  struct Conn {
    int fd;
    std::string in;
  };

  Step nextStep() {
    std::lock_guard<std::mutex> g(mu_);
    if (script_.empty()) return Step::answer;
    Step s = script_.front();
    script_.pop_front();
    return s;
  }

  // A whole request at the front of in: its length, or 0 when incomplete.
  static size_t requestLength(const std::string& in) {
    const size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    size_t body = 0;
    std::string head = in.substr(0, end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = head.find("\r\ncontent-length:");
    if (at != std::string::npos) body = std::stoul(head.substr(at + 17));
    const size_t total = end + 4 + body;
    return in.size() >= total ? total : 0;
  }

  // Handles what arrived on c; false when c was closed.
  bool onReadable(Conn& c) {
    if (c.in.empty() && stepOfPending_.count(c.fd) == 0) {
      stepOfPending_[c.fd] = nextStep();
      if (stepOfPending_[c.fd] == Step::dropUnread) return closeConn(c);
    }
    char buf[65536];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0) return closeConn(c);
    c.in.append(buf, static_cast<size_t>(n));
    while (const size_t len = requestLength(c.in)) {
      const std::string request = c.in.substr(0, len);
      c.in.erase(0, len);
      {
        std::lock_guard<std::mutex> g(mu_);
        bodies_.push_back(request.substr(request.find("\r\n\r\n") + 4));
      }
      const Step step = stepOfPending_[c.fd];
      stepOfPending_.erase(c.fd);
      if (step == Step::readAndDrop) return closeConn(c);
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
      if (::send(c.fd, answer.data(), answer.size(), kNoSigPipe) < 0) return closeConn(c);
      if (step == Step::answerAndClose) return closeConn(c);
      if (!c.in.empty()) stepOfPending_[c.fd] = nextStep();
    }
    return true;
  }

  bool closeConn(Conn& c) {
    stepOfPending_.erase(c.fd);
    ::close(c.fd);
    c.fd = -1;
    ++closed_;
    return false;
  }

  void serve() {
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const Conn& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents) onReadable(conns_[i - 2]);
      }
      std::erase_if(conns_, [](const Conn& c) { return c.fd < 0; });
      if (fds[1].revents) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd >= 0) {
#ifdef SO_NOSIGPIPE
          const int on = 1;
          ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
          conns_.push_back({fd, {}});
          ++accepted_;
        }
      }
    }
  }

  mutable std::mutex mu_;
  std::deque<Step> script_;            // guarded by mu_
  std::vector<std::string> bodies_;    // guarded by mu_
  std::vector<Conn> conns_;            // the serving thread's
  std::map<int, Step> stepOfPending_;  // the serving thread's: step of a request begun
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  int listener_;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

}  // namespace lumivar::testutil

#pragma once
// Loopback HTTP peers for tests of the HTTP client and the service client:
// a cpp-httplib server on 127.0.0.1 that records every request and answers
// through a handler set by the test, a listener that never answers, a port
// where nothing listens.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/http_server.h"

namespace lumivar::testutil {

struct Seen {
  std::string method;
  std::string path;
  std::string body;
  std::string contentType;
  std::string authorization;
  bool hasAuthorization = false;
  int remotePort = 0;
  httplib::Headers headers;
};

class FakeService {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit FakeService(Handler handler)
      : handler_(std::move(handler)), server_([this](httplib::Server& server) {
          server.set_keep_alive_max_count(100000);
          // Without it the answer's second write waits for the client's delayed ACK.
          server.set_tcp_nodelay(true);
          auto record = [this](const httplib::Request& req, httplib::Response& res) {
            {
              std::lock_guard<std::mutex> g(mu_);
              seen_.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type"),
                               req.get_header_value("Authorization"),
                               req.has_header("Authorization"), req.remote_port, req.headers});
            }
            handler_(req, res);
          };
          server.Post(".*", record);
          server.Get(".*", record);
          server.Put(".*", record);
          server.Delete(".*", record);
        }) {}

  std::string origin() const { return server_.origin(); }
  int port() const { return server_.port(); }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }
  std::set<int> remotePorts() const {
    std::set<int> ports;
    for (const Seen& s : seen()) ports.insert(s.remotePort);
    return ports;
  }

 private:
  Handler handler_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  LoopbackServer server_;  // last: stopped first, before what it serves goes
};

inline FakeService::Handler answer(int status, std::string body) {
  return [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  };
}

inline FakeService::Handler echo() {
  return [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "application/json");
  };
}

// A socket that listens and never answers: connections complete in the
// kernel's backlog, and those that connections() counts are taken from it
// and held open. One thread at a time uses it.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    for (int c : taken_) ::close(c);
    ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Connections made to it so far, so that a test can tell a request is
  // waiting for its answer.
  int connections() {
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, 0) == 1) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      taken_.push_back(c);
    }
    return static_cast<int>(taken_.size());
  }

 private:
  int fd_;
  int port_ = 0;
  std::vector<int> taken_;
};

// A port on which nothing listens.
inline int closedPort() {
  SilentListener probe;
  std::string origin = probe.origin();
  return std::stoi(origin.substr(origin.rfind(':') + 1));
}

}  // namespace lumivar::testutil

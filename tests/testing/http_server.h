#pragma once
// Test fixture: a cpp-httplib server on 127.0.0.1 that serves on a thread of
// its own from construction until destruction (which stops it and joins the
// thread). Register handlers in the configure callback, before it listens;
// they run on the server's threads, so what they share with the test needs a
// lock. Construction waits (at most a minute) until the accept loop runs.

#include <httplib.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace lumivar::testutil {

class LoopbackServer {
 public:
  explicit LoopbackServer(const std::function<void(httplib::Server&)>& configure) {
    configure(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ < 0) throw std::runtime_error("cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!server_.is_running() && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/"
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace lumivar::testutil

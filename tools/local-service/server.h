#pragma once
// HttpServer: the HTTP server library's server, serving each connection with
// its own loop so that the service knows its connections. That lets a handler
// drop its connection or see whether its client is still there, and lets
// stop end idle kept-alive connections at once instead of after their
// keep-alive time.
//
// Thread safety: closeConnections may be called from any thread; the
// connection functions act on the calling handler's own connection.

#include <httplib.h>

#include <functional>
#include <mutex>
#include <set>
#include <string_view>

namespace lumivar {

class HttpServer : public httplib::Server {
 public:
  // The library listens with a backlog of 5; six long polls opening their
  // connections at once, plus a heartbeat, must not be turned away.
  void widenBacklog();
  // Ends every open connection and every one accepted later.
  void closeConnections();

  // For handlers: the connection that the calling thread is serving.
  // False when the peer has closed or reset it. A client that has sent a
  // whole request and waits for the answer has nothing more to read.
  static bool peerConnected();
  // Ends the connection in both directions; the answer written after the
  // handler returns then fails, and the client sees no answer at all.
  static void dropConnection();

  // Asked with the request line ("POST /device/take HTTP/1.1") of each
  // request before any of it is read; false closes the connection unread.
  // Set before the server starts.
  std::function<bool(std::string_view requestLine)> beforeRead;

 private:
  bool process_and_close_socket(int sock) override;
  bool letRead(int sock) const;
  bool open(int sock);
  void close(int sock);

  std::mutex mu_;
  std::set<int> open_;  // guarded by mu_; a socket is closed only under mu_
  bool closing_ = false;
};

}  // namespace lumivar

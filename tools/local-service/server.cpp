#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace lumivar {
namespace {

thread_local int currentSocket = -1;

// A write to a connection the client closed fails instead of raising SIGPIPE:
// by a flag of each send where there is one, else (macOS) by SO_NOSIGPIPE on
// the socket, which SocketStream sets.
#ifdef MSG_NOSIGNAL
constexpr int kNoSigPipe = MSG_NOSIGNAL;
#else
constexpr int kNoSigPipe = 0;
#endif

bool waitFor(int sock, short events, int timeoutMs) {
  pollfd p{sock, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeoutMs);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return false;
  }
}

int millis(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

void address(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                : getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0 || addr.ss_family != AF_INET) return;
  const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(in.sin_port);
}

// A buffered socket stream in the shape the library's request parser wants
// (it reads request lines byte by byte). Writes never raise SIGPIPE.
class SocketStream final : public httplib::Stream {
 public:
  SocketStream(int sock, int readTimeoutMs, int writeTimeoutMs)
      : sock_(sock), readTimeoutMs_(readTimeoutMs), writeTimeoutMs_(writeTimeoutMs) {
#ifdef SO_NOSIGPIPE
    const int on = 1;
    ::setsockopt(sock_, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  }

  bool buffered() const { return pos_ < end_; }
  bool is_readable() const override { return buffered() || waitFor(sock_, POLLIN, readTimeoutMs_); }
  bool is_writable() const override { return waitFor(sock_, POLLOUT, writeTimeoutMs_); }

  ssize_t read(char* ptr, size_t size) override {
    if (!buffered()) {
      if (!is_readable()) return -1;
      ssize_t n;
      do n = ::recv(sock_, buf_, sizeof buf_, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, end_ - pos_);
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do n = ::send(sock_, ptr, size, kNoSigPipe);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(sock_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(sock_, false, ip, port);
  }
  int socket() const override { return sock_; }

 private:
  const int sock_;
  const int readTimeoutMs_, writeTimeoutMs_;
  char buf_[4096];
  size_t pos_ = 0, end_ = 0;
};

}  // namespace

#if defined(__SANITIZE_THREAD__)
#define LUMIVAR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LUMIVAR_TSAN 1
#endif
#endif
#ifdef LUMIVAR_TSAN
// The server library comes prebuilt, without ThreadSanitizer: its reads of
// function-local statics (regular expressions among them) on the fast path
// are invisible to the sanitizer and show up as races between its threads.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n"
         "race:std::__detail::_BracketMatcher\n";
}
#endif

void HttpServer::widenBacklog() { ::listen(svr_sock_, 128); }

void HttpServer::closeConnections() {
  std::lock_guard lk(mu_);
  closing_ = true;
  for (int sock : open_) ::shutdown(sock, SHUT_RDWR);
}

bool HttpServer::peerConnected() {
  if (currentSocket < 0) return false;
  char c;
  ssize_t n = ::recv(currentSocket, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return true;
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

void HttpServer::dropConnection() {
  if (currentSocket >= 0) ::shutdown(currentSocket, SHUT_RDWR);
}

bool HttpServer::open(int sock) {
  std::lock_guard lk(mu_);
  if (closing_) return false;
  open_.insert(sock);
  return true;
}

void HttpServer::close(int sock) {
  // Under mu_, so that closeConnections never touches a descriptor number
  // that has been closed and handed out again.
  std::lock_guard lk(mu_);
  open_.erase(sock);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

bool HttpServer::letRead(int sock) const {
  if (!beforeRead) return true;
  // Peeked, so that the request stays unread when the connection is closed.
  char head[512];
  ssize_t n;
  do n = ::recv(sock, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return true;
  const std::string_view text(head, static_cast<size_t>(n));
  const size_t end = text.find("\r\n");
  if (end == std::string_view::npos) return true;
  return beforeRead(text.substr(0, end));
}

// The library's own loop, with the connection registered while it is served.
bool HttpServer::process_and_close_socket(int sock) {
  bool ok = false;
  if (open(sock)) {
    int yes = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    SocketStream stream(sock, millis(read_timeout_sec_, read_timeout_usec_),
                        millis(write_timeout_sec_, write_timeout_usec_));
    currentSocket = sock;
    const int keepAliveMs = millis(keep_alive_timeout_sec_, 0);
    for (size_t left = keep_alive_max_count_; left > 0; --left) {
      if (!stream.buffered() && !waitFor(sock, POLLIN, keepAliveMs)) break;
      if (!stream.buffered() && !letRead(sock)) break;
      bool closed = false;
      ok = process_request(stream, left == 1, closed, nullptr);
      if (!ok || closed) break;
    }
    currentSocket = -1;
  }
  close(sock);
  return ok;
}

}  // namespace lumivar

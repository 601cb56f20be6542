#include "pairing/browser_pairing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/digest.h"
#include "base/fd.h"
#include "base/sys_error.h"
#include "base/text.h"

namespace lumivar {

namespace {

constexpr size_t kCodeLength = 24;

// A pipe that the context's end makes readable, so that a poll on it wakes
// at once; without the pipe the context is looked at every 100 ms.
class Wake {
 public:
  explicit Wake(const ContextPtr& ctx) {
    if (int fds[2]; ::pipe(fds) == 0) {
      read_.reset(fds[0]);
      write_.reset(fds[1]);
      ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
      ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    }
    callback_ = ctx->onDone([w = write_.get()] {
      const char b = 1;
      if (w >= 0) (void)!::write(w, &b, 1);
    });
  }
  // Waits until fd is ready for events, the deadline passes or ctx ends;
  // true only in the first case.
  bool waitFor(const ContextPtr& ctx, int fd, short events, Clock::time_point deadline) const {
    while (!ctx->done()) {
      const auto left = deadline - Clock::now();
      if (left <= Duration::zero()) return false;
      int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      if (!read_.valid()) ms = std::min(ms, 100);
      pollfd p[2] = {{fd, events, 0}, {read_.get(), POLLIN, 0}};
      const int ready = ::poll(p, read_.valid() ? 2 : 1, ms);
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) continue;
      if (read_.valid() && p[1].revents != 0) return false;
      if (p[0].revents != 0) return true;
    }
    return false;
  }

 private:
  UniqueFd read_, write_;
  Context::Callback callback_;
};

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

ssize_t sendSome(int fd, const char* data, size_t n) {
#ifdef MSG_NOSIGNAL
  return ::send(fd, data, n, MSG_NOSIGNAL);
#else
  return ::send(fd, data, n, 0);
#endif
}

// The headers end at a line that is exactly "\r\n" (the first line too).
bool headersEnded(std::string_view buf) {
  size_t start = 0;
  for (size_t nl = buf.find('\n'); nl != std::string_view::npos; nl = buf.find('\n', start)) {
    if (buf.substr(start, nl + 1 - start) == "\r\n") return true;
    start = nl + 1;
  }
  return false;
}

}  // namespace

// Matched by hand rather than by a regular expression: the line is one fixed
// prefix, 24 token characters and the protocol, and the state is our own hex.
std::optional<std::string> PairingRequest::match(std::string_view request) const {
  const std::string prefix = "GET /link?state=" + state_ + "&code=";
  if (!request.starts_with(prefix)) return std::nullopt;
  request.remove_prefix(prefix.size());
  if (request.size() < kCodeLength ||
      !isToken(request.substr(0, kCodeLength), kCodeLength, kCodeLength)) {
    return std::nullopt;
  }
  const std::string code(request.substr(0, kCodeLength));
  request.remove_prefix(kCodeLength);
  if (!request.starts_with(" HTTP/1.0\r\n") && !request.starts_with(" HTTP/1.1\r\n")) {
    return std::nullopt;
  }
  return code;
}

std::string pairingAnswer(bool matched, const std::string& origin) {
  return std::string("HTTP/1.1 ") +
         (matched ? "303 See Other\r\nLocation: " + origin : "404 Not Found") +
         "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nContent-Length: "
         "0\r\nConnection: close\r\n\r\n";
}

std::string pairingPageURL(const std::string& origin, int port, const std::string& state) {
  return origin + "#assistant=" + std::to_string(port) + "." + state;
}

std::string answerPairing(const ContextPtr& ctx, int connection, const PairingRequest& expected,
                          const std::string& origin) {
  const UniqueFd conn(connection);
  const auto deadline = Clock::now() + kPairingConnectionLimit;
  setNonBlocking(conn.get());
  const Wake wake(ctx);
  std::string buf;
  char piece[kPairingRequestLimit];
  while (buf.size() < kPairingRequestLimit && !headersEnded(buf)) {
    if (!wake.waitFor(ctx, conn.get(), POLLIN, deadline)) break;
    const ssize_t n = ::recv(conn.get(), piece, kPairingRequestLimit - buf.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    buf.append(piece, static_cast<size_t>(n));
  }
  const std::optional<std::string> code = expected.match(buf);
  const std::string answer = pairingAnswer(code.has_value(), origin);
  size_t sent = 0;
  while (sent < answer.size()) {
    const ssize_t n = sendSome(conn.get(), answer.data() + sent, answer.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        wake.waitFor(ctx, conn.get(), POLLOUT, deadline)) {
      continue;
    }
    break;
  }
  // Closing with unread input would reset the connection, and the browser
  // could lose the answer: end our side, then take what it has sent already
  // (without waiting for more, so a browser that keeps the connection open
  // does not hold up the next one).
  ::shutdown(conn.get(), SHUT_WR);
  for (;;) {
    const ssize_t n = ::recv(conn.get(), piece, sizeof piece, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  return code.value_or("");
}

Expected<std::string, PairingFailure> receivePairing(const ContextPtr& ctx,
                                                     const std::string& origin,
                                                     const URLOpener& opener, Duration wait) {
  const auto failed = [](const char* op) {
    return PairingFailure{std::string("listen tcp 127.0.0.1:0: ") + op + ": " + errnoText(errno)};
  };
  const UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  if (!listener.valid()) return failed("socket");
  setNonBlocking(listener.get());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return failed("bind");
  }
  if (::listen(listener.get(), 16) != 0) return failed("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return failed("getsockname");
  }
  const int port = ntohs(addr.sin_port);

  const std::string state = randomHex(16);
  if (auto opened = opener(pairingPageURL(origin, port, state)); !opened.ok()) {
    return PairingFailure{opened.error()};
  }
  const PairingRequest expected(state);
  const auto deadline = Clock::now() + wait;
  const Wake wake(ctx);
  while (Clock::now() < deadline) {
    if (!wake.waitFor(ctx, listener.get(), POLLIN, deadline)) return std::string();
    const int conn = ::accept(listener.get(), nullptr, nullptr);
    if (conn < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
        continue;
      }
      return std::string();
    }
    if (std::string code = answerPairing(ctx, conn, expected, origin); !code.empty()) return code;
  }
  return std::string();
}

}  // namespace lumivar

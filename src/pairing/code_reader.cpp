#include "pairing/code_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/fd.h"
#include "base/text.h"

namespace lumivar {

std::string readPairingCode(const ContextPtr& ctx, int fd) {
  // A pipe that the context's end makes readable, so that poll wakes at once.
  UniqueFd wakeRead, wakeWrite;
  if (int fds[2]; ::pipe(fds) == 0) {
    wakeRead.reset(fds[0]);
    wakeWrite.reset(fds[1]);
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  }
  const Context::Callback wake = ctx->onDone([w = wakeWrite.get()] {
    const char b = 1;
    if (w >= 0) (void)!::write(w, &b, 1);
  });
  std::string buf(512, '\0');
  size_t got = 0;
  while (got < buf.size() && !ctx->done()) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
    // Without the pipe the context is looked at every 200 ms.
    const int ready = ::poll(p, wakeRead.valid() ? 2 : 1, wakeRead.valid() ? -1 : 200);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (wakeRead.valid() && p[1].revents != 0) break;
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (buf.find('\n', 0) < got) break;  // the first line is all we need
  }
  std::string_view text = withoutUTF8BOM(std::string_view(buf.data(), got));
  text = text.substr(0, text.find('\n'));
  // A code pasted from a web page or a chat may carry a no-break or
  // ideographic space; none of them belongs to a code.
  return std::string(trimUnicodeWhiteSpace(text));
}

}  // namespace lumivar

// lumivar-github-standin --root DIR [--port N]: serves the repositories under
// DIR (DIR/OWNER/NAME) as GitHubStandIn does, prints "port=N" and runs until
// SIGTERM or SIGINT.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "github-standin/standin.h"

int main(int argc, char** argv) {
  std::string root;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--root") {
      root = argv[i + 1];
    } else if (flag == "--port") {
      port = std::atoi(argv[i + 1]);
    }
  }
  if (root.empty()) {
    std::fputs("usage: lumivar-github-standin --root DIR [--port N]\n", stderr);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  lumivar::GitHubStandIn standin(root);
  standin.start(port);
  std::printf("port=%d\n", standin.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

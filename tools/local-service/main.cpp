// lumivar-local-service: see cli.h.

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so that every thread inherits the mask
  // and the signal waits for sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  const bool serving = !args.empty() && args[0] == "serve";
  if (serving) pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  return lumivar::runCli(args, std::cout, std::cerr, [&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
  });
}

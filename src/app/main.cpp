#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/startup.h"
#include "app/stop_signals.h"
#include "base/build_info.h"
#include "install/bundle.h"

int main(int argc, char** argv) {
  // Block the stop signals before any thread starts, so that every thread
  // inherits the mask and only the signal watcher receives them; it watches
  // from here on, so a signal during the start-up ends it too.
  lumivar::blockStopSignals();
  signal(SIGPIPE, SIG_IGN);
  lumivar::StopSignals signals;
  lumivar::rememberStartPath(argc > 0 ? argv[0] : nullptr);

  std::vector<std::string> args(argv + 1, argv + argc);
  lumivar::CommandLine cl = lumivar::parseCommandLine(args, lumivar::Flavour);
  switch (cl.mode) {
    case lumivar::Mode::version:
      std::printf("Lumivar Mac helper %s (protocol %d, %s/%s)\n", lumivar::Version,
                  lumivar::ProtocolVersion, lumivar::BuildOS, lumivar::BuildArch);
      return 0;
    case lumivar::Mode::selfTest:
      return lumivar::selfTest();
    case lumivar::Mode::localTest:
      return lumivar::startLocalTest(cl.portText, signals);
    case lumivar::Mode::normal:
      return lumivar::startStudent(true, signals);
    case lumivar::Mode::reconnect:
      return lumivar::startStudent(false, signals);
    case lumivar::Mode::uninstall:
      return lumivar::startUninstall(signals);
    case lumivar::Mode::unknown:
      break;
  }
  std::fputs("未知的启动参数。\n", stderr);
  return 0;
}

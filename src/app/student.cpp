#include <string>

#include "app/run_choices.h"
#include "app/startup.h"
#include "app/stop_signals.h"
#include "base/build_info.h"
#include "base/path_text.h"
#include "dialogs/dialogs.h"
#include "install/install.h"
#include "install/uninstall.h"
#include "pairing/browser_pairing.h"
#include "pairing/profile_store.h"

namespace lumivar {

int startStudent(bool allowInstall, StopSignals& signals) {
  const std::string data = prepareDataDirectory();
  const ProfileStore store(joinPath(data, "pairing-v12.json"), serviceOrigin());
  const std::optional<std::string> token = studentToken(
      signals.early(), allowInstall, store, currentInstallation(data),
      StudentDialogs{.message = showMessage, .openURL = openURL},
      simPairingWait().value_or(std::chrono::duration_cast<std::chrono::seconds>(kPairingWait)));
  if (!token || signals.early()->done()) return 0;
  return runSingle(store.origin(), *token, &store, joinPath(data, "settings-v12.json"),
                   joinPath(data, "helper.lock"), true, RunChoices{}, signals);
}

int startUninstall(StopSignals& signals) {
  // No prepareDataDirectory: the uninstaller must not make what it removes.
  Uninstall(signals.early(), currentInstallation(DataDirectory()), serviceOrigin(),
            UninstallDialogs{.message = showMessage,
                             .confirm = confirm,
                             .openURL = [](const std::string& url) { (void)openURL(url); }});
  return 0;
}

}  // namespace lumivar

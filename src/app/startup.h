#pragma once
// Process entry: the command line, the data directory, the single-instance
// lock, the local test mode and the connected run.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/expected.h"
#include "base/fd.h"
#include "pairing/browser_pairing.h"

namespace lumivar {

enum class Mode { normal, reconnect, uninstall, localTest, version, selfTest, unknown };

struct CommandLine {
  Mode mode = Mode::unknown;
  std::string portText;  // local test mode
};

// Removes "-psn_…" arguments and chooses the mode (flavour "uninstall" wins).
CommandLine parseCommandLine(std::vector<std::string> args, const std::string& flavour);

std::string DataDirectory();
std::string prepareDataDirectory();

// An open, locked lock file; the lock lasts while this object lives.
class LockFile {
 public:
  explicit LockFile(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};
// Why the lock was not taken.
struct LockRefusal {
  enum Kind {
    held,      // another process held it for the whole wait (or ctx ended)
    unusable,  // the path cannot serve as a lock file; see reason
  } kind = held;
  // unusable: "it is a symbolic link", "it is not a regular file", or the
  // system's text for the failed open.
  std::string reason;
};
// Waits up to wait for the lock, or until ctx ends. Refuses a path that is a
// symbolic link or not a regular file; never follows a link to create.
Expected<std::unique_ptr<LockFile>, LockRefusal> acquireLock(const std::string& path,
                                                             std::chrono::milliseconds wait,
                                                             const ContextPtr& ctx);

// A decimal integer at the start of text.
std::optional<long> leadingInteger(const std::string& text);

class StopSignals;
struct RunChoices;
class ProfileStore;
struct Installation;

// Each returns the process exit status. A stop signal ends the start-up
// quietly (status 0) and the connected run through its shutdown.
int startLocalTest(const std::string& portText, StopSignals& signals);
// The normal start (allowInstall: install and pair through the browser when
// this copy is not the installed one or has no stored pairing) and the
// launch agent's reconnect start (only a stored pairing; none ends quietly).
int startStudent(bool allowInstall, StopSignals& signals);
// What the student start shows and opens: the dialogs, in the product.
struct StudentDialogs {
  std::function<void(const std::string& text, bool warning)> message;
  std::function<Expected<void, std::string>(const std::string& url)> openURL;
};
// The token a student start connects with: the stored one (a reconnect
// start, or the installed copy), else installs, pairs through the browser
// and, when the service remembers the pairing and the launch agent starts,
// hands over to it. nullopt: this process ends (status 0), after a message
// where something failed. pairingWait: how long the browser may take.
std::optional<std::string> studentToken(const ContextPtr& ctx, bool allowInstall,
                                        const ProfileStore& store, const Installation& at,
                                        const StudentDialogs& dialogs,
                                        Duration pairingWait = kPairingWait);
// The connected run. store (may be null) is the stored pairing: Unpair
// deletes it, and in studentMode so does a pairing the service rejects, with
// a notice to the student; studentMode also greets a first run.
int runSingle(const std::string& origin, const std::string& token, const ProfileStore* store,
              const std::string& settingsPath, const std::string& lockPath, bool studentMode,
              const RunChoices& choices, StopSignals& signals);
// The uninstaller with its dialogs; always status 0.
int startUninstall(StopSignals& signals);
int selfTest();

}  // namespace lumivar

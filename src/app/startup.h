#pragma once
// Process entry: the command line, the data directory, the single-instance
// lock, the local test mode and the connected run.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"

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
std::unique_ptr<LockFile> acquireLock(const std::string& path, std::chrono::milliseconds wait);

// The code read from standard input in local test mode: at most 512 bytes, a
// leading byte-order mark dropped, the first line, trimmed.
std::string readPairingCode(int fd);
bool validPairingCode(const std::string& code);
// A decimal integer at the start of text.
std::optional<long> leadingInteger(const std::string& text);

// Each returns the process exit status.
int startLocalTest(const std::string& portText);
int runSingle(const std::string& origin, const std::string& token, const std::string& settingsPath,
              const std::string& lockPath, bool studentMode);
int selfTest();

}  // namespace lumivar

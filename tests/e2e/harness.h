#pragma once
// End-to-end fixture: runs the real helper binary in headless local test
// mode against an in-process local service, in a temporary data directory of
// its own. A Helper is used from the test's thread; its output is gathered
// on the process layer's threads. Destroying it stops the helper (SIGTERM,
// then SIGKILL after kWait) and reaps it.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "local-service/service.h"
#include "testing/temp_dir.h"

namespace lumivar::e2e {

using testutil::TempDir;

// How long a test waits for an event (a result, a request, an exit, a line)
// before it fails: a guard against hangs, never a measure of speed.
inline constexpr std::chrono::seconds kWait{60};

struct HelperOptions {
  std::vector<std::string> args{};           // default: --pair-local <service port>
  std::optional<std::string> stdinText{};    // default: the service's code and a line end
  bool stdinOpen = false;                    // standard input stays open, nothing written
  std::map<std::string, std::string> env{};  // added to the defaults
  std::filesystem::path dataDir{};           // default: a folder in the test's temp dir
  std::filesystem::path tmpDir{};            // TMPDIR; default: the test's temp dir
  std::filesystem::path binary{};            // default: the build's helper
  // LUMIVAR_DATA_DIR unset, so the helper takes its default under HOME (the
  // test's temp dir), as a student's start does; dataDir() names it.
  bool defaultDataDir = false;
};

class Helper {
 public:
  Helper(LocalService* service, const TempDir& tmp, HelperOptions options = {});
  ~Helper();  // kills the helper when it still runs

  // The exit status, or nullopt when it did not end within the timeout.
  std::optional<ExitStatus> waitExit(std::chrono::milliseconds timeout = kWait);
  void signal(int sig);
  std::string stderrText() const;
  std::string stdoutText() const;
  std::string logText() const;
  // True once the helper's standard error contains text.
  bool waitStderr(const std::string& text, std::chrono::milliseconds timeout = kWait) const;
  const std::filesystem::path& dataDir() const { return dataDir_; }
  pid_t pid() const { return process_->pid(); }

 private:
  std::filesystem::path dataDir_;
  mutable std::mutex mu_;
  std::string out_, err_;
  std::optional<Process> process_;
  std::optional<ExitStatus> exit_;
};

// Runs the helper binary with arguments and no service; for the modes that
// end at once.
struct Finished {
  ExitStatus status;
  std::string out, err;
};
Finished runHelper(const std::vector<std::string>& args, const std::string& stdinText = "",
                   const std::map<std::string, std::string>& env = {});

// The build's helper binary.
std::string helperBinary();

// A service whose take requests are held only briefly, so tests end quickly.
LocalServiceOptions quickTakes();

// A job record: tool, scope, turn "t1", arguments, plus any extra keys.
json::Value job(const std::string& tool, json::Object args = {}, const std::string& scope = "s1",
                json::Object extra = {});

// The string value of a result key, "" when absent.
std::string str(const json::Value& v, std::string_view key);

}  // namespace lumivar::e2e

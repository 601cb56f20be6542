#pragma once
// How the benchmarks that drive the real helper start it: headless, paired
// with the local service on port, everything of its own (data, temporary
// files, home) inside dir, bash as the login shell.

#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"

namespace lumivar::bench {

inline ProcessOptions helperOptions(const std::string& binary, int port, const std::string& code,
                                    const std::filesystem::path& dir,
                                    const std::string& settingsFile) {
  ProcessOptions p;
  p.path = binary;
  p.args = {"--pair-local", std::to_string(port)};
  p.env = std::vector<std::string>{"LUMIVAR_HEADLESS=1",
                                   "LUMIVAR_DATA_DIR=" + (dir / "data").string(),
                                   "LUMIVAR_TEST_SETTINGS=" + settingsFile,
                                   "TMPDIR=" + dir.string(),
                                   "HOME=" + dir.string(),
                                   "SHELL=/bin/bash",
                                   "PATH=/usr/bin:/bin"};
  p.stdinData = code + "\n";
  return p;
}

}  // namespace lumivar::bench

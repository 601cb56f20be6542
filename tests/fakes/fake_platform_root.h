#pragma once
// Test fixture: a temporary platform root holding a copy of the simulated Mac
// (the fake frameworks, the Objective-C runtime and the stand-in system tools
// at their macOS paths, "<root>/usr/bin/sips", ...). Construction makes the
// root current for the whole process (setPlatformRootForTesting);
// destruction restores the build's own root and removes the folder.
//
// One at a time per process, used from the test's thread; the code under test
// may resolve paths from other threads while the fixture lives. A framework
// loaded from the root stays mapped after the folder is removed.

#include <filesystem>
#include <string>
#include <vector>

namespace lumivar::testutil {

class FakePlatformRoot {
 public:
  struct Options {
    // Framework names left out of the root: opening them fails with the
    // loader's own error.
    std::vector<std::string> frameworksMissing{};
    // Framework names replaced by a library that exports none of their
    // functions: they load, and binding their first function fails.
    std::vector<std::string> frameworksEmpty{};
  };

  // Throws std::runtime_error when the root cannot be made or filled.
  FakePlatformRoot() : FakePlatformRoot(Options{}) {}
  explicit FakePlatformRoot(const Options& options);
  FakePlatformRoot(const FakePlatformRoot&) = delete;
  FakePlatformRoot& operator=(const FakePlatformRoot&) = delete;
  ~FakePlatformRoot();

  const std::filesystem::path& path() const { return root_; }
  // Removes a stand-in, as on a Mac without that tool.
  void removeTool(const std::string& name);

 private:
  std::filesystem::path root_;
};

}  // namespace lumivar::testutil

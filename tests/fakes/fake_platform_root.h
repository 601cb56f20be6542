#pragma once
// Test fixture: a temporary platform root holding the stand-in system tools at
// their macOS paths ("<root>/usr/bin/sips", ...). Construction makes the root
// current for the whole process (setPlatformRootForTesting); destruction
// restores "/" and removes the folder with everything in it.
//
// One at a time per process, used from the test's thread; the code under test
// may resolve paths from other threads while the fixture lives.

#include <filesystem>
#include <string>

namespace lumivar::testutil {

class FakePlatformRoot {
 public:
  // Throws std::runtime_error when the root cannot be made or filled.
  FakePlatformRoot();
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

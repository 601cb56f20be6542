#include "fakes/fake_platform_root.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

#include "platform/locations.h"

namespace lumivar::testutil {

namespace fs = std::filesystem;

FakePlatformRoot::FakePlatformRoot() {
  std::string tmpl = (fs::temp_directory_path() / "lumivar-root-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for the platform root");
  root_ = tmpl;
  try {
    for (const auto& entry : fs::directory_iterator(LUMIVAR_STANDINS_DIR)) {
      const std::string name = entry.path().filename().string();
      const fs::path target = root_ / fs::path(systemToolPath(name)).relative_path();
      fs::create_directories(target.parent_path());
      fs::copy_file(entry.path(), target);
      fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
  } catch (...) {
    std::error_code ec;
    fs::remove_all(root_, ec);
    throw;
  }
  setPlatformRootForTesting(root_.string());
}

FakePlatformRoot::~FakePlatformRoot() {
  setPlatformRootForTesting("/");
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void FakePlatformRoot::removeTool(const std::string& name) {
  fs::remove(root_ / fs::path(systemToolPath(name)).relative_path());
}

}  // namespace lumivar::testutil

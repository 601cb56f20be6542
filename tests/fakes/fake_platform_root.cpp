#include "fakes/fake_platform_root.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

#include "platform/locations.h"

namespace lumivar::testutil {

namespace fs = std::filesystem;

namespace {
fs::path frameworkFile(const fs::path& root, const std::string& name) {
  return root / "System/Library/Frameworks" / (name + ".framework") / name;
}
}  // namespace

FakePlatformRoot::FakePlatformRoot(const Options& options) {
  std::string tmpl = (fs::temp_directory_path() / "lumivar-root-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for the platform root");
  root_ = tmpl;
  try {
    // A copy, not links to the build's tree: the fakes find each other
    // through $ORIGIN, and a test may remove or replace parts of its own
    // root. The stand-ins' relative links are copied as links.
    fs::copy(LUMIVAR_SIM_ROOT, root_,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const auto& name : options.frameworksMissing) fs::remove(frameworkFile(root_, name));
    for (const auto& name : options.frameworksEmpty) {
      fs::copy_file(LUMIVAR_SIM_EMPTY_LIBRARY, frameworkFile(root_, name),
                    fs::copy_options::overwrite_existing);
    }
  } catch (...) {
    std::error_code ec;
    fs::remove_all(root_, ec);
    throw;
  }
  setPlatformRootForTesting(root_.string());
}

FakePlatformRoot::~FakePlatformRoot() {
  setPlatformRootForTesting("");
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void FakePlatformRoot::removeTool(const std::string& name) {
  fs::remove(root_ / fs::path(systemToolPath(name)).relative_path());
}

}  // namespace lumivar::testutil

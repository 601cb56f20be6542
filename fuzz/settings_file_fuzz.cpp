// The settings file with any bytes in it: loading never crashes, the ceiling
// is one of the four and the project folder is empty or an existing folder;
// saving and loading again keeps both.
//
// Input: the bytes of the settings file.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_file.h"
#include "permissions/settings.h"

using namespace lumivar;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::FuzzFolder folder;
  const std::string path =
      folder.write("settings.json", std::string_view(reinterpret_cast<const char*>(data), size));
  const std::shared_ptr<Settings> s = LoadSettings(path);
  const LocalCap cap = s->Cap();
  const std::string project = s->ProjectFolder();
  check(cap >= CapFollowWeb && cap <= CapPaused);
  check(project.empty() || std::filesystem::is_directory(project));

  s->SetCap(cap);  // saves
  const std::shared_ptr<Settings> again = LoadSettings(path);
  check(again->Cap() == cap && again->ProjectFolder() == project);
  return 0;
}

#include "permissions/settings.h"

#include "base/atomic_file.h"
#include "base/fs_util.h"
#include "base/json.h"
#include "base/json_file.h"
#include "base/path_text.h"
#include "engine/tool.h"

namespace lumivar {

namespace {

// The file holds two short values.
constexpr int64_t kMaxSettingsBytes = 1 << 20;

}  // namespace

Settings::Settings(std::string path) : path_(std::move(path)) {}

std::shared_ptr<Settings> LoadSettings(const std::string& path) {
  auto s = std::make_shared<Settings>(path);
  if (path.empty()) return s;
  auto file = readJSONFile(path, kMaxSettingsBytes);
  if (!file.ok()) return s;
  // Keys are matched without regard to letter case; a key of the wrong type
  // (2.5 or 1e400 for the integer too) spoils the whole file.
  const Args fields(std::move(*file), KeyCase::ignoreAscii);
  int64_t capValue = 0;
  std::string folder;
  if (!fields.ReadInt64("local_cap", capValue) || !fields.ReadStr("project_folder", folder)) {
    return s;
  }
  MutexLock g(s->mu_);  // nobody else has s yet: only for the analysis
  if (isFolder(folder)) s->folder_ = folder;
  if (capValue >= 0 && capValue <= 3) s->cap_ = static_cast<LocalCap>(capValue);
  return s;
}

std::string Settings::ProjectFolder() const {
  MutexLock g(mu_);
  return folder_;
}

void Settings::SetProjectFolder(const std::string& path) {
  MutexLock g(mu_);
  folder_ = path;
  save();
}

// Takes no lock itself: ProjectFolder locks the non-recursive mutex and returns a copy.
std::string Settings::ProjectName() const { return projectNameOf(ProjectFolder()); }

LocalCap Settings::Cap() const {
  MutexLock g(mu_);
  return cap_;
}

void Settings::SetCap(LocalCap cap) {
  MutexLock g(mu_);
  cap_ = cap;
  save();
}

void Settings::save() {
  if (path_.empty()) return;
  json::Value body = json::Value::record(
      {{"local_cap", static_cast<int>(cap_)},
       {"project_folder", folder_.empty() ? json::Value() : json::Value(folder_)}});
  // A failure leaves the values in effect for this run.
  (void)writeFileAtomic(path_, json::marshal(body), 0600);
}

std::string projectNameOf(const std::string& folder) {
  if (folder.empty()) return "";
  std::string last = baseName(folder);
  if (last.empty() || last == ".") return folder;
  return last;
}

}  // namespace lumivar

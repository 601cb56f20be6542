#include "permissions/settings.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/atomic_file.h"
#include "base/json.h"

namespace lumivar {

namespace {

// Keys are matched without regard to letter case; the last match wins, as
// when decoding into a record.
const json::Value* findFold(const json::Value& obj, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto& [k, v] : *obj.asObject()) {
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) ==
             std::tolower(static_cast<unsigned char>(key[i]));
    }
    if (same) found = &v;
  }
  return found;
}

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Settings::Settings(std::string path) : path_(std::move(path)) {}

std::shared_ptr<Settings> LoadSettings(const std::string& path) {
  auto s = std::make_shared<Settings>(path);
  if (path.empty()) return s;
  std::ifstream in(path, std::ios::binary);
  if (!in) return s;
  std::stringstream ss;
  ss << in.rdbuf();
  std::optional<json::Value> v = json::tryParse(ss.str());
  if (!v || !v->asObject()) return s;
  const json::Value* cap = findFold(*v, "local_cap");
  const json::Value* folder = findFold(*v, "project_folder");
  // A key of the wrong type spoils the whole file.
  if (cap && !cap->isNull() && !cap->isNumber()) return s;
  if (folder && !folder->isNull() && !folder->isString()) return s;
  int64_t capValue = 0;
  if (cap && cap->isNumber()) {
    // Only an integer fits the field; 2.5 or 1e400 spoil the file like a string.
    const std::string& text = cap->asNumber()->text;
    if (text.find_first_of(".eE") != std::string::npos) return s;
    try {
      capValue = std::stoll(text);
    } catch (const std::exception&) {
      return s;
    }
  }
  if (folder && folder->isString() && isFolder(*folder->asString()))
    s->folder_ = *folder->asString();
  if (capValue >= 0 && capValue <= 3) s->cap_ = static_cast<LocalCap>(capValue);
  return s;
}

std::string Settings::ProjectFolder() const {
  std::lock_guard<std::mutex> g(mu_);
  return folder_;
}

void Settings::SetProjectFolder(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  folder_ = path;
  save();
}

std::string Settings::ProjectName() const { return projectNameOf(ProjectFolder()); }

LocalCap Settings::Cap() const {
  std::lock_guard<std::mutex> g(mu_);
  return cap_;
}

void Settings::SetCap(LocalCap cap) {
  std::lock_guard<std::mutex> g(mu_);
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
  std::string trimmed = folder;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  std::string last = trimmed.substr(
      trimmed.find_last_of('/') == std::string::npos ? 0 : trimmed.find_last_of('/') + 1);
  if (last.empty() || last == "." || last == "/") return folder;
  return last;
}

}  // namespace lumivar

/*
 * Moves plugin folders aside by rename, deletes trees, and repairs the plugins root from what the
 * registry records. An aside's name carries the plugin's name, so recovery can tell from the name
 * alone where a folder belongs. Recovery goes through each marketplace folder twice, first putting
 * asides back and then deleting what is left over.
 */
#include "plugins/plugin_folders.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <vector>

#include "base/digest.h"
#include "base/log.h"
#include "base/path_text.h"
#include "plugins/registry.h"

namespace lumivar {

namespace {

// moveAside writes this many hex digits, from half as many random bytes, and asideOwner expects
// exactly as many. The two must change together.
constexpr size_t kAsideDigits = 16;

// The names directly inside dir; none when it cannot be listed.
std::vector<std::string> namesIn(const std::string& dir) {
  // The names are collected before the caller renames or deletes anything, so no directory is
  // changed while it is being read.
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

bool isFolder(const std::string& path) {
  // lstat does not follow links: a symbolic link to a folder is not a folder here, so recovery
  // neither enters nor deletes it.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Expected<std::string> moveAside(const std::string& folder) {
  // The new name is a sibling in the same marketplace folder: M/alpha becomes M/.install-<16 hex
  // digits>-alpha.
  const std::string aside =
      joinPath(parentDir(folder),
               std::string(kStagingPrefix) + randomHex(kAsideDigits / 2) + "-" + baseName(folder));
  if (::rename(folder.c_str(), aside.c_str()) != 0) return SysError("rename", folder, errno);
  return aside;
}

void removeTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::optional<std::string> asideOwner(std::string_view name) {
  if (!name.starts_with(kStagingPrefix)) return std::nullopt;
  name.remove_prefix(kStagingPrefix.size());
  // The two extra characters are the dash and at least one letter of the plugin's name. A staging
  // folder such as .install-Ab3dEf is too short and has no owner.
  if (name.size() < kAsideDigits + 2 || name[kAsideDigits] != '-') return std::nullopt;
  for (const char c : name.substr(0, kAsideDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  const std::string_view plugin = name.substr(kAsideDigits + 1);
  if (!validPluginName(plugin)) return std::nullopt;
  return std::string(plugin);
}

FolderRecovery recoverPluginFolders(const PluginStore& store,
                                    const PluginStore::Registry& registry) {
  FolderRecovery done;
  if (store.dataDir().empty()) return done;
  // Empty when the registry cannot be used, which is not the same as a registry that lists
  // nothing: in the second case every validly named plugin folder counts as unrecorded.
  const std::optional<pluginsFile> recorded = registry.loadRecorded();
  std::set<std::string> listed;
  if (recorded)
    for (const installedPlugin& p : recorded->plugins) listed.insert(p.id);
  const std::string root = store.pluginsRoot();
  for (const std::string& market : namesIn(root)) {
    const std::string marketDir = joinPath(root, market);
    if (!validPluginName(market) || !isFolder(marketDir)) continue;
    std::vector<std::string> names = namesIn(marketDir);
    // Asides first, so that a restored folder is not taken for an unlisted one.
    for (const std::string& name : names) {
      const std::optional<std::string> owner = asideOwner(name);
      if (!owner) continue;
      const std::string folder = joinPath(marketDir, *owner);
      // The check for an existing folder matters because rename would silently replace an empty
      // one. If two asides name the same plugin, the first to be restored wins and the other is
      // deleted below.
      if (listed.contains(market + "/" + *owner) && !exists(folder) &&
          ::rename(joinPath(marketDir, name).c_str(), folder.c_str()) == 0)
        ++done.restored;
    }
    // Read again, since the restores above changed the names.
    for (const std::string& name : namesIn(marketDir)) {
      const std::string path = joinPath(marketDir, name);
      const bool stale = name.starts_with(kStagingPrefix);
      // Without a usable registry nothing is known to be unrecorded.
      const bool unrecorded =
          recorded && validPluginName(name) && !listed.contains(market + "/" + name);
      if (!(stale || unrecorded) || !isFolder(path)) continue;
      removeTree(path);
      // removeTree reports no failure, so the folder is counted only once it is really gone.
      if (!exists(path)) ++done.removed;
    }
    // Only an emptied marketplace folder goes.
    ::rmdir(marketDir.c_str());
  }
  if (done.restored || done.removed)
    logf("plugin folders left by an interrupted change: %d restored, %d removed", done.restored,
         done.removed);
  return done;
}

}  // namespace lumivar

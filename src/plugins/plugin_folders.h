#pragma once
// How plugin folders change without ever being half there: a plugin's folder
// M/P is only ever renamed, never written or deleted in place. A new copy is
// extracted into a staging folder M/.install-XXXXXX; a folder being replaced
// or removed is first renamed aside to M/.install-<hex>-P, and only deleted
// under that name once the registry no longer needs it. The registry file is
// the record of what is installed.
//
// After a crash, recoverPluginFolders makes the folders agree with the
// registry again: an aside whose plugin is listed but has no folder is put
// back (the crash came before the change was recorded), every other
// ".install-" folder is deleted, and a folder that the registry does not list
// is deleted (an install that was not recorded, or a removal that was).
//
// Thread safety: the caller holds the store's lock (a Registry is the sign);
// recovery runs at start, before any installation can stage a folder.
// Blocks only on the file system.

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/sys_error.h"
#include "plugins/plugin_store.h"

namespace lumivar {

inline constexpr std::string_view kStagingPrefix = ".install-";

// Renames the plugin folder (M/P) aside to M/.install-<hex>-P; the new path.
Expected<std::string> moveAside(const std::string& folder);

// Deletes a folder and everything in it, ignoring failures: what is left
// has a staging name and goes at the next start.
void removeTree(const std::string& path);

// The plugin P whose folder was moved aside to name, if name is one.
std::optional<std::string> asideOwner(std::string_view name);

struct FolderRecovery {
  int restored = 0;  // asides put back
  int removed = 0;   // staging folders, asides and unrecorded folders deleted
};

FolderRecovery recoverPluginFolders(const PluginStore& store,
                                    const PluginStore::Registry& registry);

}  // namespace lumivar

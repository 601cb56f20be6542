#include "files/command_files.h"

#include <sys/stat.h>

#include <optional>

#include "base/fs_util.h"
#include "base/path_text.h"
#include "files/file_tools.h"

namespace lumivar {

namespace {

// Where a change of path would land: a link in its last component (even one
// that leads nowhere yet) taken to its end, then every link of its existing
// part resolved.
std::string landing(const std::string& path) {
  const Expected<std::string> target = changeTarget(path);
  return realPathOf(target.ok() ? *target : path);
}

bool samePath(const std::string& a, const std::string& b, bool ignoreCase) {
  return hasPathPrefix(a, b, ignoreCase) && hasPathPrefix(b, a, ignoreCase);
}

}  // namespace

CommandFiles::CommandFiles(std::function<CommandPaths()> list, CaseRule caseRule)
    : list_(std::move(list)), caseRule_(std::move(caseRule)) {}

bool CommandFiles::Covers(const std::string& path) const {
  if (!list_) return false;
  const CommandPaths paths = list_();
  const std::string real = landing(path);
  const std::optional<FileId> id = fileIdOf(path);
  for (const std::string& file : paths.files) {
    if (file.empty()) continue;
    // The same file under another name (a hard link, a folder reached two
    // ways), or the place where a write would create it.
    if (id && fileIdOf(file) == id) return true;
    const std::string listed = landing(file);
    if (samePath(real, listed, caseRule_(listed))) return true;
  }
  for (const std::string& folder : paths.folders) {
    if (folder.empty()) continue;
    const std::string listed = realPathOf(folder);
    if (hasPathPrefix(real, listed, caseRule_(listed))) return true;
    const std::optional<FileId> dir = fileIdOf(folder);
    if (!dir) continue;
    for (std::string q = real;; q = parentDir(q)) {
      if (fileIdOf(q) == dir) return true;
      if (q == "/" || q == ".") break;
    }
  }
  return false;
}

std::string CommandFiles::RuleKey(const std::string& path) { return "edit:file:" + landing(path); }

}  // namespace lumivar

#pragma once
// The folder walks of discovery: the files of a skill, and the Markdown files
// that define agents and commands. Links are never followed below the start,
// folders are read in name order, and no walk goes deeper than six levels.
//
// Plain functions; thread-safe. They block only on the local file system;
// when ctx ends they stop and return what they found.

#include <string>
#include <vector>

#include "base/context.h"

namespace lumivar {

// Levels below the start that a walk still reads.
inline constexpr int kConfigWalkDepth = 6;
// Files listed per skill.
inline constexpr size_t kSkillFileLimit = 200;

enum class EntryKind { file, folder, link, other };
struct FolderEntry {
  std::string name;
  EntryKind kind;  // of the entry itself, links not followed
};
// The folder's entries in ascending byte order of their names; empty when it
// cannot be read.
std::vector<FolderEntry> listFolder(const std::string& path);

// The regular files below dir (not SKILL.md itself), relative to dir, sorted:
// the first kSkillFileLimit of a depth-first walk that does not enter hidden
// or skipped folders.
std::vector<std::string> skillFiles(const ContextPtr& ctx, const std::string& dir);

struct MarkdownFile {
  std::string path;
  std::string name;  // base name less ".md"; nested commands as "git:commit"
};
// path itself when it is a ".md" file; else the ".md" files in the folder
// (and, with recurse, in its sub-folders that are not hidden), in name order.
std::vector<MarkdownFile> markdownFiles(const ContextPtr& ctx, const std::string& path,
                                        bool recurse);

}  // namespace lumivar

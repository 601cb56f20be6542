#include "config/config_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "base/fs_util.h"
#include "base/path_text.h"
#include "base/text.h"
#include "search/walk.h"

namespace lumivar {

namespace {

EntryKind kindOfMode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::file;
  if (S_ISDIR(mode)) return EntryKind::folder;
  if (S_ISLNK(mode)) return EntryKind::link;
  return EntryKind::other;
}

// Closes the folder stream on every path.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

bool isMarkdown(std::string_view name) {
  return name.size() >= 3 && asciiEqualFold(name.substr(name.size() - 3), ".md");
}

// The base name less its ".md" extension.
std::string stem(std::string_view name) { return std::string(name.substr(0, name.size() - 3)); }

void walkSkill(const ContextPtr& ctx, const std::string& dir, const std::string& rel, int level,
               std::vector<std::string>& out) {
  if (ctx->done()) return;
  for (const FolderEntry& e : listFolder(dir)) {
    if (out.size() >= kSkillFileLimit) return;
    const std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.kind == EntryKind::file) {
      if (path != "SKILL.md") out.push_back(path);
    } else if (e.kind == EntryKind::folder && level < kConfigWalkDepth &&
               !e.name.starts_with(".") && !isSkippedFolder(e.name)) {
      walkSkill(ctx, joinPath(dir, e.name), path, level + 1, out);
    }
  }
}

void walkMarkdown(const ContextPtr& ctx, const std::string& dir, const std::string& prefix,
                  int level, bool recurse, std::vector<MarkdownFile>& out) {
  if (ctx->done()) return;
  for (const FolderEntry& e : listFolder(dir)) {
    if (e.kind == EntryKind::file && isMarkdown(e.name)) {
      out.push_back({joinPath(dir, e.name), prefix + stem(e.name)});
    } else if (recurse && e.kind == EntryKind::folder && level < kConfigWalkDepth &&
               !e.name.starts_with(".")) {
      walkMarkdown(ctx, joinPath(dir, e.name), prefix + e.name + ":", level + 1, recurse, out);
    }
  }
}

}  // namespace

std::vector<FolderEntry> listFolder(const std::string& path) {
  std::vector<FolderEntry> out;
  const std::unique_ptr<DIR, DirCloser> d(::opendir(path.c_str()));
  if (!d) return out;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    EntryKind kind = EntryKind::other;
    switch (e->d_type) {
      case DT_REG:
        kind = EntryKind::file;
        break;
      case DT_DIR:
        kind = EntryKind::folder;
        break;
      case DT_LNK:
        kind = EntryKind::link;
        break;
      case DT_UNKNOWN: {
        // Some file systems leave the type out of the listing.
        struct stat st {};
        if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          kind = kindOfMode(st.st_mode);
        }
        break;
      }
      default:
        break;
    }
    out.push_back({std::string(name), kind});
  }
  std::sort(out.begin(), out.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return out;
}

std::vector<std::string> skillFiles(const ContextPtr& ctx, const std::string& dir) {
  std::vector<std::string> out;
  walkSkill(ctx, dir, "", 0, out);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<MarkdownFile> markdownFiles(const ContextPtr& ctx, const std::string& path,
                                        bool recurse) {
  std::vector<MarkdownFile> out;
  if (isRegularFile(path)) {
    const std::string_view base = std::string_view(path).substr(path.rfind('/') + 1);
    if (isMarkdown(base)) out.push_back({path, stem(base)});
    return out;
  }
  walkMarkdown(ctx, path, "", 0, recurse, out);
  return out;
}

}  // namespace lumivar

#pragma once
// The folder walk shared by the glob and grep tools: every regular file below
// a root, depth first over sorted listings, never following symbolic links,
// leaving out version-control, dependency, cache and system folders (and the
// home Library folder) unless asked, and bounded by an entry count and a time.
//
// Plain functions; thread-safe. The walk blocks only on the file system and
// checks the context before each folder: a cancelled context raises Cancelled.
// Reaching a bound is not an error: the files found so far come back with
// `limited` set.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/context.h"

namespace lumivar {

struct FoundFile {
  std::string path;  // the walk folder joined with the name
  std::string name;  // last path element
  int64_t size = 0;
  timespec modified{};
  bool known = true;  // size and modified are filled in (see walk's details)
};

struct WalkLimits {
  size_t maxEntries = 300000;
  std::chrono::steady_clock::duration maxTime = std::chrono::seconds(25);
};

struct WalkResult {
  std::vector<FoundFile> files;
  bool limited = false;  // stopped at the entry count or the time bound
};

// Folder names passed over unless includeSkipped.
bool isSkippedFolder(std::string_view name);

// Without details, files the listing marks as regular are taken without a
// stat (known false), for callers that read the details from the open file.
// keep, when given, chooses the files by path before their details are read.
using WalkFilter = std::function<bool(std::string_view path)>;
WalkResult walk(const ContextPtr& ctx, const std::string& root, bool includeSkipped,
                bool includeLibrary, const WalkLimits& limits = {}, bool details = true,
                const WalkFilter& keep = {});

// path relative to base; the last element when path is not longer than base
// plus a separator.
std::string_view relative(std::string_view base, std::string_view path);

// Newer first; ties keep their order (stable).
void sortNewestFirst(std::vector<FoundFile>& files);

}  // namespace lumivar

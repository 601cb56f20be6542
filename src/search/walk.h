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
//
// Folders are listed by up to options.threads threads (walkThreads() unless
// told; the caller's and
// helpers joined before walk returns); the files still come back in the
// order of the one-thread walk. When more entries turn up than the entry
// bound allows, the walk is repeated on one thread, so the files left out are
// exactly those the one-thread walk leaves out.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace lumivar {

struct FoundFile {
  std::string path;  // the walk folder joined with the name
  std::string name;  // last path element
  int64_t size = 0;
  timespec modified{};
  bool known = true;  // size and modified are filled in (see walk's details)
  size_t value = 0;   // whatever the caller's visit attached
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

// The number of threads a walk lists folders on (1 to 4).
unsigned walkThreads();

struct WalkOptions {
  bool includeSkipped = false;  // also enter the folders isSkippedFolder names
  bool includeLibrary = false;  // also enter the home Library folder
  // Walks without a visit: fill in each file's details (a stat where the
  // listing has none). Without, files the listing marks as regular are taken
  // as they are (known false), for callers that read the details from the
  // open file.
  bool details = true;
  WalkLimits limits{};
  unsigned threads = walkThreads();  // 0 counts as 1
};

// Decides whether a regular file the listing shows is kept, and may fill in
// its details (known, size, modified) and value. file.path and file.name are
// set; dirfd is the open folder holding it, for openat and fstatat. Runs on
// the walk thread numbered `worker` (below options.threads) that lists the
// folder, so it may touch only that worker's state; what it throws ends the
// walk and is raised by walk. options.details does not apply: the visit
// decides.
using FileVisit = std::function<bool(unsigned worker, int dirfd, FoundFile& file)>;
WalkResult walk(const ContextPtr& ctx, const std::string& root, const WalkOptions& options,
                const FileVisit& visit);

// keep, when given, chooses the files by path before their details are read.
using WalkFilter = std::function<bool(std::string_view path)>;
WalkResult walk(const ContextPtr& ctx, const std::string& root, const WalkOptions& options = {},
                const WalkFilter& keep = {});

// Fills in the details of a file in the open folder dirfd; false when it is
// gone or no longer a regular file.
bool statFound(int dirfd, FoundFile& file);

// path relative to base; the last element when path is not longer than base
// plus a separator.
std::string_view relative(std::string_view base, std::string_view path);

// Newer first; ties keep their order (stable).
void sortNewestFirst(std::vector<FoundFile>& files);

}  // namespace lumivar

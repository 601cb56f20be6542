#pragma once
// The instruction files (KORVEL.md and its relatives) that apply to a project:
// the project's own, those of the folders above it, the user's and the
// helper's, read in that order with one shared byte budget.
//
// Plain functions; thread-safe. They block only on the local file system and
// read at most the budget (plus one bounded read per listed file).

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace lumivar {

// Bytes of instruction text one answer carries, shared by all files.
inline constexpr int64_t kKorvelMDBudget = 65536;

struct korvelMDCandidate {
  std::string path;
  std::string kind;  // "project", "project_local", "project_dir", "parent", "user", "lumivar"
};

struct korvelMDFile {
  std::string path;
  std::string kind;
  std::string content;
  bool truncated = false;
};

// The candidates in reading order; no project entries when project is empty,
// no "lumivar" entry when dataDir is empty. Parents stop before "/".
std::vector<korvelMDCandidate> korvelMDCandidates(const std::string& project,
                                                  const std::string& home,
                                                  const std::string& dataDir);

// The candidates that are regular files, each read once (by pathKey) within
// what is left of budget; once it is used up, later files are listed with
// empty content and marked truncated.
std::vector<korvelMDFile> korvelMDFiles(const std::string& project, const std::string& home,
                                        const std::string& dataDir,
                                        int64_t budget = kKorvelMDBudget);

json::Value korvelMDJSON(const std::vector<korvelMDFile>& files);

}  // namespace lumivar

#pragma once
// The search tools: "mac_glob" (files by path pattern, the patterns in glob.h) and
// "mac_grep" (file contents by regular expression). grep's query is in
// grep_query.h, the matching of one text in grep_match.h; reading files and
// the search orders are internal (grep_read.h, grep_search.h).
//
// The planners check the arguments and compile the expressions before
// authorization; their plans' Run walks and reads. A SearchTools must outlive
// the plans it makes. Thread-safe: it keeps no state of its own. grep reads
// files on the walk's threads, then on the calling thread and one helper
// thread, checks the context before each file and between pieces of a file's
// text, and raises Cancelled when it ends.

#include <memory>
#include <string>

#include "base/context.h"
#include "engine/job.h"
#include "engine/plan.h"
#include "files/file_tools.h"
#include "search/glob.h"
#include "search/grep_match.h"
#include "search/grep_query.h"
#include "search/walk.h"

namespace lumivar {

inline constexpr size_t kGlobMaxMatches = 20000;
inline constexpr size_t kGlobMaxListed = 200;

// Walks base and lists the matches as the tool's result.
Result Glob(const ContextPtr& ctx, const std::string& base, const std::string& pattern,
            const RE2& re, const WalkLimits& limits = {});

// The query the job's arguments ask for, pattern being its required
// "pattern"; raises ToolError (invalid_arguments) for a bad mode, expression
// or file type.
GrepQuery grepQuery(const Args& a, std::string pattern, const WalkLimits& limits);

// The tool's result for a folder or file path.
Result grep(const ContextPtr& ctx, const std::string& path, const GrepQuery& q);

class SearchTools {
 public:
  explicit SearchTools(std::shared_ptr<FileTools> files, WalkLimits limits = {})
      : files_(std::move(files)), limits_(limits) {}

  ActionPlan PlanGlob(const JobPtr& job) const;
  ActionPlan PlanGrep(const JobPtr& job) const;

 private:
  std::shared_ptr<FileTools> files_;
  WalkLimits limits_;
};

}  // namespace lumivar

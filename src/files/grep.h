#pragma once
// The search tools: "mac_glob" (files by path pattern, glob.h) and
// "mac_grep" (file contents by regular expression), with grep's query,
// per-file search and result building.
//
// The planners check the arguments and compile the expressions before
// authorization; their plans' Run walks and reads. A SearchTools must outlive
// the plans it makes. Thread-safe: it keeps no state of its own. grep reads
// files on the calling thread and one helper thread, checks the context
// before each file and raises Cancelled when it ends.

#include <re2/re2.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "engine/job.h"
#include "engine/plan.h"
#include "files/file_tools.h"
#include "files/literal_search.h"
#include "files/walk.h"

namespace lumivar {

inline constexpr int64_t kGrepMaxFileBytes = 10485760;  // 10 MiB
inline constexpr size_t kGrepMaxOutputBytes = 400000;
inline constexpr size_t kGrepMaxFiles = 50000;
inline constexpr size_t kGrepMaxContentBytes = 120000;
inline constexpr size_t kGrepMaxLineChars = 500;

struct GrepQuery {
  std::shared_ptr<const RE2> regex;
  std::shared_ptr<const RE2> glob;  // null: no file filter
  bool globOnPath = false;
  bool numbers = true;
  bool multiline = false;
  std::string mode = "files_with_matches";
  std::optional<std::vector<std::string>> extensions;
  int before = 0;
  int after = 0;
  size_t limit = 250;
  size_t skip = 0;
  WalkLimits walkLimits;
  // How long the walk of a folder also searches the files it lists. Its time
  // bound is meant for listing: past this, the walk only lists, and the
  // search in path order, which has no time bound, does the rest.
  std::chrono::steady_clock::duration walkSearchTime = std::chrono::seconds(3);
  // The expression with line anchors, run over a whole text to find the
  // lines worth matching one by one; null when that could miss a line.
  std::shared_ptr<const RE2> wholeText;
  bool wholeTextNeedsNoCR = false;  // it has "^" or "$": only for texts without CR
  // The expression when it is a plain string: found without the expression,
  // and every line holding it matches.
  std::shared_ptr<const LiteralFinder> literal;
};

// Fills q.wholeText and q.literal for the full expression text (flags
// included).
void prepareWholeText(GrepQuery& q, const std::string& expression);

// The indices of the lines of text (as Lines cuts them) that the query
// matches; with firstOnly, at most the first of them.
std::vector<size_t> matchedLines(std::string_view text, const GrepQuery& q, bool firstOnly);

// The extensions a file type selects (type compared in lower case); nullopt
// for an unknown type.
std::optional<std::vector<std::string>> typeExtensions(std::string_view type);

// Whether the name's extension (from its last ".", in lower case) is listed.
bool hasExtension(std::string_view name, const std::vector<std::string>& extensions);

// The index of the last line starting at or before offset.
size_t lineAt(const std::vector<size_t>& starts, size_t offset);

// Searches one file's text; appends its output lines; true when a line matched.
bool searchFile(const std::string& path, std::string_view text, const GrepQuery& q,
                std::vector<std::string>& out);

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

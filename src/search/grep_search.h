#pragma once
// The two orders grep searches files in (internal to the grep files). A
// folder is first searched while the walk lists it, on the walk's threads,
// roughly in path order; then the files are taken in path order (letter
// case ignored) and those the walk left unsearched are searched in batches
// on two threads, until the output or file bound is reached. Each call
// joins its threads before it returns; a cancelled context raises Cancelled.

#include <cstddef>
#include <string>
#include <vector>

#include "base/context.h"
#include "search/grep_query.h"
#include "search/grep_read.h"
#include "search/walk.h"

namespace lumivar::grep_detail {

// A candidate not searched yet (FoundFile::value); other values index the
// outcomes of the files searched while walking.
inline constexpr size_t kUnsearched = SIZE_MAX;

struct Candidates {
  std::vector<FoundFile> files;  // in path order (letter case ignored)
  std::vector<Outcome> outcomes;
  bool limited = false;
};

// Whether the file passes the query's type and glob filters; a glob with a
// "/" is matched against the path relative to searchDir.
bool passesFilters(const FoundFile& f, const GrepQuery& q, const std::string& searchDir);

// Walks the folder and searches its files as the walk threads list them,
// reading each through its open folder. Files that do not match are
// dropped. Once the held output or the matching files pass the bounds, or
// q.walkSearchTime has passed, the rest is only listed and left unsearched
// (kUnsearched): the search in path order may not need it.
Candidates searchWhileWalking(const ContextPtr& ctx, const std::string& dir, const GrepQuery& q);

// What the search found, in path order, and whether a bound was reached.
struct Found {
  std::vector<FoundFile> matching;
  std::vector<std::string> lines;
  size_t total = 0;  // bytes of the lines, each plus one
  bool limited = false;

  // Takes the next matching file and its output lines; false once a bound
  // is reached and the search stops.
  bool add(FoundFile&& f, std::vector<std::string>&& out);
};

// Takes the candidates in path order, searching those not searched yet,
// until a bound is reached. Moves the files and lines it takes out of c.
Found searchInOrder(const ContextPtr& ctx, Candidates& c, const GrepQuery& q);

}  // namespace lumivar::grep_detail

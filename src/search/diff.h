#pragma once
// Unified diffs of two texts: a line diff by Myers' shortest-edit-script
// search, bounded in effort (2000 edits, then the whole changed middle is
// replaced) and in output size (204800 bytes). Memory and time are bounded by
// what the output can show: a changed middle longer than kDiffWindowLines is
// searched a window at a time, and nothing past the output's certain cut is
// kept but line counts.
//
// Pure functions of their inputs: thread-safe, nothing blocks, no time-out.
// Lines and ops are string_views into the caller's texts and live only as
// long as those texts.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumivar {

inline constexpr int kDiffEffortLimit = 2000;
inline constexpr size_t kDiffOutputLimit = 204800;
inline constexpr int kDiffContext = 3;
// Lines of each text that one search of a large changed middle looks at.
inline constexpr size_t kDiffWindowLines = 16384;

// One line of a diff: kind ' ' (unchanged), '-' (removed) or '+' (added), and
// the line's text with its line feed when it has one.
struct diffOp {
  char kind = ' ';
  std::string_view line;
  bool operator==(const diffOp&) const = default;
};

// One step of an edit script: i indexes the old lines (-1 for an added line),
// j the new lines (-1 for a removed line).
struct diffStep {
  char kind = ' ';
  int64_t i = -1;
  int64_t j = -1;
  bool operator==(const diffStep&) const = default;
};

struct DiffText {
  std::string text;
  bool truncated = false;
};

// The unified diff with "--- a/" and "+++ b/" headers labelled by path (one
// leading "/" dropped), hunks with three lines of context. Equal texts give
// empty text.
DiffText UnifiedDiff(std::string_view path, std::string_view oldText, std::string_view newText);

// The text cut after every line feed; a final empty piece is dropped.
std::vector<std::string_view> splitDiffLines(std::string_view text);

// Every line of both texts in file order, as unchanged, removed or added.
std::vector<diffOp> lineDiff(std::span<const std::string_view> oldLines,
                             std::span<const std::string_view> newLines);

// Saved rows of the forward search, one per edit distance d: row d holds the
// furthest x of diagonals -(d+1) .. d+1, stored back to back in values.
struct MyersRows {
  std::vector<int> values;
  std::vector<size_t> offsets;  // start of row d in values
  int at(int d, int k) const { return values[offsets[d] + static_cast<size_t>(k + d + 1)]; }
  int count() const { return static_cast<int>(offsets.size()); }
};

struct MyersScript {
  std::vector<diffStep> steps;
  bool found = false;
};

// The shortest edit script from a to b (line ids), or found = false when it
// needs more than limit edits. With stopAt above 0 the search ends as soon as
// it has gone through stopAt lines of either side: the script then covers a
// front part of both (the rest is searched again from there).
MyersScript myers(std::span<const int> a, std::span<const int> b, int limit, int stopAt = 0);

// The script, in file order, from the saved rows of a search that reached
// (n, m). Where lines were replaced, removals come before additions.
std::vector<diffStep> backtrack(const MyersRows& rows, int n, int m);

}  // namespace lumivar

#pragma once
// What one grep asks for: the expression and the forms prepared from it,
// the file filters, the output mode and its paging, and the bounds. Built
// once when the job is planned (grepQuery checks the arguments and compiles
// the expressions) and then only read: a query may be shared by threads.

#include <re2/re2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/literal_search.h"
#include "search/walk.h"

namespace lumivar {

inline constexpr int64_t kGrepMaxFileBytes = 10485760;  // 10 MiB
inline constexpr size_t kGrepMaxOutputBytes = 400000;
inline constexpr size_t kGrepMaxFiles = 50000;
inline constexpr size_t kGrepMaxContentBytes = 120000;
inline constexpr size_t kGrepMaxLineChars = 500;
// What RE2 may use for one expression: the program compiled from it and the
// caches of its matching engines. A pattern whose program does not fit is
// refused when compiled.
inline constexpr int64_t kGrepRegexMaxMem = int64_t{8} << 20;
// The work one call of a matcher may do before the context is checked again,
// as bytes of text times the cost per byte (see GrepQuery::pieceWork). RE2's
// slowest engine costs about 0.15 ns per instruction of the program and byte
// of text here, so a piece is below a tenth of a second.
inline constexpr size_t kGrepPieceWork = size_t{1} << 29;

enum class GrepMode { filesWithMatches, content, count };

// The mode an output_mode argument names; nullopt for any other text.
std::optional<GrepMode> grepModeNamed(std::string_view name);
// The output_mode name of the mode ("files_with_matches", ...).
std::string_view grepModeName(GrepMode mode);

struct GrepQuery {
  std::shared_ptr<const RE2> regex;
  std::shared_ptr<const RE2> glob;  // null: no file filter
  bool globOnPath = false;
  bool numbers = true;
  bool multiline = false;
  GrepMode mode = GrepMode::filesWithMatches;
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
  // The text is searched in pieces of about pieceWork / (cost per byte)
  // bytes, the cost being the program's size for an expression and the
  // string's length for a plain string; the context is checked between them.
  size_t pieceWork = kGrepPieceWork;
  // One call of a matcher that would do more work than this (a long line, or
  // a window of a piece and a long bound on the match length) runs on a
  // worker that a cancelled search leaves at once.
  size_t longWork = 2 * kGrepPieceWork;
  // The most bytes a match of the expression can span; nullopt when it has
  // no bound. A piece may then cut a line (or, with multiline, end anywhere):
  // pieces overlap by this much, so no match is lost.
  std::optional<size_t> maxMatchBytes;
};

// The options every grep expression is compiled with.
RE2::Options grepRegexOptions();

// Fills q.wholeText, q.literal and q.maxMatchBytes for the full expression
// text (flags included).
void prepareWholeText(GrepQuery& q, const std::string& expression);

// The extensions a file type selects (type compared in lower case); nullopt
// for an unknown type.
std::optional<std::vector<std::string>> typeExtensions(std::string_view type);

// Whether the name's extension (from its last ".", in lower case) is listed.
bool hasExtension(std::string_view name, const std::vector<std::string>& extensions);

}  // namespace lumivar

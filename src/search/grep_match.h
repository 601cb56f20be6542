#pragma once
// Matching one text against a grep query: which lines match, and the output
// lines a file gives in the query's mode. Pure functions of their arguments;
// thread-safe. The text is what the search sees (valid UTF-8 or bytes where
// the query allows, see grep_read.h), with LF or CRLF line ends. It is
// searched in pieces (GrepQuery::pieceWork) with the context checked between
// them, so that a cancelled search raises Cancelled soon. A search that
// cannot be cut that small (a long line, or with multiline the whole text,
// for an expression without a bound on its matches' length; a window of a
// piece and a long bound) runs on a worker the caller can leave at once.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "search/grep_query.h"

namespace lumivar {

// The indices of the lines of text (as Lines cuts them) that the query
// matches; with firstOnly, at most the first of them.
std::vector<size_t> matchedLines(const ContextPtr& ctx, std::string_view text, const GrepQuery& q,
                                 bool firstOnly);

// Texts whose search (matchedLines) has begun in this process, so that a
// test can tell a search has reached a file's text.
uint64_t grepSearchesBegun();

// The index of the last line starting at or before offset.
size_t lineAt(const std::vector<size_t>& starts, size_t offset);

// Searches one file's text; appends its output lines; true when a line matched.
bool searchFile(const ContextPtr& ctx, const std::string& path, std::string_view text,
                const GrepQuery& q, std::vector<std::string>& out);

}  // namespace lumivar

// grep searches a text in pieces (whole lines, or windows overlapping by the
// longest match an expression can have) so that it can stop between them.
// For any expression and text, the lines matched in the smallest pieces must
// be those matched in one piece, which without multiline are the lines that
// match on their own; and no match may be longer than maxMatchBytes says.
//
// Input: one byte of options (multiline, case, piece size), one byte with the
// pattern's length, the pattern, then the text.
#include <re2/re2.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "search/grep_match.h"
#include "search/grep_query.h"
#include "search/regex_span.h"
#include "search/text_codec.h"

using namespace lumivar;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const uint8_t options = data[0];
  const size_t n = std::min<size_t>(data[1], size - 2);
  std::string expression(input.substr(2, n));
  const std::string_view text = input.substr(2 + n);

  GrepQuery q;
  q.multiline = options & 1;
  if (q.multiline) expression = "(?sm)" + expression;
  if (options & 2) expression = "(?i)" + expression;
  q.regex = std::make_shared<const RE2>(expression, grepRegexOptions());
  if (!q.regex->ok()) return 0;
  prepareWholeText(q, expression);
  check(q.maxMatchBytes == maxMatchBytes(expression));

  const ContextPtr ctx = background();
  const std::vector<size_t> whole = matchedLines(ctx, text, q, false);
  q.pieceWork = 1 + (options >> 2);
  check(matchedLines(ctx, text, q, false) == whole);
  const std::vector<size_t> first = matchedLines(ctx, text, q, true);
  check(first.size() == std::min<size_t>(whole.size(), 1) &&
        (first.empty() || first[0] == whole[0]));

  if (!q.multiline) {
    std::vector<size_t> perLine;
    const std::vector<std::string_view> lines = Lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (RE2::PartialMatch(lines[i], *q.regex)) perLine.push_back(i);
    }
    check(whole == perLine);
  }

  if (q.maxMatchBytes) {
    // Every match, at every start, is no longer than the bound.
    const RE2 longest(expression, [] {
      RE2::Options o = grepRegexOptions();
      o.set_longest_match(true);
      return o;
    }());
    if (!longest.ok()) return 0;
    for (size_t from = 0; from <= text.size(); ++from) {
      re2::StringPiece m;
      if (!longest.Match(text, from, text.size(), RE2::ANCHOR_START, &m, 1)) continue;
      check(m.size() <= *q.maxMatchBytes);
    }
  }
  return 0;
}

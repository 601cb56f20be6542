// grep looks for plain-string patterns with LiteralFinder instead of RE2. When
// literalOf calls a pattern a plain string, RE2's first match of the pattern
// in any text must be exactly where std::string_view::find sees the string,
// and LiteralFinder must agree with std::string_view::find from any offset.
//
// Input: one byte with the pattern's length, the pattern, then the text.
#include <re2/re2.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "search/literal_search.h"

using namespace lumivar;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t n = std::min<size_t>(data[0] % 64, size - 1);
  const std::string_view pattern = input.substr(1, n);
  const std::string_view text = input.substr(1 + n);

  const std::string literal = literalOf(pattern);
  if (literal.empty()) return 0;
  check(literal == pattern);

  const LiteralFinder finder(literal);
  for (size_t from = 0; from <= text.size(); from += 1 + from / 2) {
    check(finder.find(text, from) == text.find(literal, from));
  }
  check(finder.find(text, text.size() + 1) == std::string_view::npos);

  RE2::Options opts;
  opts.set_log_errors(false);
  const RE2 re(std::string(pattern), opts);
  if (!re.ok()) return 0;  // not valid UTF-8: grep refuses such a pattern too
  re2::StringPiece match;
  const bool found = re.Match(text, 0, text.size(), RE2::UNANCHORED, &match, 1);
  const size_t at = text.find(literal);
  check(found == (at != std::string_view::npos));
  if (found) check(match.data() == text.data() + at && match.size() == literal.size());
  return 0;
}

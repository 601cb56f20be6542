#pragma once
// Finding a fixed string fast in large texts, for patterns without any
// special character: grep's most common query.
//
// Immutable after construction; thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace lumivar {

class LiteralFinder {
 public:
  // needle must not be empty.
  explicit LiteralFinder(std::string needle);

  // The offset of the first occurrence at or after from, or npos.
  size_t find(std::string_view text, size_t from = 0) const;

  const std::string& needle() const { return needle_; }

 private:
  std::string needle_;
  // Two positions in the needle whose bytes are rare in source code and
  // text: the scan looks at 16 places at once for both of them.
  size_t first_ = 0;
  size_t second_ = 0;
};

// The pattern itself when it has no character with a special meaning in a
// regular expression (and no line end), so that it matches exactly where its
// bytes occur; empty otherwise.
std::string literalOf(std::string_view pattern);

}  // namespace lumivar

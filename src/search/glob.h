#pragma once
// Glob patterns, for "mac_glob" and the grep tool's file filter: the
// translation into an expression (GlobRegex), the literal end that spares the
// expression for most paths, and where an absolute pattern is applied. The
// tool's walk and result are in files/grep.h.
//
// Pure functions on values; thread-safe; nothing here waits.

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>

namespace lumivar {

// The expression text for a glob pattern: anchored, case-insensitive, to be
// matched against a whole relative path.
std::string globExpression(std::string_view pattern);

// The literal text that every path the pattern matches ends with, in lower
// case, when comparing the ends in ASCII letter case alone is exact (no
// "k" or "s", which also match Kelvin and long-s signs); empty otherwise.
// Checking it first spares the expression for most paths.
std::string globTail(std::string_view pattern);

// Whether text ends with tail (lower case), ASCII letter case ignored.
bool endsWithTail(std::string_view text, std::string_view tail);

// The compiled globExpression; raises invalid_arguments "匹配模式无效：" +
// pattern when it does not compile.
std::shared_ptr<const RE2> GlobRegex(std::string_view pattern);

// Where a glob pattern is applied: "~/" expanded and an absolute pattern split
// into its own base folder and the rest.
struct GlobTarget {
  std::string base;
  std::string pattern;
};
GlobTarget globTarget(std::string pattern, std::string base);

}  // namespace lumivar

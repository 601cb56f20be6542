// Glob translation on any pattern: it never crashes, either compiles or is
// refused with invalid_arguments, a pattern without wildcards matches exactly
// itself in any ASCII letter case, and every path that a compiled pattern
// matches ends with the pattern's literal tail.
//
// Input: one byte with the pattern's length, the pattern, then a path.
#include <re2/re2.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "search/glob.h"

using namespace lumivar;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string flipAsciiCase(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 32);
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + 32);
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t n = std::min<size_t>(data[0], size - 1);
  const std::string pattern(input.substr(1, n));
  const std::string path(input.substr(1 + n));

  std::shared_ptr<const RE2> re;
  try {
    re = GlobRegex(pattern);
  } catch (const ToolError& e) {
    check(e.Code == "invalid_arguments" && e.Message == "匹配模式无效：" + pattern);
    return 0;
  }
  check(re != nullptr && re->ok());

  const bool plain = pattern.find_first_of("*?[]{},") == std::string::npos;
  if (plain) {
    check(RE2::FullMatch(pattern, *re));
    check(RE2::FullMatch(flipAsciiCase(pattern), *re));
    check(!RE2::FullMatch(pattern + "x", *re));
  }

  const std::string tail = globTail(pattern);
  for (const std::string& candidate : {path, pattern, path + tail, flipAsciiCase(path)}) {
    if (RE2::FullMatch(candidate, *re)) check(endsWithTail(candidate, tail));
  }
  return 0;
}

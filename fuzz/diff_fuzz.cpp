// UnifiedDiff of two texts from the input (split at the first zero byte; an
// odd first byte repeats both texts many times, so that long texts and the
// windowed search are reached too). Whenever the diff is not cut, applying it
// to the old text must give the new one exactly; a cut diff stays within the
// output limit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "search/diff.h"

using namespace lumivar;

namespace {

// Applies a unified diff as produced for texts without carriage returns;
// aborts on anything that does not fit the old text.
std::string apply(std::string_view oldText, std::string_view diff) {
  const auto old = splitDiffLines(oldText);
  const auto lines = splitDiffLines(diff);
  if (lines.size() < 2 || !lines[0].starts_with("--- a/") || !lines[1].starts_with("+++ b/")) {
    std::abort();
  }
  struct Op {
    char kind;  // ' ', '-', '+', or '@' for a hunk starting before old line `from`
    std::string text;
    size_t from = 0;
  };
  std::vector<Op> ops;
  for (size_t i = 2; i < lines.size(); ++i) {
    const std::string_view l = lines[i];
    if (!l.ends_with('\n')) std::abort();
    if (l.starts_with("@@ -")) {
      long start = 0, count = 0;
      if (std::sscanf(std::string(l).c_str(), "@@ -%ld,%ld", &start, &count) != 2) std::abort();
      ops.push_back({'@', "", static_cast<size_t>(count == 0 ? start : start - 1)});
    } else if (l == "\\ No newline at end of file\n") {
      if (ops.empty() || ops.back().kind == '@') std::abort();
      ops.back().text.pop_back();
    } else if (l[0] == ' ' || l[0] == '-' || l[0] == '+') {
      ops.push_back({l[0], std::string(l.substr(1))});
    } else {
      std::abort();
    }
  }
  std::string out;
  size_t at = 0;
  for (const Op& op : ops) {
    if (op.kind == '@') {
      if (op.from < at || op.from > old.size()) std::abort();
      for (; at < op.from; ++at) out += old[at];
    } else if (op.kind == '+') {
      out += op.text;
    } else {
      if (at >= old.size() || old[at] != op.text) std::abort();
      if (op.kind == ' ') out += old[at];
      ++at;
    }
  }
  for (; at < old.size(); ++at) out += old[at];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::erase(input, '\r');  // the diff shows lines without their carriage returns
  const size_t cut = input.find('\0');
  std::string oldText = input.substr(0, cut);
  std::string newText = cut == std::string::npos ? "" : input.substr(cut + 1);
  if (data[0] & 1) {
    const int times = 1 + (data[0] >> 1) * 8;  // up to about 1000
    std::string a, b;
    for (int i = 0; i < times; ++i) a += oldText, b += newText;
    oldText = std::move(a);
    newText = std::move(b);
  }
  const DiffText d = UnifiedDiff("/f.txt", oldText, newText);
  if (d.text.size() > kDiffOutputLimit) std::abort();
  if (oldText == newText) {
    if (!d.text.empty() || d.truncated) std::abort();
    return 0;
  }
  if (d.truncated) return 0;
  if (apply(oldText, d.text) != newText) std::abort();
  return 0;
}

/*
 * Searches file contents with an RE2 expression and returns matching files, lines or counts.
 * PlanGrep resolves the path, has grepQuery turn the arguments into a GrepQuery and returns a plan
 * whose Run calls grep. There a folder walk or a single file supplies the candidates,
 * searchInOrder turns them into matching files and output lines, and the mode decides which of the
 * two is paged.
 */
#include "files/grep.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "base/file_time.h"
#include "base/path_text.h"
#include "files/file_read.h"
#include "search/grep_search.h"

namespace lumivar {

using grep_detail::Candidates;
using grep_detail::Found;
using grep_detail::kUnsearched;
using grep_detail::passesFilters;
using grep_detail::searchInOrder;
using grep_detail::searchWhileWalking;

// Searches the folder while walking it, or the one file, then in path order,
// and pages the output.
Result grep(const ContextPtr& ctx, const std::string& path, const GrepQuery& q) {
  const FileStatus status = statPath(path);
  Candidates c;
  // A path that has vanished since PlanGrep checked it also takes this branch, which leaves the
  // outcome to the walk.
  if (!status.ok() || S_ISDIR(status.st.st_mode)) {
    c = searchWhileWalking(ctx, path, q);
  } else {
    const size_t slash = path.rfind('/');
    FoundFile f{path, path.substr(slash + 1), static_cast<int64_t>(status.st.st_size),
                modifiedTime(status.st)};
    f.value = kUnsearched;
    // A file named directly must still pass the glob and type filters, so the result can be empty
    // although the file exists.
    if (passesFilters(f, q, parentDir(path))) c.files.push_back(std::move(f));
  }
  Found found = searchInOrder(ctx, c, q);
  found.limited = found.limited || c.limited;
  bool limited = found.limited;
  std::vector<FoundFile>& matching = found.matching;
  std::vector<std::string>& lines = found.lines;
  Result r = json::Value::record({{"ok", true}, {"mode", std::string(grepModeName(q.mode))}});
  // Gives the half-open range to output; a limit of 0 means no limit. With 10 items, skip 8 and
  // limit 250 it is 8 to 10; a skip past the end gives an empty range.
  auto page = [&](size_t n) {
    const size_t first = std::min(q.skip, n);
    const size_t last = q.limit == 0 ? n : std::min(n, first + q.limit);
    return std::pair{first, last};
  };
  if (q.mode == GrepMode::filesWithMatches) {
    // Sorting has to come before paging, or an offset would not continue the same newest-first
    // list. num_files counts all matches, not just this page.
    sortNewestFirst(matching);
    const auto [first, last] = page(matching.size());
    json::Array list;
    for (size_t i = first; i < last; ++i) list.emplace_back(std::move(matching[i].path));
    r.set("num_files", static_cast<uint64_t>(matching.size()));
    r.set("files", std::move(list));
  } else {
    const auto [first, last] = page(lines.size());
    std::string content;
    for (size_t i = first; i < last; ++i) {
      if (i > first) content += '\n';
      content += lines[i];
    }
    if (content.size() > kGrepMaxContentBytes) {
      // Steps back over UTF-8 continuation bytes so that the cut never splits a character. If a
      // three-byte character starts one byte before the limit, the cut moves back by one and drops
      // it whole.
      size_t cut = kGrepMaxContentBytes;
      while (cut > 0 && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) --cut;
      content.resize(cut);
      content += "\n…[输出太长，已截断]";
      limited = true;
    }
    r.set("num_lines", static_cast<uint64_t>(lines.size()));
    r.set("content", std::move(content));
    r.set("num_files", static_cast<uint64_t>(matching.size()));
  }
  if (limited) r.set("note", "搜索范围太大，结果可能不完整。请缩小 path、glob 或 type。");
  return r;
}

GrepQuery grepQuery(const Args& a, std::string pattern, const WalkLimits& limits) {
  GrepQuery q;
  q.walkLimits = limits;
  const std::optional<GrepMode> mode = grepModeNamed(a.Str("output_mode", "files_with_matches"));
  if (!mode) {
    throw ToolError("invalid_arguments",
                    "output_mode 只能是 files_with_matches、content 或 count。");
  }
  q.mode = *mode;
  const bool ignoreCase = a.Bool("-i", false);
  q.multiline = a.Bool("multiline", false);
  // With both options the prefix is "(?ism)": s lets "." match a newline, and m lets "^" and "$"
  // match at each line.
  std::string flags = std::string(ignoreCase ? "i" : "") + (q.multiline ? "sm" : "");
  if (!flags.empty()) pattern = "(?" + flags + ")" + pattern;
  auto re = std::make_shared<const RE2>(pattern, grepRegexOptions());
  if (!re->ok()) {
    throw ToolError("invalid_arguments",
                    "正则表达式无效（RE2 语法，不支持后向引用和环视）：" + re->error());
  }
  q.regex = std::move(re);
  prepareWholeText(q, pattern);
  // -C is only the default for the other two: -C 3 with -A 1 gives three lines before and one
  // after.
  const int64_t context = a.Int("-C", 0, 0, 50);
  q.numbers = a.Bool("-n", true);
  q.before = static_cast<int>(a.Int("-B", context, 0, 50));
  q.after = static_cast<int>(a.Int("-A", context, 0, 50));
  q.limit = static_cast<size_t>(a.Int("head_limit", 250, 0, 100000));
  q.skip = static_cast<size_t>(a.Int("offset", 0, 0, 1000000));
  const std::string glob = a.Str("glob", "");
  if (!glob.empty()) {
    q.glob = GlobRegex(glob);
    // "*" does not cross "/", so "*.c" could never match a whole path such as "src/a.c"; only a
    // glob that contains a slash is marked for the path.
    q.globOnPath = glob.find('/') != std::string::npos;
  }
  const std::string type = a.Str("type", "");
  if (!type.empty()) {
    q.extensions = typeExtensions(type);
    if (!q.extensions) {
      throw ToolError("invalid_arguments",
                      "不认识的文件类型：" + type + "。可以改用 glob，例如 *.py。");
    }
  }
  return q;
}

// The pattern is not trimmed, since spaces count in a regular expression. It is compiled before
// the path is checked, so a bad expression is reported first.
ActionPlan SearchTools::PlanGrep(const JobPtr& job) const {
  const Args& a = job->args;
  std::string pattern = a.Required("pattern");
  const std::string path = a.Has("path") ? files_->Resolve(job->Scope, a.Str("path", ""))
                                         : files_->WorkingDirectory(job->Scope);
  GrepQuery q = grepQuery(a, std::move(pattern), limits_);
  if (!statPath(path).ok()) throw ToolError("not_found", "路径不存在：" + path);
  ActionPlan plan;
  plan.Class = ClassRead;
  plan.Kind = "read";
  plan.Label = path;
  plan.RuleKey = "read";
  plan.Run = [path, q = std::move(q)](const ContextPtr& ctx) { return grep(ctx, path, q); };
  return plan;
}

}  // namespace lumivar

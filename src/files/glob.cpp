/*
 * Translates glob patterns into RE2 expressions and lists the files below a folder that match one.
 * PlanGlob has globTarget split the pattern into a folder and a relative rest, compiles the rest
 * with GlobRegex and returns a plan whose Run calls Glob. Glob walks the folder and tests each
 * relative path against the literal ending from globTail before running the full expression. The
 * two tests must agree: globTail may return less than it could, but must never turn away a path
 * the expression accepts.
 */
#include "files/glob.h"

#include <algorithm>

#include "base/fs_util.h"
#include "base/path_text.h"
#include "base/text.h"
#include "files/file_tools.h"
#include "files/grep.h"

namespace lumivar {

namespace {

// A "[" or "{" counts even if it is never closed. In globTarget that only moves the split earlier,
// leaving the element in the pattern instead of the folder.
bool hasWildcard(std::string_view element) {
  return element.find_first_of("*?[{") != std::string_view::npos;
}

}  // namespace

std::string globExpression(std::string_view p) {
  std::string re = "(?i)^";
  int open = 0;
  size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '*') {
      if (i + 1 < p.size() && p[i + 1] == '*') {
        if (i + 2 < p.size() && p[i + 2] == '/') {
          re += "(?:.*/)?";
          i += 3;
        } else {
          re += ".*";
          i += 2;
        }
        continue;
      }
      re += "[^/]*";
    } else if (c == '?') {
      re += "[^/]";
    } else if (c == '{') {
      re += "(?:";
      ++open;
    } else if (c == '}' && open > 0) {
      re += ')';
      --open;
    } else if (c == ',' && open > 0) {
      re += '|';
    } else if (c == '[' && p.find(']', i + 1) != std::string_view::npos) {
      // The first "]" ends the class, so "[]" has an empty body and yields an expression RE2
      // refuses. A "[" with no "]" after it never gets here and is quoted as a literal.
      const size_t close = p.find(']', i + 1);
      std::string_view body = p.substr(i + 1, close - i - 1);
      re += '[';
      if (!body.empty() && body.front() == '!') {
        re += '^';
        body.remove_prefix(1);
      }
      for (char b : body) {
        // Doubled so that a backslash in a class stands for itself and cannot escape the closing
        // bracket.
        if (b == '\\') re += '\\';
        re += b;
      }
      re += ']';
      i = close + 1;
      continue;
    } else {
      // Quotes a whole UTF-8 character at a time; the minimum keeps a sequence cut off by the end
      // of the pattern within bounds.
      const size_t n = std::min(utf8Length(static_cast<unsigned char>(c)), p.size() - i);
      re += RE2::QuoteMeta(p.substr(i, n));
      i += n;
      continue;
    }
    ++i;
  }
  // Closes groups left open: "{a,b" becomes "(?:a|b)".
  re.append(static_cast<size_t>(open), ')');
  re += '$';
  return re;
}

std::string globTail(std::string_view pattern) {
  // An unclosed group runs to the end: what follows its last comma is only
  // one of the alternatives.
  if (pattern.find('{') != std::string_view::npos) return {};
  // "}" and "," are literals outside a group, but stopping at them only shortens the tail: "a}b,c"
  // gives "c".
  const size_t special = pattern.find_last_of("*?[]{},");
  std::string_view tail = special == std::string_view::npos ? pattern : pattern.substr(special + 1);
  // "**/" also matches no folder at all: its "/" is not part of the tail.
  // Stars pair up from the left, so the "/" belongs to the last pair when
  // the run of stars before it is even.
  if (special != std::string_view::npos && pattern[special] == '*' && tail.starts_with('/')) {
    size_t stars = 0;
    for (size_t k = special + 1; k > 0 && pattern[k - 1] == '*'; --k) ++stars;
    if (stars % 2 == 0) tail.remove_prefix(1);
  }
  std::string lower;
  for (const char c : tail) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return {};
    const char l = asciiLower(c);
    // Under (?i) the Kelvin sign matches k and the long s matches s. A bytewise comparison would
    // reject both, so "*.css" gets no tail and the expression alone decides.
    if (l == 'k' || l == 's') return {};
    lower += l;
  }
  return lower;
}

// Only the text is lowered here, so the tail must already be lower case. An empty tail accepts
// everything.
bool endsWithTail(std::string_view text, std::string_view tail) {
  if (text.size() < tail.size()) return false;
  const std::string_view end = text.substr(text.size() - tail.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    if (asciiLower(end[i]) != tail[i]) return false;
  }
  return true;
}

std::shared_ptr<const RE2> GlobRegex(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(globExpression(pattern), opts);
  if (!re->ok()) throw ToolError("invalid_arguments", "匹配模式无效：" + std::string(pattern));
  return re;
}

// For an absolute or "~/" pattern the given base is dropped and the folder comes from the pattern
// itself.
GlobTarget globTarget(std::string pattern, std::string base) {
  if (pattern.starts_with("~/")) {
    std::string home = cleanPath(homeDirectory());
    if (home == "/") home.clear();  // "~/x" is then "/x", not "//x"
    pattern = home + pattern.substr(1);
  }
  if (!pattern.starts_with("/")) return {std::move(base), std::move(pattern)};
  std::vector<std::string_view> parts;
  std::string_view rest = pattern;
  while (true) {
    const size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The last element always stays in the pattern, so "/etc/hosts" splits into "/etc" and "hosts".
  // For "/a/{b,c}/d" the parts are "", "a", "{b,c}" and "d"; split stops at 2, giving "/a" and
  // "{b,c}/d".
  size_t split = 0;
  while (split + 1 < parts.size() && !hasWildcard(parts[split])) ++split;
  auto joined = [&](size_t from, size_t to) {
    std::string s;
    for (size_t k = from; k < to; ++k) {
      if (k > from) s += '/';
      s += parts[k];
    }
    return s;
  };
  std::string newBase = joined(0, split);
  if (newBase.empty()) newBase = "/";
  return {std::move(newBase), joined(split, parts.size())};
}

Result Glob(const ContextPtr& ctx, const std::string& base, const std::string& pattern,
            const RE2& re, const WalkLimits& limits) {
  const WalkOptions options{
      .includeSkipped = lowerCase(pattern).find("node_modules") != std::string::npos,
      .includeLibrary = pattern.find("Library") != std::string::npos,
      .limits = limits};
  // Only matches need their details: the walk reads them for no other file.
  const std::string tail = globTail(pattern);
  WalkResult walked = walk(ctx, base, options, [&](std::string_view path) {
    const std::string_view rel = relative(base, path);
    return endsWithTail(rel, tail) && RE2::FullMatch(rel, re);
  });
  std::vector<FoundFile> matches = std::move(walked.files);
  // The cut comes before the sort, so a file past the cap is not listed even if it is the newest,
  // and count never exceeds the cap.
  if (matches.size() > kGlobMaxMatches) matches.resize(kGlobMaxMatches);
  sortNewestFirst(matches);
  json::Array files;
  const size_t listed = std::min(matches.size(), kGlobMaxListed);
  for (size_t k = 0; k < listed; ++k) files.emplace_back(std::move(matches[k].path));
  Result r = json::Value::record({{"ok", true}, {"path", base}});
  r.set("count", static_cast<uint64_t>(matches.size()));
  r.set("files", std::move(files));
  if (listed < matches.size() || walked.limited) {
    r.set("note", "结果太多，只列出最近修改的 " + std::to_string(listed) + " 个。请缩小匹配范围。");
  }
  return r;
}

ActionPlan SearchTools::PlanGlob(const JobPtr& job) const {
  std::string pattern(trimAsciiSpace(job->args.Required("pattern")));
  if (pattern.empty()) throw ToolError("invalid_arguments", "请提供匹配模式，例如 **/*.py。");
  const std::string pathText = job->args.Str("path", "");
  const std::string base = pathText.empty() ? files_->WorkingDirectory(job->Scope)
                                            : files_->Resolve(job->Scope, pathText);
  GlobTarget target = globTarget(std::move(pattern), base);
  if (!isFolder(target.base)) throw ToolError("not_found", "文件夹不存在：" + target.base);
  std::shared_ptr<const RE2> re = GlobRegex(target.pattern);
  ActionPlan plan;
  plan.Class = ClassRead;
  plan.Kind = "read";
  plan.Label = target.base;
  plan.RuleKey = "read";
  plan.Run = [target = std::move(target), re, limits = limits_](const ContextPtr& ctx) {
    return Glob(ctx, target.base, target.pattern, *re, limits);
  };
  return plan;
}

}  // namespace lumivar

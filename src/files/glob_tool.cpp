/*
 * Carries out the glob search of SearchTools in two stages. PlanGlob checks the arguments, the
 * folder and the pattern, so bad input throws before a plan exists; the plan's Run then calls
 * Glob, which does the walk and builds the result record. Everything Run needs is captured by
 * value, so it does not depend on the job.
 */
#include <algorithm>

#include "base/fs_util.h"
#include "base/path_text.h"
#include "base/text.h"
#include "files/file_tools.h"
#include "files/grep.h"
#include "search/glob.h"

namespace lumivar {

Result Glob(const ContextPtr& ctx, const std::string& base, const std::string& pattern,
            const RE2& re, const WalkLimits& limits) {
  // node_modules is looked for in any case, Library only with a capital L.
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
  if (matches.size() > kGlobMaxMatches) matches.resize(kGlobMaxMatches);
  sortNewestFirst(matches);
  json::Array files;
  const size_t listed = std::min(matches.size(), kGlobMaxListed);
  for (size_t k = 0; k < listed; ++k) files.emplace_back(std::move(matches[k].path));
  Result r = json::Value::record({{"ok", true}, {"path", base}});
  r.set("count", static_cast<uint64_t>(matches.size()));
  r.set("files", std::move(files));
  // limited alone is enough for the note: a walk that stopped early may have missed matches even
  // if everything found is listed.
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
  // Label has already copied the folder, so target can be moved here; sharing re keeps the
  // compiled expression alive as long as the plan.
  plan.Run = [target = std::move(target), re, limits = limits_](const ContextPtr& ctx) {
    return Glob(ctx, target.base, target.pattern, *re, limits);
  };
  return plan;
}

}  // namespace lumivar

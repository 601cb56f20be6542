/*
 * Asks system tools and the file system for facts about the Mac. osName joins the output of three
 * runs, while findOnPath walks the folders of a PATH value without running anything.
 * DeveloperToolsCheck holds its lock during the run, so callers that queued meanwhile find the
 * stored answer when their turn comes. developerToolsInstalled keeps one such check in a
 * function-local static for the whole process.
 */
#include "hostinfo/host_facts.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/path_text.h"
#include "base/process.h"
#include "base/text.h"
#include "platform/locations.h"

namespace lumivar {

std::string osName(const ContextPtr& ctx, Duration limit) {
  const std::string tool = systemTool("sw_vers");
  auto ask = [&](const char* option) { return commandOutput(ctx, limit, tool, {option}); };
  const std::string name = ask("-productName");
  const std::string version = ask("-productVersion");
  const std::string build = ask("-buildVersion");
  // The blanks and brackets stay when parts are empty: with all three empty the text is two blanks
  // and "()", trimmed to "()".
  const std::string text = name + " " + version + " (" + build + ")";
  return std::string(trimAsciiSpace(text));
}

std::string findOnPath(const std::vector<std::string>& env, std::string_view name) {
  std::string_view path;
  bool found = false;
  for (const auto& entry : env) {
    if (std::string_view(entry).starts_with("PATH=")) {
      path = std::string_view(entry).substr(5);
      found = true;
    }
  }
  if (!found || path.empty() || name.empty()) return "";
  size_t at = 0;
  // For "/a:" the second pass starts at 3, equal to the size, and yields an empty folder; at then
  // becomes 4 and the loop ends.
  while (at <= path.size()) {
    size_t end = path.find(':', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view folder = path.substr(at, end - at);
    at = end + 1;
    // An empty entry would mean the helper's own working directory, which
    // says nothing about the user's tools.
    if (folder.empty()) continue;
    const std::string candidate = cleanPath(std::string(folder) + "/" + std::string(name));
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
        (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
      return candidate;
    }
  }
  return "";
}

DeveloperToolsCheck::DeveloperToolsCheck(Duration ttl, Now now, Duration limit)
    : ttl_(ttl), now_(std::move(now)), limit_(limit) {}

bool DeveloperToolsCheck::installed(const ContextPtr& ctx) {
  const FIFOLockGuard held(lock_, ctx);
  if (!held.owns()) return false;
  if (answered_ && now_() - taken_ < ttl_) return answer_;
  ProcessOptions options;
  options.path = systemTool("xcode-select");
  options.args = {"-p"};
  const RunOutput r = runWithTimeout(ctx, std::move(options), limit_);
  // A run the caller cut short says nothing about the Mac.
  if (ctx->done()) return false;
  answered_ = true;
  answer_ = r.ok();
  // Read after the run, so the time xcode-select took does not count against ttl_. A failed run is
  // kept as false for just as long.
  taken_ = now_();
  return answer_;
}

bool developerToolsInstalled(const ContextPtr& ctx) {
  static DeveloperToolsCheck check;
  return check.installed(ctx);
}

}  // namespace lumivar

/*
 * Builds the git summary by running the git program and keeping its text. gitContext first looks
 * for a ".git" entry on the way up from the folder, then runs status on a second thread while the
 * calling thread does the root check, the branch and the log in turn. The two threads write
 * different fields of one gitSummary, and the inner block joins status before that summary is
 * returned.
 */
#include "infotools/git_context.h"

#include <sys/stat.h>

#include "base/environment.h"
#include "base/joining_thread.h"
#include "base/path_text.h"
#include "base/process.h"
#include "base/text.h"
#include "hostinfo/host_facts.h"

namespace lumivar {

json::Value gitJSON(const std::optional<gitSummary>& s) {
  if (!s) return json::Value();
  return json::Value::record(
      {{"root", s->root}, {"branch", s->branch}, {"status", s->status}, {"recent", s->recent}});
}

bool insideWorkTree(const std::string& folder) {
  std::string dir = cleanPath(folder);
  // Only an absolute path is sure to climb to "/", the loop's one way out without a match.
  if (dir.empty() || dir[0] != '/') return false;
  while (true) {
    struct stat st;
    if (::lstat(joinPath(dir, ".git").c_str(), &st) == 0) return true;
    if (dir == "/") return false;
    dir = parentDir(dir);
  }
}

std::string gitExecutableFor(const std::string& systemGit, const std::vector<std::string>& env,
                             const std::function<bool()>& developerTools) {
  const std::string found = findOnPath(env, "git");
  if (!found.empty() && found != "/usr/bin/git") return found;
  return developerTools && developerTools() ? systemGit : std::string();
}

std::string capStatus(const std::string& status) {
  size_t pos = 0;
  for (size_t kept = 0; kept < kGitStatusLines; ++kept) {
    pos = status.find('\n', pos);
    if (pos == std::string::npos) return status;
    ++pos;
  }
  // pos is just past the 50th "\n": the lines from here on are left out.
  size_t left = 1;
  // left starts at 1 because the last line has no "\n" of its own: 120 lines hold 119 breaks, 50
  // lie before pos, 69 are counted here, which makes 70.
  for (size_t i = pos; i < status.size(); ++i) left += status[i] == '\n';
  return status.substr(0, pos - 1) + "\n…（还有 " + std::to_string(left) + " 行）";
}

namespace {

struct GitRun {
  std::string output;
  bool ok = false;
};

GitRun runGit(const ContextPtr& ctx, const std::string& git, const std::string& folder,
              const Environment& env, std::vector<std::string> args, Duration limit) {
  args.insert(args.begin(), {"-C", folder});
  RunOutput r = runWithTimeout(ctx, {.path = git, .args = std::move(args), .env = env}, limit);
  // Only trailing line ends are cut: a short status line such as " M a.txt" starts with a blank
  // that matters.
  std::string out = toValidUtf8(r.output);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // The text is returned for a failed run too, so git's own message can fill a field; only the
  // root check looks at ok.
  return {std::move(out), r.ok()};
}

}  // namespace

std::optional<gitSummary> gitContext(const ContextPtr& ctx, const std::string& folder,
                                     const std::string& git, std::vector<std::string> env,
                                     Duration limit) {
  if (folder.empty() || git.empty() || !insideWorkTree(folder)) return std::nullopt;
  Environment gitEnv(std::move(env));
  gitEnv.set("GIT_OPTIONAL_LOCKS", "0");
  gitEnv.set("GIT_TERMINAL_PROMPT", "0");
  auto run = [&](std::vector<std::string> args) {
    return runGit(ctx, git, folder, gitEnv, std::move(args), limit);
  };
  gitSummary s;
  {
    // status reads the whole tree and is the long pole: it starts at once,
    // beside the root check, and is stopped when that check fails.
    const ContextPtr statusCtx = withCancel(ctx);
    JoiningThread status([&] {
      try {
        s.status =
            capStatus(runGit(statusCtx, git, folder, gitEnv, {"status", "--short"}, limit).output);
      } catch (const std::exception&) {
        // Out of memory or threads: the status stays empty, like a failed one.
      }
    });
    GitRun top = run({"rev-parse", "--show-toplevel"});
    if (!top.ok || ctx->done()) {
      // Leaving the block joins the status thread, so without this cancel the return could wait
      // for status up to its whole limit.
      statusCtx->cancel();
      return std::nullopt;
    }
    s.root = std::move(top.output);
    s.branch = run({"rev-parse", "--abbrev-ref", "HEAD"}).output;
    if (!ctx->done()) s.recent = run({"log", "--oneline", "-5"}).output;
  }
  // A cancelled command leaves cut or empty text in its field, which must not pass for a summary.
  if (ctx->done()) return std::nullopt;
  return s;
}

}  // namespace lumivar

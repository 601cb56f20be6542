/*
 * Builds git repositories on disk by driving the git program. runGit is the one place that starts
 * git and turns its failure into an exception; commitFiles calls it to initialise, stage, commit
 * and read back the hash. pluginFiles only describes files in memory, and makeThreePluginMarket
 * hands such lists to commitFiles to be written.
 */
#include "github-standin/repos.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <variant>

#include "base/process.h"

namespace lumivar {

std::string runGit(const std::string& dir, const std::vector<std::string>& args) {
  // These settings stand before the subcommand, where git expects them, and override the machine's
  // configuration: commits need no configured identity or signing key, and a new repository starts
  // on main.
  std::vector<std::string> all = {"-C", dir,
                                  "-c", "user.name=Test",
                                  "-c", "user.email=test@example.com",
                                  "-c", "commit.gpgsign=false",
                                  "-c", "init.defaultBranch=main"};
  all.insert(all.end(), args.begin(), args.end());
  RunOutput out =
      runWithTimeout(background(), {.path = "git", .args = all}, std::chrono::minutes(2));
  if (!out.ok()) throw std::runtime_error("git failed: " + *out.failure() + "\n" + out.output);
  return out.output;
}

std::string commitFiles(const std::string& root, const std::string& repo,
                        const std::vector<RepoFile>& files, const std::string& message) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(root) / repo;
  // A later call for the same repository skips init and adds its commit on top of the earlier
  // ones.
  if (!fs::exists(dir / ".git")) {
    fs::create_directories(dir);
    runGit(dir.string(), {"init", "-q"});
  }
  for (const RepoFile& f : files) {
    const fs::path p = dir / f.path;
    fs::create_directories(p.parent_path());
    if (f.symlink) {
      // Throws when p already exists, so a link needs a fresh path, while a plain file is
      // overwritten.
      fs::create_symlink(f.content, p);
    } else {
      std::ofstream(p, std::ios::binary | std::ios::trunc) << f.content;
      // Set explicitly so that the umask cannot change the executable bit git records.
      fs::permissions(p, f.executable ? fs::perms(0755) : fs::perms(0644));
    }
  }
  runGit(dir.string(), {"add", "-A"});
  // With --allow-empty, a call that changes no file still succeeds and yields a new commit.
  runGit(dir.string(), {"commit", "-q", "--allow-empty", "-m", message});
  std::string head = runGit(dir.string(), {"rev-parse", "HEAD"});
  while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.pop_back();
  return head;
}

std::vector<RepoFile> pluginFiles(const std::string& name, const std::string& prefix) {
  // Prefix "plugin" gives "plugin/bin/server.sh". An empty prefix must add no slash, because an
  // absolute path would replace dir in commitFiles.
  const std::string p = prefix.empty() ? "" : prefix + "/";
  return {
      {p + "skills/" + name + "-skill/SKILL.md",
       "---\nname: " + name + "-skill\ndescription: skill of " + name + "\n---\nUse it.\n"},
      {p + "agents/" + name + "-agent.md", "---\nname: " + name + "-agent\n---\nAn agent.\n"},
      {p + "commands/" + name + "-command.md", "Run " + name + ".\n"},
      {p + "hooks/hooks.json", R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [)"
                               R"({"type": "command", "command": "echo hook of )" +
                                   name + R"("}]}]}})"},
      {p + ".mcp.json", R"({"mcpServers": {")" + name +
                            R"(-server": {"command": "${KORVEL_PLUGIN_ROOT}/bin/server.sh"}}})"},
      {p + "bin/server.sh", "#!/bin/sh\nexec cat\n", true},
  };
}

void makeThreePluginMarket(const std::string& root) {
  std::vector<RepoFile> market = {
      {".korvel-plugin/marketplace.json", R"({
  "name": "octo-market",
  "metadata": {"pluginRoot": "./plugins"},
  "plugins": [
    {"name": "alpha", "source": "./plugins/alpha", "description": "the first"},
    {"name": "beta", "source": "beta", "version": "2.0.0"},
    {"name": "gamma", "source": {"source": "github", "repo": "octo/gamma", "path": "plugin"}}
  ]
})"},
      {"plugins/alpha/.korvel-plugin/plugin.json", R"({"name": "alpha", "version": "1.0.0"})"},
  };
  // gamma is not in this loop: its catalog entry points to octo/gamma, which gets its files below.
  for (const char* name : {"alpha", "beta"}) {
    auto files = pluginFiles(name, std::string("plugins/") + name);
    market.insert(market.end(), files.begin(), files.end());
  }
  commitFiles(root, "octo/market", market, "three plugins");
  commitFiles(root, "octo/gamma", pluginFiles("gamma", "plugin"), "gamma");
}

}  // namespace lumivar

#pragma once
// Real git repositories for the GitHub stand-in, made in a test's folder:
// root/OWNER/NAME, committed with a fixed identity. And one marketplace with
// three plugins (each with a skill, an agent, a command, a hook and an MCP
// server) that tests and benchmarks install.
//
// Blocking (git runs to completion); one thread per repository at a time.
// Failures throw std::runtime_error: they are broken fixtures.

#include <string>
#include <vector>

namespace lumivar {

struct RepoFile {
  std::string path;
  std::string content;
  bool executable = false;
  bool symlink = false;  // content is the link's target
};

// git in dir with these arguments; its standard output.
std::string runGit(const std::string& dir, const std::vector<std::string>& args);

// Writes the files into root/repo (made a repository when new), commits them
// and returns the commit's hash.
std::string commitFiles(const std::string& root, const std::string& repo,
                        const std::vector<RepoFile>& files, const std::string& message = "files");

// The files of a plugin named name: skills/NAME-skill/SKILL.md,
// agents/NAME-agent.md, commands/NAME-command.md, hooks/hooks.json (a
// PreToolUse hook for Bash that prints "hook of NAME"), .mcp.json (server
// NAME-server running bin/server.sh) and bin/server.sh; paths under prefix.
std::vector<RepoFile> pluginFiles(const std::string& name, const std::string& prefix);

// octo/market at main: plugins alpha ("./plugins/alpha", version 1.0.0 in its
// plugin.json) and beta ("beta" under pluginRoot ./plugins), and gamma from
// the repository octo/gamma (a "github" source, folder "plugin"). The
// catalog's name is "octo-market".
void makeThreePluginMarket(const std::string& root);

}  // namespace lumivar

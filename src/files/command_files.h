#pragma once
// The files whose content decides which programs the helper starts: the hook
// settings and MCP server files that configuration discovery reads, and the
// folders whose whole content does (installed plugins and their registry).
// Writing one of them is a command in disguise: the next hook or MCP call
// runs what was written. The write tools therefore plan such a change as an
// action of its own, never as an edit that a permission mode or an approval
// for the project lets through.
//
// The list comes from the layer that knows the configuration sources, as a
// function asked afresh on every call (the project folder may change). A
// plain value, cheap to copy; Covers reads only the file system (stat,
// realpath) and calls the function on the caller's thread, so it is
// thread-safe as far as that function is. Nothing here waits.

#include <functional>
#include <string>

#include "base/case_rule.h"
#include "config/command_paths.h"

namespace lumivar {

class CommandFiles {
 public:
  // Covers nothing.
  CommandFiles() = default;
  // caseRule tells where letter case does not count in names.
  explicit CommandFiles(std::function<CommandPaths()> list, CaseRule caseRule = volumeIgnoresCase);

  // Whether a change of the resolved path would change one of the listed
  // files or something below a listed folder, judged by where both lead once
  // symbolic links are followed (a link to a listed file, a listed file that
  // is itself a link, a folder reached through a link), by identity where
  // both exist, and with letter case ignored where the volume ignores it.
  bool Covers(const std::string& path) const;

  // The rule key for a change of such a file: it covers that one file, named
  // by where it leads, and no other change in its folder or project.
  static std::string RuleKey(const std::string& path);

 private:
  std::function<CommandPaths()> list_;
  CaseRule caseRule_;
};

}  // namespace lumivar

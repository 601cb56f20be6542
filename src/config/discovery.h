#pragma once
// One discovery run over the configuration sources: skills, agents and
// commands (with their text, within a byte budget shared by the run), hook
// groups and MCP server definitions. A run never fails: a missing,
// unreadable, oversized or malformed file, or a definition that breaks the
// rules, contributes nothing and the rest comes through. Nothing is cached:
// every run reads the files anew.
//
// A discovery record belongs to one caller for one run (not synchronized);
// runs in different threads share nothing. Walks are bounded (six levels, 200
// files per skill, 4 or 16 MiB per JSON file). When ctx ends, the run stops
// reading and keeps what it had; the caller checks ctx afterwards.

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "config/config_sources.h"
#include "config/hook_records.h"
#include "config/mcp_server.h"

namespace lumivar {

struct skillEntry {
  std::string name;
  std::string source;
  std::string dir;
  std::string skillMd;             // SKILL.md within the budget
  std::vector<std::string> files;  // other files, relative to dir, sorted
  bool truncated = false;
};

struct docEntry {
  std::string name;
  std::string source;
  std::string path;
  std::string content;  // within the budget
  bool truncated = false;
};

// The entries as the context tool writes them ("truncated" only when true).
json::Value skillJSON(const skillEntry& e);
json::Value docJSON(const docEntry& e);
json::Value hookMapJSON(const HookMap& hooks);

// kind + ":" + name; plugin sources add their own name, so their skills,
// agents and commands never collide with another source's.
std::string dedupeKey(std::string_view kind, std::string_view source, std::string_view name);

class discovery {
 public:
  std::vector<skillEntry> skills;
  std::vector<docEntry> agents;
  std::vector<docEntry> commands;
  HookMap hooks;
  std::vector<MCPServer> servers;
  int64_t used = 0;    // bytes of file text placed into entries
  int64_t budget = 0;  // bytes of file text entries may carry in this run
  std::set<std::string> seen;
  // Settings files already read for hooks, by device and inode: with the
  // home folder as the project, the project's and the user's settings are
  // one file, whose hooks must not run twice.
  std::set<std::pair<uint64_t, uint64_t>> settingsRead;

  discovery(ContextPtr ctx, int64_t budget);

  // Adds what one source defines; the switches choose skills, agents and
  // commands (docs), hook groups (hooks) and MCP servers (servers).
  void scanSource(bool docs, bool hooks, bool servers, const configSource& source);

  // False when the key was taken already; else takes it.
  bool take(const std::string& key);
  // The file's text within what is left of the budget.
  struct Text {
    std::string text;
    bool truncated = false;
  };
  Text text(const std::string& path);
  bool stopped() const { return ctx_->done(); }

 private:
  // The steps of scanSource, for the source being scanned.
  void addSkillFolder(const configSource& src, const std::string& folder);
  void addSkill(const configSource& src, const std::string& dir);
  void addDoc(const configSource& src, std::string_view kind, const std::string& file,
              const std::string& derivedName);
  void addHooks(const configSource& src, const json::Value& value);
  void addServers(const configSource& src, const json::Value& object);

  ContextPtr ctx_;
};

discovery newDiscovery(ContextPtr ctx, int64_t budget);

// The hooks of a run with budget 0 over all sources, hooks switch only.
HookMap discoverHooks(const ContextPtr& ctx, const std::vector<configSource>& sources);
// The servers of a run with budget 0 over all sources, servers switch only.
std::vector<MCPServer> discoverServers(const ContextPtr& ctx,
                                       const std::vector<configSource>& sources);

}  // namespace lumivar

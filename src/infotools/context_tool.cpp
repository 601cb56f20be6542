#include "infotools/context_tool.h"

#include <exception>
#include <optional>

#include "base/errors.h"
#include "base/joining_thread.h"
#include "base/path_text.h"
#include "config/discovery.h"
#include "config/korvel_md.h"
#include "platform/locations.h"

namespace lumivar {

namespace {

// The long lists are written once here, so that fits() and the report to the
// service copy their text instead of encoding a thousand records again each.
json::Value encoded(const json::Array& list) { return json::Raw{json::marshal(json::Value(list))}; }

json::Value orNull(const std::string& text) {
  return text.empty() ? json::Value() : json::Value(text);
}

std::optional<gitSummary> projectGit(const ContextPtr& ctx, const ContextSources& src,
                                     const std::string& project) {
  if (project.empty() || !insideWorkTree(project)) return std::nullopt;
  const LoginEnvironment::Env env = src.loginEnv->get(ctx);
  const std::string git = gitExecutableFor(
      systemTool("git"), *env, [&] { return src.developerTools && src.developerTools(ctx); });
  return gitContext(ctx, project, git, *env, src.gitLimit);
}

}  // namespace

Result contextResult(const ContextPtr& ctx, const ContextSources& src, int64_t budget,
                     bool withSkillFiles) {
  const std::string project = src.settings->ProjectFolder();
  const std::string home = homeDirectory();

  // git waits on other processes while discovery reads files: run them side
  // by side. The thread is joined before anything here returns or throws.
  std::optional<gitSummary> git;
  std::exception_ptr gitFailure;
  JoiningThread gitThread([&] {
    try {
      git = projectGit(ctx, src, project);
    } catch (...) {
      gitFailure = std::current_exception();
    }
  });

  // Discovery and the encoding of its records (and freeing them) happen while
  // git still runs, off the critical path.
  json::Value skillsJSON, agentsJSON, commandsJSON, hooksJSON;
  json::Object servers;
  {
    discovery d = newDiscovery(ctx, budget);
    for (const configSource& s : src.config->configSources(true)) {
      if (d.stopped()) break;
      d.scanSource(true, true, true, s);
    }
    json::Array skills, agents, commands;
    for (skillEntry& e : d.skills) {
      if (!withSkillFiles) e.files.clear();
      skills.push_back(skillJSON(e));
    }
    for (const docEntry& e : d.agents) agents.push_back(docJSON(e));
    for (const docEntry& e : d.commands) commands.push_back(docJSON(e));
    for (const MCPServer& s : d.servers) servers.insert_or_assign(s.Name, serverJSON(s));
    skillsJSON = encoded(skills);
    agentsJSON = encoded(agents);
    commandsJSON = encoded(commands);
    hooksJSON = hookMapJSON(d.hooks);
  }
  std::string os = osName(ctx, src.swVersLimit);
  std::vector<korvelMDFile> md = korvelMDFiles(project, home, src.dataDir);

  gitThread.join();
  if (gitFailure) std::rethrow_exception(gitFailure);

  json::Record r{{"ok", true},
                 {"project_folder", orNull(project)},
                 {"home", home},
                 {"os", std::move(os)},
                 {"korvel_md", korvelMDJSON(md)},
                 {"git", gitJSON(git)},
                 {"skills", std::move(skillsJSON)},
                 {"agents", std::move(agentsJSON)},
                 {"commands", std::move(commandsJSON)},
                 {"hooks", std::move(hooksJSON)},
                 {"mcp_servers", json::Value(std::move(servers))},
                 {"plugins", json::Value(src.plugins ? src.plugins() : json::Array{})}};
  // Discovery and git stop early when the job ends; what they had is no answer.
  if (ctx->done()) throw Cancelled();
  return json::Value::record(std::move(r));
}

bool fits(const Result& r) {
  try {
    return json::marshal(r).size() <= kContextLimit;
  } catch (const std::exception&) {
    return false;
  }
}

Result contextReport(const ContextPtr& ctx, const ContextSources& src) {
  Result r = contextResult(ctx, src, kContextBudgets[0], true);
  if (fits(r)) return r;
  bool fitted = false;
  for (const int64_t budget : kContextBudgets) {
    r = contextResult(ctx, src, budget, false);
    if ((fitted = fits(r))) break;
  }
  // The smallest answer goes out whatever its size; the engine handles that.
  if (!fitted) r = contextResult(ctx, src, 0, false);
  r.set("note", kContextNote);
  return r;
}

ActionPlan contextPlan(ContextSources src) {
  ActionPlan p;
  p.Class = ClassRead;
  p.Kind = "read";
  p.Label = "device_context";
  p.Internal = true;
  p.Run = [src = std::move(src)](const ContextPtr& ctx) { return contextReport(ctx, src); };
  return p;
}

void registerContextTool(Agent& agent, ContextSources src) {
  agent.registerTool("device_context",
                     [src = std::move(src)](const JobPtr&) { return contextPlan(src); });
}

}  // namespace lumivar

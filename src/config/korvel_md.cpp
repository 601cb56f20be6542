#include "config/korvel_md.h"

#include <set>

#include "base/path_locks.h"
#include "base/path_text.h"
#include "config/config_sources.h"
#include "config/config_text.h"

namespace lumivar {

std::vector<korvelMDCandidate> korvelMDCandidates(const std::string& project,
                                                  const std::string& home,
                                                  const std::string& dataDir) {
  std::vector<korvelMDCandidate> out;
  if (!project.empty()) {
    const std::string p = cleanPath(project);
    out.push_back({joinPath(p, "KORVEL.md"), "project"});
    out.push_back({joinPath(p, "KORVEL.local.md"), "project_local"});
    out.push_back({joinPath(joinPath(p, ".korvel"), "KORVEL.md"), "project_dir"});
    for (std::string d = parentDir(p); d != "/" && d != "."; d = parentDir(d)) {
      out.push_back({joinPath(d, "KORVEL.md"), "parent"});
    }
  }
  out.push_back({joinPath(joinPath(home.empty() ? "/" : home, ".korvel"), "KORVEL.md"), "user"});
  if (!dataDir.empty()) out.push_back({joinPath(korvelDir(dataDir), "KORVEL.md"), "lumivar"});
  return out;
}

std::vector<korvelMDFile> korvelMDFiles(const std::string& project, const std::string& home,
                                        const std::string& dataDir, int64_t budget) {
  std::vector<korvelMDFile> out;
  std::set<std::string> tried;
  int64_t remaining = budget;
  for (korvelMDCandidate& c : korvelMDCandidates(project, home, dataDir)) {
    if (!tried.insert(pathKey(c.path)).second) continue;
    // A spent budget still opens the file (limit 0) to tell whether it exists.
    ConfigText t = readText(c.path, remaining);
    if (!t.ok) continue;
    remaining -= static_cast<int64_t>(t.text.size());
    if (remaining < 0) remaining = 0;
    out.push_back({std::move(c.path), std::move(c.kind), std::move(t.text), t.truncated});
  }
  return out;
}

json::Value korvelMDJSON(const std::vector<korvelMDFile>& files) {
  json::Array list;
  list.reserve(files.size());
  for (const korvelMDFile& f : files) {
    list.push_back(json::Value::record(
        {{"path", f.path}, {"kind", f.kind}, {"content", f.content}, {"truncated", f.truncated}}));
  }
  return json::Value(std::move(list));
}

}  // namespace lumivar

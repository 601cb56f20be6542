/*
 * Climbs from a path to its nearest existing ancestor, whose device number keys a cache of earlier
 * answers.
 */
#include "base/case_rule.h"

#include <sys/stat.h>

#include <map>
#include <mutex>

#include "base/path_text.h"

namespace lumivar {

bool volumeIgnoresCase(const std::string& path) {
  std::string existing = cleanPath(path.empty() ? "/" : path);
  struct stat st {};
  while (::lstat(existing.c_str(), &st) != 0) {
    // The climb ends here, since neither has a parent to try.
    if (existing == "/" || existing == ".") return false;
    existing = parentDir(existing);
  }
  static std::mutex mu;
  static std::map<dev_t, bool> known;
  {
    std::lock_guard<std::mutex> g(mu);
    if (const auto it = known.find(st.st_dev); it != known.end()) return it->second;
  }
  // Runs unlocked, so two threads may both probe a new device; emplace keeps the first answer.
  const bool ignores = case_rule_internal::askVolume(existing);
  std::lock_guard<std::mutex> g(mu);
  known.emplace(st.st_dev, ignores);
  return ignores;
}

}  // namespace lumivar

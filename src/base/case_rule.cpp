#include "base/case_rule.h"

#include <sys/stat.h>

#include <map>

#include "base/mutex.h"
#include "base/path_text.h"

namespace lumivar {

bool volumeIgnoresCase(const std::string& path) {
  std::string existing = cleanPath(path.empty() ? "/" : path);
  struct stat st {};
  while (::lstat(existing.c_str(), &st) != 0) {
    if (existing == "/" || existing == ".") return false;
    existing = parentDir(existing);
  }
  static Mutex mu;
  static std::map<dev_t, bool> known GUARDED_BY(mu);
  {
    MutexLock g(mu);
    if (const auto it = known.find(st.st_dev); it != known.end()) return it->second;
  }
  const bool ignores = case_rule_internal::askVolume(existing);
  MutexLock g(mu);
  known.emplace(st.st_dev, ignores);
  return ignores;
}

}  // namespace lumivar

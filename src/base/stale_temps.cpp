/*
 * Collects the names in a folder that fit the temporary-file pattern, then checks each candidate's
 * type, owner and modification time before unlinking it. The listing is finished and closed before
 * the first removal, so deleting cannot disturb the walk. A candidate that fails lstat or unlink
 * is passed over and not counted.
 */
#include "base/stale_temps.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/file_time.h"
#include "base/temp_file.h"

namespace lumivar {

namespace {

constexpr std::string_view kPrefix = ".lumivar-";
constexpr std::string_view kSuffix = ".tmp";
constexpr size_t kRandomDigits = 16;

}  // namespace

bool isHelperTempName(std::string_view name) {
  // The exact length, 9 + 16 + 4 = 29, comes first: it keeps prefix and suffix from overlapping
  // and leaves exactly 16 characters for the digit loop.
  if (name.size() != kPrefix.size() + kRandomDigits + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  for (const char c : name.substr(kPrefix.size(), kRandomDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

int removeStaleTemporaries(const std::string& dir,
                           std::chrono::system_clock::time_point writtenBefore) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::vector<std::string> candidates;
  while (const dirent* e = ::readdir(d)) {
    if (isHelperTempName(e->d_name)) candidates.emplace_back(e->d_name);
  }
  ::closedir(d);
  const auto before =
      std::chrono::duration_cast<std::chrono::nanoseconds>(writtenBefore.time_since_epoch())
          .count();
  int removed = 0;
  for (const std::string& name : candidates) {
    if (isLiveTempName(name)) continue;  // being written by this process
    const std::string path = dir + "/" + name;
    struct stat st {};
    // lstat judges a symbolic link itself, so a link with a fitting name fails S_ISREG and stays,
    // whatever it points to.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    const timespec t = modifiedTime(st);
    const long long written = static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
    // Strictly earlier only: a file written at exactly the given time stays.
    if (written >= before) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace lumivar

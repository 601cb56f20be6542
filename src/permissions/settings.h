#pragma once
// The two choices the student makes on this Mac that outlive a restart: the
// project folder and the local permission ceiling.
//
// Thread safety: every accessor and setter takes the mutex; setters save while
// holding it, so quick successive changes are written in order.

#include <memory>
#include <string>

#include "base/mutex.h"

namespace lumivar {

enum LocalCap { CapFollowWeb = 0, CapConfirmEach = 1, CapReadOnly = 2, CapPaused = 3 };

class Settings {
 public:
  // path empty: nothing is persisted.
  explicit Settings(std::string path = "");

  std::string ProjectFolder() const;
  // Sets the folder without checking it, and saves.
  void SetProjectFolder(const std::string& path);
  // The last element of the project folder ("" when none is set).
  std::string ProjectName() const;
  LocalCap Cap() const;
  void SetCap(LocalCap cap);
  const std::string& path() const { return path_; }

 private:
  friend std::shared_ptr<Settings> LoadSettings(const std::string& path);
  void save() REQUIRES(mu_);

  mutable Mutex mu_;
  const std::string path_;
  std::string folder_ GUARDED_BY(mu_);
  LocalCap cap_ GUARDED_BY(mu_) = CapFollowWeb;
};

// Never fails: a missing, unreadable or malformed file gives the defaults.
std::shared_ptr<Settings> LoadSettings(const std::string& path);

// The display name of a folder: its last element, or the text itself when
// that element is empty, "." or "/".
std::string projectNameOf(const std::string& folder);

}  // namespace lumivar

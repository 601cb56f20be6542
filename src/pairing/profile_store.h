#pragma once
// The stored pairing: "pairing-v12.json" in the data directory, holding the
// service origin it belongs to and the token, so that later starts connect
// without the browser.
//
// Thread safety: no state but the two paths; calls may come from any thread,
// and the last Save or Delete wins.

#include <string>

#include "base/expected.h"

namespace lumivar {

class ProfileStore {
 public:
  ProfileStore(std::string path, std::string origin)
      : path_(std::move(path)), origin_(std::move(origin)) {}

  // The stored token; "" when the file is missing, unreadable or malformed,
  // belongs to another origin (compared byte for byte) or holds no valid
  // token.
  std::string Load() const;
  // Writes the origin and the token atomically, mode 0600.
  Expected<void> Save(const std::string& token) const;
  // Removes the file; failures are ignored.
  void Delete() const;

  const std::string& path() const { return path_; }
  const std::string& origin() const { return origin_; }

 private:
  std::string path_;
  std::string origin_;
};

}  // namespace lumivar

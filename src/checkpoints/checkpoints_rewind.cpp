// The store's side of a rewind: reading a turn and removing what was put back,
// each under the store's mutex.

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "checkpoints/checkpoints.h"

namespace lumivar {

Checkpoints::TurnRecord Checkpoints::readTurn(const std::string& dir) {
  MutexLock g(mu_);
  TurnRecord r{readLocked(dir), {}, {}};
  if (auto* m = std::get_if<checkpointManifest>(&r.manifest)) {
    for (const checkpointEntry& e : m->entries) {
      if (inFlightLocked(dir, e.seq)) r.inFlight.insert(e.seq);
    }
  }
  r.damaged = damagedManifests(dir);
  return r;
}

void Checkpoints::dropRewound(const std::string& scope, const std::vector<std::string>& turns,
                              const std::function<bool(const checkpointEntry&)>& rewound) {
  MutexLock g(mu_);
  for (const std::string& turn : turns) dropTurnLocked(turnDir(scope, turn), rewound);
  ::rmdir((root_ + "/" + (scope.empty() ? std::string("_") : scope)).c_str());
}

// No saved copy goes that the rewind did not account for.
void Checkpoints::dropTurnLocked(const std::string& dir,
                                 const std::function<bool(const checkpointEntry&)>& rewound) {
  auto read = readLocked(dir);
  auto* m = std::get_if<checkpointManifest>(&read);
  if (!m) return;  // unreadable now: nothing of it can be told apart, so it all stays
  std::vector<checkpointEntry> kept, dropped;
  for (checkpointEntry& e : m->entries) (rewound(e) ? dropped : kept).push_back(std::move(e));
  if (kept.empty() && damagedManifests(dir).empty()) {
    // The manifest first: a removal cut short must not leave a manifest
    // whose saved copies are gone.
    ::unlink((dir + "/" + kManifestName).c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    forgetLocked(dir);
    return;
  }
  if (kept.empty()) {
    // A manifest set aside meanwhile keeps the folder, with the copies it names.
    if (::unlink((dir + "/" + kManifestName).c_str()) != 0) return;
    forgetLocked(dir);
    for (const checkpointEntry& e : dropped) {
      if (!e.before.empty()) ::unlink((dir + "/" + e.before).c_str());
    }
    return;
  }
  m->entries = std::move(kept);
  // On failure the entries stay; rewinding them again is harmless.
  if (!writeLocked(dir, *m).ok()) return;
  for (const checkpointEntry& e : dropped) {
    if (!e.before.empty()) ::unlink((dir + "/" + e.before).c_str());
  }
}

}  // namespace lumivar

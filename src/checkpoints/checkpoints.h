#pragma once
// The checkpoint store: before the assistant changes a file, its previous
// content is saved in a folder of the conversation scope and turn, so that
// whole turns can be rewound later. Old turns are pruned by age and by the
// store's total size.
//
// Layout: root/<scope or "_">/<turn>/manifest.json plus one "<seq>.bin" per
// changed file that existed, and any damaged manifests set aside
// ("manifest-damaged-<hex>.json"). Folders 0700, files 0600, all written
// through a temporary file; a saved copy is never written over a file.
//
// Every entry is sealed with an HMAC under a key of the store ("<root>.key",
// beside the root, so that pruning never removes it), and a rewind acts only
// on sealed entries: a manifest that the helper did not write cannot make it
// write or delete a file.
//
// One store per process, shared by all jobs. Thread-safe: one mutex
// serializes every operation on the folder (saves, manifest updates, prunes
// and the reads and removals of a rewind). Prunes started by Save run on one
// background thread owned by the store; the destructor waits for a prune in
// progress and drops the queued ones. Nothing here waits on anything but that
// mutex and the file system.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "base/expected.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "checkpoints/manifest.h"

namespace lumivar {

// The name rule of turns and scope folders: 1 to 128 of A-Z a-z 0-9 _ -.
bool validCheckpointName(std::string_view name);

class Checkpoints {
 public:
  // root: the folder "checkpoints" in the data directory; empty makes every
  // turn unusable. Reads the store's key, or makes one (with root's parent
  // folders); when it cannot be kept, a key of this process is used, and the
  // turns it seals can be rewound only while the process lives.
  explicit Checkpoints(std::string root);
  Checkpoints(const Checkpoints&) = delete;
  Checkpoints& operator=(const Checkpoints&) = delete;
  ~Checkpoints();

  std::chrono::system_clock::duration MaxAge = std::chrono::hours(720);
  int64_t MaxBytes = 524288000;

  const std::string& root() const { return root_; }

  // Whether changes in this scope and turn are checkpointed.
  bool Usable(std::string_view scope, std::string_view turn) const;
  // root/<scope folder name>/<turn>.
  std::string turnDir(std::string_view scope, std::string_view turn) const;

  // Records the change about to be made to path and saves its previous bytes
  // (when it existed); returns the entry's sequence number. writing is the
  // digest of the bytes about to be written ("" when unknown). The entry
  // records the folders on the way to path (recordFolders), which the
  // rewind will pass through only. Numbers go on past every one the turn
  // folder has used, and a saved copy never replaces a file; a damaged
  // manifest is set aside (setManifestAside) rather than written over.
  // Raises ToolError io_error "无法保存检查点：…" when the folder, blob or
  // manifest cannot be written or a damaged manifest cannot be set aside;
  // nothing of the entry is left then. The first save of a turn in this
  // process starts a prune that keeps this turn.
  int64_t Save(const std::string& scope, const std::string& thread, const std::string& turn,
               const std::string& path, bool existed, std::string_view previous,
               const std::string& writing = "");
  // The seal of an entry of a turn: an HMAC over the scope folder name, the
  // turn and the members fixed at saving (folders, seq, existed, before,
  // before_sha256, path).
  std::string entryMac(std::string_view scope, std::string_view turn,
                       const checkpointEntry& e) const;
  // Whether the entry carries the seal this store gave it.
  bool sealed(std::string_view scope, std::string_view turn, const checkpointEntry& e) const;

  // Records the digest of the bytes written for entry seq.
  void Finish(const std::string& scope, const std::string& turn, int64_t seq,
              std::string_view written);
  // The same with the digest already computed (64 lower-case hex digits).
  // When the manifest cannot be written (a full disk), the failure is logged
  // and the digest kept in memory: it goes into the next manifest write of
  // the turn, and a rewind in this process sees the entry finished.
  void FinishDigest(const std::string& scope, const std::string& turn, int64_t seq,
                    const std::string& digest);
  // Takes back entry seq and its blob after a write that left the file
  // untouched. When the manifest cannot be written the entry and its blob
  // stay (logged); a rewind then finds the file as the entry saved it.
  void Abort(const std::string& scope, const std::string& turn, int64_t seq);
  // Leaves entry seq unfinished (the write's outcome is unknown): it is no
  // longer in flight, and a rewind judges it by the file's content.
  void Leave(const std::string& scope, const std::string& turn, int64_t seq);
  // Reads the turn's manifest, applies change and writes it back; does
  // nothing when the manifest cannot be read, ignores a failed write.
  void update(const std::string& scope, const std::string& turn,
              const std::function<void(checkpointManifest&, const std::string& dir)>& change);

  // Removes turn folders older than MaxAge, then the oldest while the store
  // holds more than MaxBytes, never keep (a turn folder path, or ""); then
  // the scope folders left empty.
  void Prune(const std::string& keep);
  // Runs Prune(keep) on the store's background thread.
  void StartPrune(std::string keep);
  // Waits until no prune (or sweep) is queued or running.
  void WaitForPrunes();

  // Removes the temporary files that a killed helper left (stale ones, as
  // removeStaleTemporaries judges them, last written before writtenBefore)
  // in the store's folders and in the folders whose files its manifests
  // name: a helper killed while writing a file, or while a rewind wrote one
  // back, left its temporary file there. Returns how many.
  int RemoveStaleTemporaries(WallTime writtenBefore);
  // Runs RemoveStaleTemporaries on the store's background thread and logs
  // the count.
  void StartSweep(WallTime writtenBefore);

  // What a rewind needs to know of turn folder dir, read at one moment.
  struct TurnRecord {
    // With the digests of finishes that could not be written yet.
    std::variant<checkpointManifest, ManifestError> manifest;
    // Entries saved by this process and neither finished nor aborted yet:
    // changes being written right now.
    std::set<int64_t> inFlight;
    std::vector<std::string> damaged;  // damaged manifests set aside
  };
  TurnRecord readTurn(const std::string& dir);
  // Removes the checkpoints of the scope's turns that a rewind has put
  // back (rewound tells them), then the scope folder if that left it
  // empty. Changes of other files may have been saved in the same turns
  // while the rewind ran: those entries, finished or still being written,
  // stay with their blobs, so that they can be rewound later.
  void dropRewound(const std::string& scope, const std::vector<std::string>& turns,
                   const std::function<bool(const checkpointEntry&)>& rewound);

 private:
  // Whether entry seq of the turn folder dir is in flight (see TurnRecord).
  bool inFlightLocked(const std::string& dir, int64_t seq) const REQUIRES(mu_);
  // The manifest of turn folder dir with the digests of finishes that could
  // not be written yet.
  std::variant<checkpointManifest, ManifestError> readLocked(const std::string& dir) const
      REQUIRES(mu_);
  // Writes the manifest of dir (with those digests); on success they are
  // no longer pending.
  Expected<void> writeLocked(const std::string& dir, checkpointManifest m) REQUIRES(mu_);
  // Forgets what is pending for dir, which is being removed.
  void forgetLocked(const std::string& dir) REQUIRES(mu_);
  void dropTurnLocked(const std::string& dir,
                      const std::function<bool(const checkpointEntry&)>& rewound) REQUIRES(mu_);

  using Change = std::function<void(checkpointManifest&, const std::string& dir)>;
  void updateLocked(const std::string& dir, const Change& change) REQUIRES(mu_);
  // The sequence number of a new entry of turn folder dir holding m.
  int64_t nextSeqLocked(const std::string& dir, const checkpointManifest& m) const REQUIRES(mu_);
  void pruneLocked(const std::string& keep) REQUIRES(mu_);
  static std::string loadKey(const std::string& root);
  void pruneLoop();

  const std::string root_;
  const std::string key_;
  Mutex mu_;
  // "<scope folder>/<turn>" saved in this process
  std::set<std::string> seen_ GUARDED_BY(mu_);
  // (turn folder, seq) saved, not settled
  std::set<std::pair<std::string, int64_t>> inFlight_ GUARDED_BY(mu_);
  // turn folder -> seq -> digest of finishes whose manifest write failed
  std::map<std::string, std::map<int64_t, std::string>> pendingFinish_ GUARDED_BY(mu_);

  Mutex taskMu_;
  CondVar taskCv_;
  // prunes and sweeps, in order
  std::deque<std::function<void()>> queued_ GUARDED_BY(taskMu_);
  bool pruning_ GUARDED_BY(taskMu_) = false;
  bool stopping_ GUARDED_BY(taskMu_) = false;
  std::thread pruner_;  // started with the first request, under taskMu_
};

}  // namespace lumivar

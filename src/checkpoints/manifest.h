#pragma once
// The manifest of one turn folder ("manifest.json"): which files the turn
// changed, in order, with the names and digests of their saved contents; and
// the UTC time stamps it is written with.
//
// Plain values and functions of them. readManifest/writeManifest touch only
// the one file; the caller serializes access (Checkpoints holds its mutex).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.h"

namespace lumivar {

using WallTime = std::chrono::system_clock::time_point;

struct checkpointEntry {
  int64_t seq = 0;
  std::string path;
  bool existed = false;
  std::string before;         // blob name such as "3.bin"; empty when !existed
  std::string before_sha256;  // empty when !existed
  std::string after_sha256;   // empty until the change has been written
  std::string time;
  // While the change is unfinished: the digest of the bytes being written,
  // so that a rewind after a crash can tell whether they landed. Left out
  // of the file when empty.
  std::string writing_sha256{};
  // The store's seal over the members fixed at saving (Checkpoints::entryMac);
  // empty in manifests written before entries were sealed.
  std::string mac{};
  // The identity ("<device>:<inode>") of each folder on the way to the file
  // at saving, from the first below "/" down to the file's own, as reached
  // through any links: a rewind goes only through these folders. Shorter
  // when a folder was missing; empty in manifests written before folders
  // were recorded. Left out of the file when empty.
  std::vector<std::string> folders{};
  bool operator==(const checkpointEntry&) const = default;
};

struct checkpointManifest {
  std::string scope;
  std::string turn;
  std::string thread;
  std::string created;
  std::vector<checkpointEntry> entries;
  bool operator==(const checkpointManifest&) const = default;
};

inline constexpr const char* kManifestName = "manifest.json";

// 2025-03-01T08:15:30.120000000Z: UTC, always nine fractional digits, so that
// the texts sort in time order.
std::string formatCheckpointTime(WallTime t);
// The time of a text in exactly that form; nullopt for anything else.
std::optional<WallTime> parseCheckpointTime(std::string_view text);

// The manifest as written: one space of indentation per level, members in
// declared order ("folders" after "time"), "before", "before_sha256",
// "folders", "writing_sha256" and "mac" left out when empty.
std::string encodeManifest(const checkpointManifest& m);
// nullopt when the text is not JSON or a member has the wrong type. Absent
// members keep their defaults.
std::optional<checkpointManifest> decodeManifest(std::string_view text);

struct ManifestError {
  std::string message;
  // There is no manifest (nor perhaps its folder); otherwise it is damaged:
  // unreadable, too large or not a manifest.
  bool missing = false;
};
// Reads dir/manifest.json; the error says why it is missing or unreadable.
std::variant<checkpointManifest, ManifestError> readManifest(const std::string& dir);
// Writes dir/manifest.json atomically with mode 0600.
Expected<void> writeManifest(const std::string& dir, const checkpointManifest& m);

// A damaged manifest is kept in its turn folder under a name of its own,
// "manifest-damaged-<16 hex>.json", with the saved copies it names: what it
// knew may yet be recovered, and a rewind of the turn knows that it cannot
// undo all of it.
inline constexpr const char* kDamagedManifestPrefix = "manifest-damaged-";
// Renames dir/manifest.json to a new such name; returns that name.
Expected<std::string> setManifestAside(const std::string& dir);
// The names of the manifests set aside in dir, sorted; none when dir cannot
// be listed.
std::vector<std::string> damagedManifests(const std::string& dir);

}  // namespace lumivar

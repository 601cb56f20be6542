// The seal of checkpoint entries: an HMAC under a key that only the helper
// writes, so that a rewind acts on the helper's own records alone.

#include <fmt/format.h>

#include <algorithm>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/fs_util.h"
#include "base/log.h"
#include "base/read_file.h"
#include "checkpoints/checkpoints.h"

namespace lumivar {

namespace {

constexpr size_t kKeyBytes = 32;

// "<device>:<inode>", both decimal: nothing that could run into the next
// member of the sealed text.
bool wellFormedFolder(std::string_view f) {
  const size_t colon = f.find(':');
  const auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return colon != std::string_view::npos && digits(f.substr(0, colon)) &&
         digits(f.substr(colon + 1));
}

bool wellFormedKey(std::string_view key) {
  return key.size() == 2 * kKeyBytes &&
         key.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::string Checkpoints::loadKey(const std::string& root) {
  if (root.empty()) return "";
  // Beside the root, not in it: pruning removes whatever lies in the root.
  const std::string path = root + ".key";
  if (Expected<std::string> kept = readFile(path, 1024, FileKind::regularOnly);
      kept.ok() && wellFormedKey(*kept)) {
    return std::move(*kept);
  }
  std::string key = randomHex(kKeyBytes);
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) (void)mkdirAll(path.substr(0, slash), 0700);
  if (Expected<void> saved = writeFileAtomic(path, key, 0600); !saved.ok()) {
    logf("checkpoint key not saved (%v); this run's checkpoints can be rewound only while it lasts",
         saved.error().text());
  }
  return key;
}

std::string Checkpoints::entryMac(std::string_view scope, std::string_view turn,
                                  const checkpointEntry& e) const {
  // Every member but the path is free of line feeds, and the path comes last,
  // so that no two entries share a text. Entries with folders start with a
  // mark that no scope folder name can start with, so that the older text of
  // an entry without them is never that of one with them.
  std::string text;
  if (!e.folders.empty()) {
    text = "#folders\n";
    for (const std::string& f : e.folders) text += f + " ";
    text += "\n";
  }
  text += fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}", scope.empty() ? "_" : scope, turn, e.seq,
                      e.existed ? 1 : 0, e.before, e.before_sha256, e.path);
  return hmacSha256Hex(key_, text);
}

bool Checkpoints::sealed(std::string_view scope, std::string_view turn,
                         const checkpointEntry& e) const {
  if (key_.empty() || e.mac.size() != 64) return false;
  if (!std::all_of(e.folders.begin(), e.folders.end(), wellFormedFolder)) return false;
  const std::string want = entryMac(scope, turn, e);
  // Compared in constant time: the seal must not be found a digit at a time.
  unsigned char diff = 0;
  for (size_t i = 0; i < want.size(); ++i) diff |= static_cast<unsigned char>(want[i] ^ e.mac[i]);
  return diff == 0;
}

}  // namespace lumivar

/*
 * Turns a manifest into JSON text and back, and reads, writes and sets aside the file that holds
 * it. Decoding is all or nothing: one member of the wrong type refuses the whole manifest, and
 * text and file both end in the same object reader, so they follow the same rule. Nothing is
 * remembered between calls and nothing here locks, so a read, a change and the write that follows
 * must be serialized by the caller.
 */
#include "checkpoints/manifest.h"

#include <dirent.h>
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/json.h"
#include "base/json_file.h"
#include "engine/tool.h"

namespace lumivar {

namespace {

// Thousands of entries take a few hundred kilobytes; far more is no manifest
// of ours.
constexpr int64_t kMaxManifestBytes = 64 << 20;

// The order of these additions is the order of members in the file. after_sha256 is written even
// when empty, unlike the other digests, since that is how an unfinished change shows.
json::Value entryValue(const checkpointEntry& e) {
  json::Record r{{"seq", json::Value(static_cast<long long>(e.seq))},
                 {"path", e.path},
                 {"existed", e.existed}};
  if (!e.before.empty()) r.emplace_back("before", e.before);
  if (!e.before_sha256.empty()) r.emplace_back("before_sha256", e.before_sha256);
  r.emplace_back("after_sha256", e.after_sha256);
  r.emplace_back("time", e.time);
  if (!e.folders.empty()) {
    json::Array folders;
    for (const std::string& f : e.folders) folders.emplace_back(f);
    r.emplace_back("folders", json::Value(std::move(folders)));
  }
  if (!e.writing_sha256.empty()) r.emplace_back("writing_sha256", e.writing_sha256);
  if (!e.mac.empty()) r.emplace_back("mac", e.mac);
  return json::Value::record(std::move(r));
}

// Reads digits [p, p + n) of text as a number; false when any is not a digit.
bool digits(std::string_view text, size_t p, size_t n, int& out) {
  // The caller must first make sure that text has p + n characters, and n must stay at nine or
  // less for the value to fit an int.
  out = 0;
  for (size_t i = p; i < p + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::string formatCheckpointTime(WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // Rounding down, not toward zero, keeps the fraction from going negative before 1970: half a
  // second before the epoch is second -1 plus 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  const auto frac = (ns - secs).count();
  const time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  ::gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::optional<WallTime> parseCheckpointTime(std::string_view s) {
  // 2025-03-01T08:15:30.120000000Z
  if (s.size() != 30 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':' || s[19] != '.' || s[29] != 'Z') {
    return std::nullopt;
  }
  int year, mon, day, hour, min, sec, fracHi, fracLo;
  if (!digits(s, 0, 4, year) || !digits(s, 5, 2, mon) || !digits(s, 8, 2, day) ||
      !digits(s, 11, 2, hour) || !digits(s, 14, 2, min) || !digits(s, 17, 2, sec) ||
      !digits(s, 20, 4, fracHi) || !digits(s, 24, 5, fracLo)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(mon),
                                        std::chrono::day(day)};
  // The calendar check catches days such as 30 February, which are made of valid digits. Second 60
  // is refused, so a leap second has no form here.
  if (!ymd.ok() || hour > 23 || min > 59 || sec > 59) return std::nullopt;
  // The nine fraction digits were read as four and five: .120000000 gives 1200 and 0, and 1200 *
  // 100000 + 0 is 120000000 ns.
  const auto t = std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(min) +
                 std::chrono::seconds(sec) +
                 std::chrono::nanoseconds(int64_t{fracHi} * 100000 + fracLo);
  return std::chrono::time_point_cast<WallTime::duration>(t);
}

std::string encodeManifest(const checkpointManifest& m) {
  json::Array entries;
  entries.reserve(m.entries.size());
  for (const checkpointEntry& e : m.entries) entries.push_back(entryValue(e));
  return json::marshalIndent(json::Value::record({{"scope", m.scope},
                                                  {"turn", m.turn},
                                                  {"thread", m.thread},
                                                  {"created", m.created},
                                                  {"entries", std::move(entries)}}),
                             " ");
}

namespace {

// A list of texts, when present; false when it is anything else.
bool readStrings(const Args& a, std::string_view key, std::vector<std::string>& out) {
  const json::Value* list = a.present(key);
  if (!list) return true;
  if (!list->isArray()) return false;
  for (const json::Value& item : *list->asArray()) {
    const std::string* text = item.asString();
    if (!text) return false;
    out.push_back(*text);
  }
  return true;
}

// The manifest in an object; nullopt when a member has the wrong type.
std::optional<checkpointManifest> manifestOf(json::Value object) {
  const Args v(std::move(object));
  checkpointManifest m;
  if (!v.ReadStr("scope", m.scope) || !v.ReadStr("turn", m.turn) ||
      !v.ReadStr("thread", m.thread) || !v.ReadStr("created", m.created)) {
    return std::nullopt;
  }
  if (const json::Value* list = v.present("entries")) {
    if (!list->isArray()) return std::nullopt;
    for (const json::Value& item : *list->asArray()) {
      // Skipping a bad entry would drop it for good at the next write and leave its saved copy
      // without a name, so one bad entry fails the whole manifest.
      if (!item.isObject()) return std::nullopt;
      const Args a(item);
      checkpointEntry e;
      if (!a.ReadInt64("seq", e.seq) || !a.ReadStr("path", e.path) ||
          !a.ReadBool("existed", e.existed) || !a.ReadStr("before", e.before) ||
          !a.ReadStr("before_sha256", e.before_sha256) ||
          !a.ReadStr("after_sha256", e.after_sha256) || !a.ReadStr("time", e.time) ||
          !a.ReadStr("writing_sha256", e.writing_sha256) || !a.ReadStr("mac", e.mac) ||
          !readStrings(a, "folders", e.folders)) {
        return std::nullopt;
      }
      m.entries.push_back(std::move(e));
    }
  }
  return m;
}

}  // namespace

std::optional<checkpointManifest> decodeManifest(std::string_view text) {
  std::optional<json::Value> v = json::tryParse(text);
  if (!v || !v->isObject()) return std::nullopt;
  return manifestOf(std::move(*v));
}

std::variant<checkpointManifest, ManifestError> readManifest(const std::string& dir) {
  const std::string path = dir + "/" + kManifestName;
  auto file = readJSONFile(path, kMaxManifestBytes);
  if (!file.ok() && file.error().kind == JSONFileError::unreadable) {
    const SysError& e = file.error().file;
    // Only an absent file or folder counts as missing. A refused permission, say, leaves the flag
    // false, so it reads as damage and not as a turn that has no manifest yet.
    return ManifestError{SysError("open", path, e.code, e.detail).text(),
                         e.code == ENOENT || e.code == ENOTDIR};
  }
  std::optional<checkpointManifest> m;
  // Any other read error, such as a file over the size limit, leaves m empty and ends in the same
  // message as a wrong member.
  if (file.ok()) m = manifestOf(std::move(*file));
  if (!m) return ManifestError{"parse " + path + ": not a checkpoint manifest"};
  return std::move(*m);
}

Expected<void> writeManifest(const std::string& dir, const checkpointManifest& m) {
  return writeFileAtomic(dir + "/" + kManifestName, encodeManifest(m), 0600);
}

Expected<std::string> setManifestAside(const std::string& dir) {
  const std::string from = dir + "/" + kManifestName;
  std::string name;
  try {
    // The random part matters because rename silently replaces an existing target: with a fixed
    // name, a second damaged manifest would wipe out the first.
    name = kDamagedManifestPrefix + randomHex(8) + ".json";
  } catch (const std::exception&) {
    return SysError("rename", from, EIO, "no random source");
  }
  if (::rename(from.c_str(), (dir + "/" + name).c_str()) != 0) {
    // Saved at once, since building the strings below may change errno.
    const int err = errno;
    return SysError("rename " + from, dir + "/" + name, err);
  }
  return name;
}

std::vector<std::string> damagedManifests(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n.rfind(kDamagedManifestPrefix, 0) == 0) out.emplace_back(n);
  }
  ::closedir(d);
  // readdir gives names in no set order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace lumivar

#include "checkpoints/manifest.h"

#include <fmt/format.h>
#include <time.h>

#include <cerrno>
#include <charconv>

#include "base/atomic_file.h"
#include "base/fs_util.h"
#include "base/json.h"

namespace lumivar {

namespace {

json::Value entryValue(const checkpointEntry& e) {
  json::Record r{{"seq", json::Value(static_cast<long long>(e.seq))},
                 {"path", e.path},
                 {"existed", e.existed}};
  if (!e.before.empty()) r.emplace_back("before", e.before);
  if (!e.before_sha256.empty()) r.emplace_back("before_sha256", e.before_sha256);
  r.emplace_back("after_sha256", e.after_sha256);
  r.emplace_back("time", e.time);
  return json::Value::record(std::move(r));
}

// Sets out from member key of v when present; false when it has another type.
bool readString(const json::Value& v, std::string_view key, std::string& out) {
  const json::Value* m = v.find(key);
  if (!m || m->isNull()) return true;
  if (!m->isString()) return false;
  out = *m->asString();
  return true;
}

bool readBool(const json::Value& v, std::string_view key, bool& out) {
  const json::Value* m = v.find(key);
  if (!m || m->isNull()) return true;
  if (!m->isBool()) return false;
  out = *m->asBool();
  return true;
}

bool readInt(const json::Value& v, std::string_view key, int64_t& out) {
  const json::Value* m = v.find(key);
  if (!m || m->isNull()) return true;
  if (!m->isNumber()) return false;
  const std::string& t = m->asNumber()->text;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

// Reads digits [p, p + n) of text as a number; false when any is not a digit.
bool digits(std::string_view text, size_t p, size_t n, int& out) {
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
  if (!ymd.ok() || hour > 23 || min > 59 || sec > 59) return std::nullopt;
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

std::optional<checkpointManifest> decodeManifest(std::string_view text) {
  const std::optional<json::Value> v = json::tryParse(text);
  if (!v || !v->isObject()) return std::nullopt;
  checkpointManifest m;
  if (!readString(*v, "scope", m.scope) || !readString(*v, "turn", m.turn) ||
      !readString(*v, "thread", m.thread) || !readString(*v, "created", m.created)) {
    return std::nullopt;
  }
  if (const json::Value* list = v->find("entries"); list && !list->isNull()) {
    if (!list->isArray()) return std::nullopt;
    for (const json::Value& item : *list->asArray()) {
      if (!item.isObject()) return std::nullopt;
      checkpointEntry e;
      if (!readInt(item, "seq", e.seq) || !readString(item, "path", e.path) ||
          !readBool(item, "existed", e.existed) || !readString(item, "before", e.before) ||
          !readString(item, "before_sha256", e.before_sha256) ||
          !readString(item, "after_sha256", e.after_sha256) || !readString(item, "time", e.time)) {
        return std::nullopt;
      }
      m.entries.push_back(std::move(e));
    }
  }
  return m;
}

std::variant<checkpointManifest, ManifestError> readManifest(const std::string& dir) {
  const std::string path = dir + "/" + kManifestName;
  checkpoint_fs::FileBytes f = checkpoint_fs::readFile(path);
  if (!f.ok()) return ManifestError{checkpoint_fs::errorText("open", path, f.err)};
  std::optional<checkpointManifest> m = decodeManifest(f.bytes);
  if (!m) return ManifestError{"parse " + path + ": not a checkpoint manifest"};
  return std::move(*m);
}

std::optional<std::string> writeManifest(const std::string& dir, const checkpointManifest& m) {
  return writeFileAtomic(dir + "/" + kManifestName, encodeManifest(m), 0600);
}

}  // namespace lumivar

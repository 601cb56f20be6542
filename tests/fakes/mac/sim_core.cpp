#include "sim_core.h"

#include <fcntl.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

namespace simmac {
namespace {

using rapidjson::Value;

// A file that cannot be opened reads as empty text, which loadConfig then rejects as invalid JSON.
std::string readWhole(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

bool loadConfig(rapidjson::Document& doc) {
  const std::string dir = simDir();
  if (dir.empty()) return false;
  const std::string text = readWhole(dir + "/config.json");
  doc.Parse(text.c_str(), text.size());
  // False covers a missing directory or file, broken JSON and a top level that is no object;
  // callers then keep their defaults.
  return !doc.HasParseError() && doc.IsObject();
}

// The member, or null (also for a value that is no object).
const Value* member(const Value& o, const std::string& key) {
  if (!o.IsObject() || !o.HasMember(key.c_str())) return nullptr;
  return &o[key.c_str()];
}

double num(const Value& o, const char* key, double fallback) {
  const Value* v = member(o, key);
  // A value of the wrong type counts as absent, so the string "2" yields the fallback.
  return v && v->IsNumber() ? v->GetDouble() : fallback;
}

bool flag(const Value& o, const char* key, bool fallback) {
  const Value* v = member(o, key);
  return v && v->IsBool() ? v->GetBool() : fallback;
}

// Leaves out untouched when the member is missing or no string, so a default already in it
// survives.
const std::string* text(const Value& o, const char* key, std::string& out) {
  const Value* v = member(o, key);
  if (!v || !v->IsString()) return nullptr;
  out.assign(v->GetString(), v->GetStringLength());
  return &out;
}

std::vector<std::string> strings(const Value& o, const char* key) {
  std::vector<std::string> out;
  const Value* list = member(o, key);
  if (!list || !list->IsArray()) return out;
  for (const auto& v : list->GetArray()) {
    if (v.IsString()) out.emplace_back(v.GetString(), v.GetStringLength());
  }
  return out;
}

// Returns whether the entry sets anything: an exit of 0 counts, but a hang of false does not.
bool applyOverride(const Value& e, ToolOverride& t) {
  if (!e.IsObject()) return false;
  bool any = false;
  if (text(e, "stdout", t.out)) t.hasStdout = any = true;
  if (text(e, "stderr", t.err)) any = true;
  if (const Value* v = member(e, "exit"); v && v->IsNumber()) {
    t.exit = static_cast<int>(v->GetDouble());
    any = true;
  }
  if (flag(e, "hang", false)) t.hang = any = true;
  if (flag(e, "no_image", false)) t.noImage = any = true;
  return any;
}

void appendLine(const char* file, const std::string& line) {
  const std::string dir = simDir();
  if (dir.empty()) return;
  // The newline joins the text first so that a record goes out in one write. With O_APPEND it
  // lands at the file's current end, even when several processes share the file.
  const std::string text = line + "\n";
  const int fd =
      ::open((dir + "/" + file).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

// Guards the set and also the refs of the objects in it.
std::mutex objectsMu;
std::unordered_set<const void*>& objects() {
  static auto* set = new std::unordered_set<const void*>;  // outlives every static destructor
  return *set;
}
// Atomic because the pool counter changes without the mutex.
std::atomic<int64_t> liveEvents{0};
std::atomic<int64_t> livePools{0};

struct LeakReport {
  std::atomic<bool> armed{false};
  // Runs with the static destructors, so a process that aborts leaves no leak line.
  ~LeakReport() {
    if (!armed) return;
    recordCall(Record("leaks").add("events", liveEvents.load()).add("pools", livePools.load()));
  }
};
LeakReport leakReport;

}  // namespace

std::string simDir() {
  const char* d = std::getenv("LUMIVAR_SIM_DIR");
  return d ? d : "";
}

Config config() {
  Config c;
  rapidjson::Document doc;
  const bool have = loadConfig(doc);
  if (have) {
    if (const Value* list = member(doc, "displays"); list && list->IsArray()) {
      for (const auto& d : list->GetArray()) {
        if (!d.IsObject()) continue;
        Display out;
        // The default id is the place among the accepted displays, counted from 1; entries that
        // are no objects are skipped and use up no number.
        out.id = static_cast<uint32_t>(num(d, "id", static_cast<double>(c.displays.size() + 1)));
        out.x = num(d, "x", 0);
        out.y = num(d, "y", 0);
        out.width = num(d, "width", out.width);
        out.height = num(d, "height", out.height);
        out.scale = num(d, "scale", 1);
        out.main = flag(d, "main", false);
        c.displays.push_back(out);
      }
    }
    c.screenAccess = flag(doc, "screen_access", true);
    c.inputAccess = flag(doc, "input_access", true);
    c.displayListError = static_cast<int32_t>(num(doc, "display_list_error", 0));
    c.frameworksMissing = strings(doc, "frameworks_missing");
    c.symbolsMissing = strings(doc, "symbols_missing");
  }
  // mainDisplay needs at least one display, so this must come before the call below.
  if (c.displays.empty()) c.displays.push_back(Display{});
  const Display& m = mainDisplay(c);
  // The pointer starts at the main display's centre: one at x 100 with width 800 gives 500. A
  // configured cursor may then replace either coordinate alone.
  c.cursorX = m.x + m.width / 2;
  c.cursorY = m.y + m.height / 2;
  if (have) {
    if (const Value* cursor = member(doc, "cursor")) {
      c.cursorX = num(*cursor, "x", c.cursorX);
      c.cursorY = num(*cursor, "y", c.cursorY);
    }
  }
  return c;
}

// The first display flagged main wins, otherwise the first in the list. The reference points into
// c and lasts no longer than it.
const Display& mainDisplay(const Config& c) {
  for (const auto& d : c.displays) {
    if (d.main) return d;
  }
  return c.displays.front();
}

ToolOverride toolOverride(std::string_view tool, std::string_view lastArg) {
  ToolOverride t;
  rapidjson::Document doc;
  if (!loadConfig(doc)) return t;
  const Value* tools = member(doc, "tools");
  const Value* e = tools ? member(*tools, std::string(tool)) : nullptr;
  if (!e || !e->IsObject()) return t;
  if (const Value* answers = member(*e, "answers")) {
    const Value* one = member(*answers, std::string(lastArg));
    // An answer for this last argument replaces the tool's general settings; the two are not
    // merged. An answer that sets nothing falls through to the general ones.
    if (one && applyOverride(*one, t)) {
      t.given = true;
      return t;
    }
  }
  t.given = applyOverride(*e, t);
  return t;
}

std::string jsonQuote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char ch : text) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (ch < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", ch);
          out += buf;
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  return out + "\"";
}

std::optional<std::vector<std::string>> parseStringList(std::string_view json) {
  rapidjson::Document doc;
  doc.Parse(json.data(), json.size());
  if (doc.HasParseError() || !doc.IsArray()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : doc.GetArray()) {
    if (!v.IsString()) return std::nullopt;
    out.emplace_back(v.GetString(), v.GetStringLength());
  }
  return out;
}

void Record::key(std::string_view k) {
  // A body longer than one character already holds a member, so a separator is due.
  if (body_.size() > 1) body_ += ", ";
  body_ += jsonQuote(k) + ": ";
}
Record& Record::add(std::string_view k, std::string_view v) {
  key(k);
  body_ += jsonQuote(v);
  return *this;
}
Record& Record::add(std::string_view k, int64_t v) {
  key(k);
  body_ += std::to_string(v);
  return *this;
}
Record& Record::add(std::string_view k, double v) {
  key(k);
  // JSON has no infinity or NaN.
  if (!std::isfinite(v)) {
    body_ += "null";
  } else if (v == std::floor(v) && std::fabs(v) < 1e15) {
    body_ += std::to_string(static_cast<int64_t>(v));
  } else {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    body_ += buf;
  }
  return *this;
}
Record& Record::add(std::string_view k, bool v) {
  key(k);
  body_ += v ? "true" : "false";
  return *this;
}
Record& Record::add(std::string_view k, const std::vector<std::string>& values) {
  key(k);
  body_ += "[";
  for (size_t i = 0; i < values.size(); ++i) body_ += (i ? ", " : "") + jsonQuote(values[i]);
  body_ += "]";
  return *this;
}
Record& Record::add(std::string_view k, std::initializer_list<int64_t> values) {
  key(k);
  body_ += "[";
  bool first = true;
  for (int64_t v : values) {
    body_ += (first ? "" : ", ") + std::to_string(v);
    first = false;
  }
  body_ += "]";
  return *this;
}
Record& Record::addNull(std::string_view k) {
  key(k);
  body_ += "null";
  return *this;
}
// The text goes in unquoted and unchecked, so the caller must pass valid JSON.
Record& Record::addRaw(std::string_view k, std::string_view json) {
  key(k);
  body_ += json;
  return *this;
}

void recordCall(const Record& r) { appendLine("calls.jsonl", r.text()); }
void recordEvent(const Record& r) { appendLine("events.jsonl", r.text()); }

void recordExec(std::string_view tool, const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(tool)};
  argv.insert(argv.end(), args.begin(), args.end());
  recordCall(Record("exec").add("argv", argv));
}

// Leaves refs as it is: the object brings its own starting count.
void adopt(Object* o) {
  std::lock_guard<std::mutex> g(objectsMu);
  objects().insert(o);
  if (o->kind == Kind::event) ++liveEvents;
}

bool release(const void* p) {
  Object* dead = nullptr;
  {
    std::lock_guard<std::mutex> g(objectsMu);
    auto it = objects().find(p);
    if (it == objects().end()) {
      recordCall(Record("CFRelease").add("error", p ? "not a live object" : "null"));
      return false;
    }
    auto* o = static_cast<Object*>(const_cast<void*>(*it));
    // From 2 the count drops to 1 and the object stays live; from 1 it reaches 0 and the steps
    // below retire it.
    if (--o->refs > 0) return true;
    // Removed before it is destroyed, so isLive and retain already refuse the pointer.
    objects().erase(it);
    if (o->kind == Kind::event) --liveEvents;
    dead = o;
  }
  // Called after the lock ends, because destroy may release further objects and the mutex is not
  // recursive.
  if (dead->destroy) dead->destroy(dead);
  return true;
}

bool retain(const void* p) {
  std::lock_guard<std::mutex> g(objectsMu);
  auto it = objects().find(p);
  // Unlike release, an unknown pointer is only reported to the caller, not recorded.
  if (it == objects().end()) return false;
  ++static_cast<Object*>(const_cast<void*>(*it))->refs;
  return true;
}

bool isLive(const void* p) {
  std::lock_guard<std::mutex> g(objectsMu);
  return objects().count(p) != 0;
}

void poolCreated() { ++livePools; }
void poolDrained() { --livePools; }

// Only arms the report; the counts are read at exit, so later changes still show.
void reportLeaksAtExit() { leakReport.armed = true; }

}  // namespace simmac

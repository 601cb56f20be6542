#pragma once
// The shared core of the simulated Mac (liblumivar-sim.so under usr/lib of the
// platform root): what every fake framework and stand-in program needs from
// the simulation folder that LUMIVAR_SIM_DIR names. Only the fakes use it;
// the helper never reads that variable.
//
// config() reads config.json afresh at every call, so a test may change it
// between calls; missing or malformed members take the defaults. Records are
// appended with one write each (O_APPEND), so lines of concurrent callers and
// processes never interleave. Without LUMIVAR_SIM_DIR nothing is recorded.
//
// Thread safety: every function may be called from any thread.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simmac {

struct Display {
  uint32_t id = 1;
  double x = 0;
  double y = 0;
  double width = 1512;
  double height = 982;
  double scale = 2;
  bool main = true;
};

// What one stand-in program answers when config.json overrides it.
struct ToolOverride {
  bool given = false;
  bool hasStdout = false;
  std::string out;
  std::string err;
  int exit = 0;
  bool hang = false;
  bool noImage = false;  // screencapture: exit as told but write no file
};

struct Config {
  std::vector<Display> displays;  // never empty
  double cursorX = 0;             // the main display's centre unless configured
  double cursorY = 0;
  bool screenAccess = true;
  bool inputAccess = true;
  int32_t displayListError = 0;  // non-zero: CGGetActiveDisplayList fails with it
  std::vector<std::string> frameworksMissing;
  std::vector<std::string> symbolsMissing;
};

// "" when LUMIVAR_SIM_DIR is unset.
std::string simDir();
Config config();
const Display& mainDisplay(const Config& c);
// The override of tools.<name> (answers.<lastArg> first, when given).
ToolOverride toolOverride(std::string_view tool, std::string_view lastArg);

// One JSON object, members in the order added.
class Record {
 public:
  Record() = default;
  explicit Record(std::string_view call) { add("call", call); }
  Record& add(std::string_view key, std::string_view value);
  Record& add(std::string_view key, const char* value) { return add(key, std::string_view(value)); }
  Record& add(std::string_view key, int64_t value);
  Record& add(std::string_view key, int value) { return add(key, static_cast<int64_t>(value)); }
  Record& add(std::string_view key, uint32_t value) {
    return add(key, static_cast<int64_t>(value));
  }
  Record& add(std::string_view key, double value);
  Record& add(std::string_view key, bool value);
  Record& add(std::string_view key, const std::vector<std::string>& values);
  Record& add(std::string_view key, std::initializer_list<int64_t> values);
  Record& addNull(std::string_view key);
  // A member whose value is JSON text already.
  Record& addRaw(std::string_view key, std::string_view json);
  std::string text() const { return body_ + "}"; }

 private:
  void key(std::string_view k);
  std::string body_ = "{";
};

std::string jsonQuote(std::string_view text);

// The strings of a JSON array of strings (the line of a clicks file);
// nullopt for anything else.
std::optional<std::vector<std::string>> parseStringList(std::string_view json);

// Appends one line to calls.jsonl / events.jsonl of the simulation folder.
void recordCall(const Record& r);
void recordEvent(const Record& r);
// {"call": "exec", "argv": [tool, args...]}.
void recordExec(std::string_view tool, const std::vector<std::string>& args);

// Objects that must be released (CoreFoundation's CFRelease). The owner fills
// destroy; the registry knows which pointers are live, so a release of
// anything else is recorded instead of touching memory.
enum class Kind : int { event = 0, other = 1 };
struct Object {
  Kind kind = Kind::other;
  int refs = 1;  // guarded by the registry's lock
  void (*destroy)(Object*) = nullptr;
};
void adopt(Object* o);
// False (and a {"call": "CFRelease", "error": ...} record) when p is not live.
bool release(const void* p);
bool retain(const void* p);
bool isLive(const void* p);

// Autorelease pools made and not drained, counted by the runtime.
void poolCreated();
void poolDrained();

// Called by each fake framework as it loads: when the process ends, one
// {"call": "leaks", "events": N, "pools": N} line reports events never
// released and pools never drained.
void reportLeaksAtExit();

}  // namespace simmac

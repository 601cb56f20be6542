#include "fakes/tool_answer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace lumivar::sim {

using json::Value;

// A file that cannot be opened reads as empty, so a missing config.json or tools.count needs no
// special case in the callers.
std::string readWhole(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

std::string simDir() {
  const char* dir = std::getenv("LUMIVAR_SIM_DIR");
  return dir && *dir ? dir : "";
}

Value readConfig(const std::string& dir) {
  if (dir.empty()) return Value::object();
  auto config = json::tryParse(readWhole(dir + "/config.json"));
  return config && config->isObject() ? *config : Value::object();
}

// "stdout" replaces the whole answer, so it has to be handled first; the other members then adjust
// the result. {"stdout": "x", "exit": 2} prints x and exits with 2.
bool applyOverride(const Value& entry, ToolAnswer& a) {
  bool any = false;
  if (const Value* v = entry.find("stdout"); v && v->asString()) {
    a = ToolAnswer{*v->asString()};
    any = true;
  }
  if (const Value* v = entry.find("exit"); v && v->toDouble()) {
    a.exit = static_cast<int>(*v->toDouble());
    // An exit status without "stdout" also drops any output already in the answer.
    if (!any) a.out.clear();
    any = true;
  }
  if (const Value* v = entry.find("stderr"); v && v->asString()) {
    a.err = *v->asString();
    any = true;
  }
  if (const Value* v = entry.find("hang"); v && v->asBool() && *v->asBool()) {
    a.hang = true;
    any = true;
  }
  return any;
}

namespace {

// Counts one more call matched by the entry named key and tells whether the
// count is still within limit. The counts of all processes are kept in
// tools.count as one JSON object, under tools.lock.
bool withinTimes(const std::string& dir, const std::string& key, double limit) {
  // Each failure here returns false, which means the limited override is not applied.
  if (dir.empty()) return false;
  const int lock = ::open((dir + "/tools.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return false;
  // The lock has to span the read and the write back; otherwise two processes could both read 0
  // and both use up a limit of 1.
  if (::flock(lock, LOCK_EX) != 0) {
    ::close(lock);
    return false;
  }
  const std::string countFile = dir + "/tools.count";
  auto counts = json::tryParse(readWhole(countFile));
  Value all = counts && counts->isObject() ? *counts : Value::object();
  const Value* seen = all.find(key);
  const double taken = seen && seen->toDouble() ? *seen->toDouble() : 0;
  all.set(key, Value(taken + 1));
  const std::string text = json::marshal(all);
  if (FILE* f = std::fopen(countFile.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    // Closing flushes the new counts to the file before the lock is released, so the next holder
    // reads them.
    std::fclose(f);
  }
  ::close(lock);  // releases the lock
  return taken < limit;
}

// Tries the entry on a copy first: an entry that gives nothing uses up no count, and a stays
// untouched once the limit is spent.
bool applyCounted(const std::string& dir, const std::string& key, const Value& entry,
                  ToolAnswer& a) {
  if (const Value* times = entry.find("times"); times && times->toDouble()) {
    ToolAnswer probe = a;
    if (!applyOverride(entry, probe)) return false;
    if (!withinTimes(dir, key, *times->toDouble())) return false;
    a = probe;
    return true;
  }
  return applyOverride(entry, a);
}

}  // namespace

bool toolOverride(const std::string& dir, const Value& config, const std::string& tool,
                  const std::vector<std::string>& args, ToolAnswer& a) {
  const Value* tools = config.find("tools");
  const Value* entry = tools ? tools->find(tool) : nullptr;
  if (!entry) return false;
  const Value* answers = entry->find("answers");
  if (const Value* one = answers && !args.empty() ? answers->find(args.back()) : nullptr) {
    // The key includes the argument, so this count is separate from the tool's own. A spent or
    // empty entry falls through to the general one.
    if (applyCounted(dir, tool + " " + args.back(), *one, a)) return true;
  }
  return applyCounted(dir, tool, *entry, a);
}

json::Record execRecord(const std::string& tool, const std::vector<std::string>& args) {
  json::Array argv{Value(tool)};
  for (const auto& a : args) argv.emplace_back(a);
  return json::Record{{"call", "exec"}, {"argv", Value(argv)}};
}

void appendRecord(const std::string& dir, const Value& record) {
  if (dir.empty()) return;
  const std::string line = json::marshal(record) + "\n";
  // One write with O_APPEND, so lines of concurrent calls never interleave.
  const int fd =
      ::open((dir + "/calls.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

int finish(const ToolAnswer& a) {
  if (a.hang) {
    // Until the caller's deadline kills the process group.
    for (;;) ::pause();
  }
  std::fwrite(a.out.data(), 1, a.out.size(), stdout);
  std::fwrite(a.err.data(), 1, a.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  return a.exit;
}

}  // namespace lumivar::sim

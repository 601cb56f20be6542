#pragma once
// What the stand-in programs of the simulated Mac share: reading a whole
// file, appending one record to calls.jsonl, and a tool's scripted answer
// from config.json ({"stdout", "stderr", "exit", "hang"}).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json.h"

namespace lumivar::sim {

struct CannedAnswer {
  CannedAnswer(std::string o = "", std::string e = "", int x = 0)
      : out(std::move(o)), err(std::move(e)), exit(x) {}
  std::string out;
  std::string err;
  int exit = 0;
  bool hang = false;
};

inline std::string readWhole(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Applies the members an override gives; returns whether it gave any.
inline bool applyOverride(const json::Value& entry, CannedAnswer& a) {
  bool any = false;
  if (const json::Value* v = entry.find("stdout"); v && v->asString()) {
    a = CannedAnswer{*v->asString()};
    any = true;
  }
  if (const json::Value* v = entry.find("exit"); v && v->toDouble()) {
    a.exit = static_cast<int>(*v->toDouble());
    if (!any) a.out.clear();
    any = true;
  }
  if (const json::Value* v = entry.find("stderr"); v && v->asString()) {
    a.err = *v->asString();
    any = true;
  }
  if (const json::Value* v = entry.find("hang"); v && v->asBool() && *v->asBool()) {
    a.hang = true;
    any = true;
  }
  return any;
}

// Appends one line to calls.jsonl in the simulation folder dir.
inline void appendCall(const std::string& dir, const json::Value& record) {
  const std::string line = json::marshal(record) + "\n";
  // One write with O_APPEND, so lines of concurrent calls never interleave.
  const int fd = ::open((dir + "/calls.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

// Prints the answer and exits with its status, or hangs until the caller
// kills the process group.
[[noreturn]] inline void answerWith(const CannedAnswer& a) {
  if (a.hang) {
    for (;;) ::pause();
  }
  std::fwrite(a.out.data(), 1, a.out.size(), stdout);
  std::fwrite(a.err.data(), 1, a.err.size(), stderr);
  std::fflush(nullptr);
  std::exit(a.exit);
}

}  // namespace lumivar::sim

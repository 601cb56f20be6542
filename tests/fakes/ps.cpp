// ps -p PID -o comm= (also command= and pid=): the command path of a live
// process as macOS prints it, the full executable path. Nothing, and status
// 1, for a process that does not exist or has ended (a zombie).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fakes/stand_ins.h"
#include "fakes/tool_answer.h"

namespace lumivar::sim {

namespace {

bool alive(const std::string& proc) {
  // "pid (comm) state ...": comm may hold spaces and brackets.
  const std::string stat = readWhole(proc + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

std::string commandLine(const std::string& proc, bool firstOnly) {
  std::string text = readWhole(proc + "/cmdline");
  if (firstOnly) return text.substr(0, text.find('\0'));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

std::string executable(const std::string& proc) {
  char buf[4096];
  const ssize_t n = ::readlink((proc + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return commandLine(proc, true);
}

int usage() {
  std::fprintf(stderr, "usage: ps -p pid -o comm= (the form simulated)\n");
  return 1;
}

}  // namespace

int psMain(const std::vector<std::string>& args) {
  std::string pid, field;
  for (size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "-p" || args[i] == "-o") && i + 1 < args.size()) {
      (args[i] == "-p" ? pid : field) = args[i + 1];
      ++i;
    } else {
      return usage();
    }
  }
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return usage();
  const bool header = !field.ends_with("=");
  if (!header) field.pop_back();
  if (field != "comm" && field != "command" && field != "pid") return usage();
  if (header) std::printf("%s\n", field == "comm" ? "COMM" : field == "pid" ? "PID" : "COMMAND");
  const std::string proc = "/proc/" + std::to_string(std::strtoll(pid.c_str(), nullptr, 10));
  if (!alive(proc)) return 1;
  const std::string value = field == "comm"      ? executable(proc)
                            : field == "command" ? commandLine(proc, false)
                                                 : pid;
  std::printf("%s\n", value.c_str());
  return 0;
}

}  // namespace lumivar::sim

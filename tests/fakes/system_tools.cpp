// One program for the stand-ins of stand_ins.h, installed under each tool's
// name (links to one copy, so a copied platform root stays small).

#include <cstdio>
#include <string>
#include <vector>

#include "fakes/stand_ins.h"
#include "fakes/tool_answer.h"

int main(int argc, char** argv) {
  std::string tool = argv[0];
  tool = tool.substr(tool.rfind('/') + 1);
  const std::vector<std::string> args(argv + 1, argv + argc);

  using namespace lumivar::sim;
  const std::string dir = simDir();
  appendRecord(dir, lumivar::json::Value::record(execRecord(tool, args)));
  ToolAnswer answer;
  if (toolOverride(dir, readConfig(dir), tool, args, answer)) return finish(answer);

  if (tool == "launchctl") return launchctlMain(args);
  if (tool == "ditto") return dittoMain(args);
  if (tool == "ps") return psMain(args);
  if (tool == "open") return openMain(args);
  std::fprintf(stderr, "%s: not simulated\n", tool.c_str());
  return 127;
}

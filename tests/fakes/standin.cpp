// Stand-in for the macOS system tools that report facts (sw_vers, sysctl,
// scutil, system_profiler, df, xcode-select) and for those that only need to
// be seen (open, launchctl, ditto, xattr, tccutil, ps: they record their
// start and answer nothing, with exit status 0, unless overridden). One
// program, installed under each tool's name; it answers by the name it was
// started as. osascript has a program of its own (osascript.cpp).
//
// With LUMIVAR_SIM_DIR set it records every start in calls.jsonl and reads
// config.json at each call: "tools": {"<name>": {...}} where an entry may
// give "stdout", "stderr", "exit" and "hang" for every call of the tool, and
// "answers": {"<last argument>": {the same}} for one call
// (sysctl's variable name, sw_vers's option, ...). Without an override the
// tool prints a fixed answer of a simulated MacBook Pro.

#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "fakes/standin_util.h"

namespace {

using lumivar::json::Value;

using Answer = lumivar::sim::CannedAnswer;

const char kProfiler[] = R"({
  "SPHardwareDataType": [{
    "_name": "hardware_overview", "machine_name": "MacBook Pro", "machine_model": "MacBookPro18,3",
    "chip_type": "Apple M1 Pro", "number_processors": "proc 10:8:2", "physical_memory": "16 GB",
    "serial_number": "SIMULATED01", "platform_UUID": "00000000-0000-0000-0000-000000000000"
  }],
  "SPDisplaysDataType": [{
    "_name": "Apple M1 Pro", "sppci_model": "Apple M1 Pro", "sppci_cores": "16",
    "spdisplays_vendor": "sppci_vendor_Apple",
    "spdisplays_ndrvs": [{
      "_name": "Color LCD", "_spdisplays_resolution": "3024 x 1964 Retina",
      "spdisplays_main": "spdisplays_yes", "spdisplays_mirror": "spdisplays_off"
    }]
  }],
  "SPStorageDataType": [{
    "_name": "Macintosh HD", "mount_point": "/", "file_system": "APFS",
    "size_in_bytes": 494384795648, "free_space_in_bytes": 301234567168, "writable": "no",
    "physical_drive": {
      "device_name": "APPLE SSD AP0512R", "medium_type": "ssd", "protocol": "Apple Fabric",
      "is_internal_disk": "yes", "partition_map_type": "guid_partition_map_type"
    }
  }]
})";

const char kDf[] =
    "Filesystem     1024-blocks      Used Available Capacity  Mounted on\n"
    "/dev/disk3s1s1   482797652  10234567 294174396     4%    /\n"
    "devfs                  199       199         0   100%    /dev\n"
    "/dev/disk3s6     482797652   2097172 294174396     1%    /private/var/vm\n"
    "/dev/disk3s5     482797652 176285324 294174396    38%    /System/Volumes/Data\n"
    "/dev/disk5s1       1953514    104448   1849066     6%    /Volumes/My Disk\n"
    "map auto_home            0         0         0   100%    /System/Volumes/Data/home\n";

Answer defaultAnswer(const std::string& tool, const std::vector<std::string>& args) {
  const std::string last = args.empty() ? "" : args.back();
  if (tool == "sw_vers") {
    if (last == "-productName") return {"macOS\n"};
    if (last == "-productVersion") return {"14.5\n"};
    if (last == "-buildVersion") return {"23F79\n"};
    return {"ProductName:\t\tmacOS\nProductVersion:\t\t14.5\nBuildVersion:\t\t23F79\n"};
  }
  if (tool == "sysctl") {
    if (last == "hw.model") return {"MacBookPro18,3\n"};
    if (last == "machdep.cpu.brand_string") return {"Apple M1 Pro\n"};
    if (last == "hw.physicalcpu") return {"8\n"};
    if (last == "hw.logicalcpu") return {"10\n"};
    if (last == "hw.memsize") return {"17179869184\n"};
    if (last == "sysctl.proc_translated") return {"0\n"};
    return {"", "sysctl: unknown oid '" + last + "'\n", 1};
  }
  if (tool == "scutil") {
    if (args.size() == 2 && args[0] == "--get" && args[1] == "ComputerName") {
      return {"Simulated Mac\n"};
    }
    return {"", "usage: scutil\n", 1};
  }
  if (tool == "system_profiler") return {kProfiler};
  if (tool == "df") return {kDf};
  if (tool == "xcode-select") {
    if (last == "-p") return {"/Library/Developer/CommandLineTools\n"};
    return {"", "xcode-select: error: invalid argument\n", 1};
  }
  if (tool == "open" || tool == "launchctl" || tool == "ditto" || tool == "xattr" ||
      tool == "tccutil" || tool == "ps") {
    return {};
  }
  return {"", tool + ": not simulated\n", 127};
}

void record(const std::string& dir, const std::string& tool, const std::vector<std::string>& args) {
  lumivar::json::Array argv{Value(tool)};
  for (const auto& a : args) argv.emplace_back(a);
  lumivar::sim::appendCall(dir, Value::record({{"call", "exec"}, {"argv", Value(argv)}}));
}

}  // namespace

int main(int argc, char** argv) {
  std::string tool = argv[0];
  tool = tool.substr(tool.rfind('/') + 1);
  const std::vector<std::string> args(argv + 1, argv + argc);
  Answer a = defaultAnswer(tool, args);

  if (const char* dir = std::getenv("LUMIVAR_SIM_DIR"); dir && *dir) {
    record(dir, tool, args);
    if (auto config =
            lumivar::json::tryParse(lumivar::sim::readWhole(std::string(dir) + "/config.json"))) {
      const Value* entry = config->find("tools") ? config->find("tools")->find(tool) : nullptr;
      if (entry) {
        const Value* answers = entry->find("answers");
        const Value* one = answers && !args.empty() ? answers->find(args.back()) : nullptr;
        if (!(one && lumivar::sim::applyOverride(*one, a))) lumivar::sim::applyOverride(*entry, a);
      }
    }
  }
  lumivar::sim::answerWith(a);
}

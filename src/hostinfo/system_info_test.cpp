/*
 * Checks the system report at two levels. The fixture tests run systemInfo against simulated tools
 * and compare its keys with kNormal, whole or with the changes a broken tool should cause; the
 * last of them cancels a hanging run. The other two tests feed text straight into parseVolumes and
 * addProfilerFacts, with no tool involved, to settle which lines and fields count. Results are
 * mostly compared as marshalled JSON, so key order and number spelling matter too.
 */
#include "hostinfo/system_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/fake_platform_root.h"
#include "fakes/sim_dir.h"
#include "testing/lock_util.h"

namespace lumivar {
namespace {

using namespace std::chrono_literals;
using testutil::FakePlatformRoot;
using testutil::SimDir;

// The result as (key, compact JSON) pairs in order.
using Keys = std::vector<std::pair<std::string, std::string>>;
// Gives an empty list for a value that is not a record, so such a result fails the comparison
// instead of crashing the test.
Keys keysOf(const json::Value& v) {
  Keys out;
  if (const json::Record* r = v.asRecord()) {
    for (const auto& [k, val] : *r) out.emplace_back(k, json::marshal(val));
  }
  return out;
}

// Byte counts are df's 1024-byte blocks multiplied out: 2000398336 is 1953514 blocks.
const char kVolumes[] =
    R"([{"mount":"/","device":"/dev/disk3s1s1","total_bytes":494384795648,"free_bytes":301234581504},)"
    R"({"mount":"/System/Volumes/Data","device":"/dev/disk3s5","total_bytes":494384795648,"free_bytes":301234581504},)"
    R"({"mount":"/Volumes/My Disk","device":"/dev/disk5s1","total_bytes":2000398336,"free_bytes":1893443584}])";

// Order is part of the expectation, since the pairs are compared as a vector. The free space in
// storage differs from that in volumes because one is copied from system_profiler and the other
// computed from df.
const Keys kNormal = {
    {"ok", "true"},
    {"os", R"j("macOS 14.5 (23F79)")j"},
    {"model", R"("MacBookPro18,3")"},
    {"cpu", R"("Apple M1 Pro")"},
    {"physical_cores", "8"},
    {"logical_processors", "10"},
    {"memory_bytes", "17179869184"},
    {"volumes", kVolumes},
    {"hardware",
     R"({"machine_name":"MacBook Pro","machine_model":"MacBookPro18,3","chip_type":"Apple M1 Pro",)"
     R"("number_processors":"proc 10:8:2","physical_memory":"16 GB"})"},
    {"graphics",
     R"([{"sppci_model":"Apple M1 Pro","sppci_cores":"16","displays":[{"_name":"Color LCD",)"
     R"("_spdisplays_resolution":"3024 x 1964 Retina","spdisplays_main":"spdisplays_yes"}]}])"},
    {"storage",
     R"([{"_name":"Macintosh HD","mount_point":"/","file_system":"APFS","size_in_bytes":494384795648,)"
     R"("free_space_in_bytes":301234567168,"physical_drive":{"device_name":"APPLE SSD AP0512R",)"
     R"("medium_type":"ssd","protocol":"Apple Fabric","is_internal_disk":"yes"}}])"},
};

class SystemInfo : public ::testing::Test {
 protected:
  FakePlatformRoot root_;
  SimDir sim_;
};

TEST_F(SystemInfo, NormalAnswersGiveTheExactKeys) {
  EXPECT_EQ(keysOf(systemInfo(background())), kNormal);
  EXPECT_EQ(sim_.execs("df"), (std::vector<std::vector<std::string>>{{"-kP"}}));
  EXPECT_EQ(
      sim_.execs("system_profiler"),
      (std::vector<std::vector<std::string>>{{"-json", "-detailLevel", "mini", "SPHardwareDataType",
                                              "SPDisplaysDataType", "SPStorageDataType"}}));
}

// Each stand-in failing, hanging or printing garbage changes only its keys.
TEST_F(SystemInfo, AFailingToolRemovesOnlyItsKeys) {
  // The same sysconf call the code falls back on, so the expected count fits whatever machine runs
  // the test.
  const std::string seen = std::to_string(::sysconf(_SC_NPROCESSORS_ONLN));
  struct Case {
    std::string tool;
    std::string config;  // the tool's entry
    Keys changed;        // new values; "" removes the key
  };
  // The text keys stay as empty strings while the number keys vanish; logical_processors alone has
  // a fallback.
  const Keys noSysctl = {{"model", R"("")"},
                         {"cpu", R"("")"},
                         {"physical_cores", ""},
                         {"logical_processors", seen},
                         {"memory_bytes", ""}};
  const Keys noProfiler = {{"hardware", ""}, {"graphics", ""}, {"storage", ""}};
  // "12abc" passes as model and cpu text but fails as a number. "-5" is refused for its sign and
  // the twenty nines for not fitting 64 bits. The garbage df output has two fields on its second
  // line, fewer than the six needed. A profiler document whose top level is an array parses but
  // adds nothing.
  const std::vector<Case> cases = {
      {"sw_vers", R"({"exit": 1})", {{"os", "\"()\""}}},
      {"sw_vers", R"({"hang": true})", {{"os", "\"()\""}}},
      {"sysctl", R"({"exit": 1, "stdout": "sysctl: unknown oid"})", noSysctl},
      {"sysctl", R"({"hang": true})", noSysctl},
      {"sysctl",
       R"({"stdout": "12abc"})",
       {{"model", R"("12abc")"},
        {"cpu", R"("12abc")"},
        {"physical_cores", ""},
        {"logical_processors", seen},
        {"memory_bytes", ""}}},
      {"sysctl",
       R"({"answers": {"hw.memsize": {"stdout": "-5"}, "hw.physicalcpu": {"stdout": "99999999999999999999"}}})",
       {{"physical_cores", ""}, {"memory_bytes", ""}}},
      {"df", R"({"exit": 1})", {{"volumes", "null"}}},
      {"df", R"({"hang": true})", {{"volumes", "null"}}},
      {"df", R"({"stdout": "Filesystem blocks\n\u0000\u0001 garbage"})", {{"volumes", "null"}}},
      {"system_profiler", R"({"exit": 1})", noProfiler},
      // Warnings on standard error do not spoil the document.
      {"system_profiler", R"({"stderr": "2024-06-01 system_profiler[42] warning\n"})", {}},
      {"system_profiler", R"({"hang": true})", noProfiler},
      {"system_profiler", R"({"stdout": "{\"SPHardwareDataType\": [ garbage"})", noProfiler},
      {"system_profiler", R"({"stdout": "[{\"SPHardwareDataType\": []}]"})", noProfiler},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.config);
    sim_.configure(R"({"tools": {")" + c.tool + R"(": )" + c.config + "}}");
    // Generous limits keep a slow machine from turning a healthy tool into a timeout; only the
    // hanging one gets 200 ms, which sw_vers and sysctl spend once for each run.
    FactLimits limits;
    limits.swVers = limits.sysctl = limits.df = limits.profiler = 30s;
    if (c.config.find("hang") != std::string::npos) {
      (c.tool == "sw_vers"  ? limits.swVers
       : c.tool == "sysctl" ? limits.sysctl
       : c.tool == "df"     ? limits.df
                            : limits.profiler) = 200ms;
    }
    // Built by walking kNormal, so replaced values keep their place in the order; an entry in
    // changed cannot add a key that kNormal lacks.
    Keys want;
    for (const auto& [k, v] : kNormal) {
      std::string value = v;
      bool keep = true;
      for (const auto& [ck, cv] : c.changed) {
        if (ck == k) {
          keep = !cv.empty();
          value = cv;
        }
      }
      if (keep) want.emplace_back(k, value);
    }
    EXPECT_EQ(keysOf(systemInfo(background(), limits)), want);
  }
}

TEST_F(SystemInfo, CancellationEndsTheProfilerWaitAtOnce) {
  sim_.configure(R"({"tools": {"system_profiler": {"hang": true}}})");
  // The profiler hangs and may run for an hour: only the cancellation can
  // end the wait before the guard does.
  FactLimits limits;
  limits.profiler = 1h;
  auto ctx = withCancel(background());
  std::jthread canceller([&] {
    // Waits until the profiler has been started, so the cancel lands in its run and not in an
    // earlier query.
    testutil::eventually([&] { return !sim_.execs("system_profiler").empty(); });
    ctx->cancel();
  });
  // Optional because the value is made inside the guard's block and read after it.
  std::optional<json::Value> r;
  {
    testutil::HangGuard guard("system_profiler still waited for after the cancel");
    r = systemInfo(ctx, limits);
  }
  // The volumes were added before the profiler ran, so they survive the cancel, while the run cut
  // short gives no hardware.
  EXPECT_EQ(r->find("hardware"), nullptr);
  EXPECT_NE(r->find("volumes"), nullptr);
}

TEST(Volumes, DfLinesThatCount) {
  struct Case {
    std::string df;
    std::string want;
  };
  const std::string head = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
  // The first row shows the scaling: 10 x 1024 is 10240 and 9 x 1024 is 9216. /dev/g has no mount
  // point and so only five fields. 9007199254740991 blocks is the largest count that is kept;
  // /dev/k, two more, is dropped.
  const std::vector<Case> cases = {
      {head + "/dev/a 10 1 9 10% /\n",
       R"([{"mount":"/","device":"/dev/a","total_bytes":10240,"free_bytes":9216}])"},
      // Runs of blanks and tabs separate fields; a mount point keeps its blanks (one each).
      {head + "/dev/b \t 4  0\t4 0%   /Volumes/My   Disk\n",
       R"([{"mount":"/Volumes/My Disk","device":"/dev/b","total_bytes":4096,"free_bytes":4096}])"},
      {head +
           "/dev/c 4 0 4 0% /private/var/vm\n/dev/d 4 0 4 0% /Volumes\n/dev/e 4 0 4 0% /Volumesx\n"
           "/dev/f 4 0 4 0% /System/Volumes/Data/home\n",
       "null"},
      {head + "/dev/g 4 0 4 0%\n/dev/h x 0 4 0% /\n/dev/i 4 0 -4 0% /\n/dev/j 4.5 0 4 0% /\n",
       "null"},
      // Too large to give bytes in 64 bits.
      {head + "/dev/k 9007199254740993 0 4 0% /\n", "null"},
      {head + "/dev/l 9007199254740991 0 0 0% /\n",
       R"([{"mount":"/","device":"/dev/l","total_bytes":9223372036854774784,"free_bytes":0}])"},
      // The first line is always the header, whatever it says.
      {"/dev/m 4 0 4 0% /\n", "null"},
      {"", "null"},
      {head + "/dev/n 2 0 1 0% /System/Volumes/Data\n/dev/o 8 0 8 0% /\n",
       R"([{"mount":"/System/Volumes/Data","device":"/dev/n","total_bytes":2048,"free_bytes":1024},)"
       R"({"mount":"/","device":"/dev/o","total_bytes":8192,"free_bytes":8192}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::marshal(parseVolumes(c.df)), c.want) << c.df;
  }
}

TEST(ProfilerFacts, OnlyTheListedFieldsAreCopied) {
  struct Case {
    std::string doc;
    std::string want;  // the added keys as one object, "" when none
  };
  // A first hardware item that is no object gives {}, even with a usable second one. In graphics,
  // 7 still yields an entry with null displays, and the screen 3 becomes {}. In storage, "x"
  // becomes a bare {} while a drive of "none" becomes an empty physical_drive.
  const std::vector<Case> cases = {
      {"", ""},
      {"[]", ""},
      {"\"text\"", ""},
      {"{\"SPHardwareDataType\": [1]} trailing", ""},
      {"{}", R"({"hardware":{},"graphics":null,"storage":null})"},
      {R"({"SPHardwareDataType": [], "SPDisplaysDataType": [], "SPStorageDataType": {}})",
       R"({"hardware":{},"graphics":null,"storage":null})"},
      {R"({"SPHardwareDataType": ["x", {"machine_name": "m"}]})",
       R"({"hardware":{},"graphics":null,"storage":null})"},
      // Values are copied unchanged whatever their type; unlisted fields are dropped.
      {R"({"SPHardwareDataType": [{"cpu_type": {"a": [1.50]}, "machine_name": null, "serial_number": "S"}]})",
       R"({"hardware":{"machine_name":null,"cpu_type":{"a":[1.50]}},"graphics":null,"storage":null})"},
      {R"({"SPDisplaysDataType": [7, {"sppci_model": "G", "spdisplays_vram": "1 GB",
           "spdisplays_ndrvs": [{"_name": "A", "spdisplays_mirror": "off"}, 3]}, {"spdisplays_ndrvs": []}]})",
       R"({"hardware":{},"graphics":[{"displays":null},{"sppci_model":"G","spdisplays_vram":"1 GB",)"
       R"("displays":[{"_name":"A"},{}]},{"displays":null}],"storage":null})"},
      {R"({"SPStorageDataType": ["x", {"_name": "D", "physical_drive": "none"},
           {"mount_point": "/", "physical_drive": {"protocol": "NVMe", "smart": "ok"}}]})",
       R"({"hardware":{},"graphics":null,"storage":[{},{"_name":"D","physical_drive":{}},)"
       R"({"mount_point":"/","physical_drive":{"protocol":"NVMe"}}]})"},
  };
  for (const auto& c : cases) {
    json::Record rec;
    addProfilerFacts(c.doc, rec);
    // A rec without keys must stay apart from one with empty sections, so it is written as "" and
    // not {}.
    EXPECT_EQ(rec.empty() ? "" : json::marshal(json::Value::record(rec)), c.want) << c.doc;
  }
}

}  // namespace
}  // namespace lumivar

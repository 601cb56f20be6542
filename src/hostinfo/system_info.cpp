/*
 * Gathers the machine's facts by running system tools one after another and turning their text
 * into one JSON record. systemInfo sets the order of the keys: sw_vers and sysctl answers first,
 * then the df table through parseVolumes, then the system_profiler document through
 * addProfilerFacts. The helpers for that document copy a fixed choice of fields and replace
 * sections of an unexpected shape with empty records or null. Nothing is kept between calls.
 */
#include "hostinfo/system_info.h"

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "hostinfo/host_facts.h"
#include "platform/locations.h"

namespace lumivar {
namespace {

using json::Record;
using json::Value;

// Plain ASCII digits that fit 64 bits; no sign, no blanks.
std::optional<int64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars takes a leading minus and stops at the first non-digit, so both need their own
  // test: "12abc" leaves end short of the text, and "-5" parses but is refused.
  if (ec != std::errc() || end != s.data() + s.size() || s.front() == '-') return std::nullopt;
  return v;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The returned views point into line's text, so they are valid only while that text lives.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && isBlank(line[at])) ++at;
    size_t end = at;
    while (end < line.size() && !isBlank(line[end])) ++end;
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

// The slash at the end matters: "/Volumes" itself and "/Volumesx" are left out.
bool reported(std::string_view mount) {
  return mount == "/" || mount == "/System/Volumes/Data" || mount.starts_with("/Volumes/");
}

// The members of from named in keys, in that order; absent ones left out.
Record copied(const Value& from, std::initializer_list<std::string_view> keys) {
  Record out;
  for (const auto key : keys) {
    // A member that is present with the value null is still copied; only an absent one is skipped.
    if (const Value* v = from.find(key)) out.emplace_back(std::string(key), *v);
  }
  return out;
}

// A list with no items is written as null.
Value listOrNull(json::Array items) {
  if (items.empty()) return nullptr;
  return Value(std::move(items));
}

const json::Array* listAt(const Value& doc, std::string_view key) {
  const Value* v = doc.find(key);
  return v ? v->asArray() : nullptr;
}

Value hardware(const Value& doc) {
  const json::Array* items = listAt(doc, "SPHardwareDataType");
  // Only the first item is looked at; if it is not an object, a later one is not tried.
  if (!items || items->empty() || !(*items)[0].isObject()) return Value::record({});
  return Value::record(
      copied((*items)[0], {"machine_name", "machine_model", "chip_type", "cpu_type",
                           "current_processor_speed", "number_processors", "physical_memory"}));
}

Value graphics(const Value& doc) {
  json::Array out;
  if (const json::Array* items = listAt(doc, "SPDisplaysDataType")) {
    for (const Value& item : *items) {
      Record rec;
      json::Array displays;
      if (item.isObject()) {
        rec = copied(item,
                     {"sppci_model", "sppci_cores", "spdisplays_vram", "spdisplays_vram_shared"});
        if (const json::Array* screens = listAt(item, "spdisplays_ndrvs")) {
          for (const Value& s : *screens) {
            displays.emplace_back(
                Value::record(copied(s, {"_name", "_spdisplays_resolution", "spdisplays_main"})));
          }
        }
      }
      // Added even for an item that is not an object, so each graphics entry has a displays key.
      rec.emplace_back("displays", listOrNull(std::move(displays)));
      out.emplace_back(Value::record(std::move(rec)));
    }
  }
  return listOrNull(std::move(out));
}

Value storage(const Value& doc) {
  json::Array out;
  if (const json::Array* items = listAt(doc, "SPStorageDataType")) {
    for (const Value& item : *items) {
      if (!item.isObject()) {
        // Keeps the entry's place in the list, but without the physical_drive key that object
        // entries get.
        out.emplace_back(Value::record({}));
        continue;
      }
      Record rec = copied(
          item, {"_name", "mount_point", "file_system", "size_in_bytes", "free_space_in_bytes"});
      Record drive;
      if (const Value* d = item.find("physical_drive"); d && d->isObject()) {
        drive = copied(*d, {"device_name", "medium_type", "protocol", "is_internal_disk"});
      }
      rec.emplace_back("physical_drive", Value::record(std::move(drive)));
      out.emplace_back(Value::record(std::move(rec)));
    }
  }
  return listOrNull(std::move(out));
}

// Standard output alone, or "" when the run fails: system_profiler may log
// warnings on standard error while the JSON on standard output is whole, and
// mixing the two would lose the whole document.
std::string standardOutput(const ContextPtr& ctx, Duration limit, std::string program,
                           std::vector<std::string> args) {
  // Declared before the process: the drain thread appends until wait() returns.
  std::string out;
  ProcessOptions options;
  options.path = std::move(program);
  options.args = std::move(args);
  options.onStdout = [&out](std::string_view chunk) {
    // Text past the limit is dropped; the size test also keeps the unsigned subtraction from
    // wrapping.
    if (out.size() < kRunOutputLimit) out.append(chunk.substr(0, kRunOutputLimit - out.size()));
  };
  const Expected<LimitedRun, StartError> run =
      runLimited(ctx, std::move(options), {.limit = limit});
  // The end and status are read only once run is known to hold a value. Partial output of a run
  // that timed out or failed is thrown away.
  if (!run.ok() || run->end != RunEnd::exited || !run->status->success()) return "";
  return out;
}

}  // namespace

Value parseVolumes(std::string_view text) {
  json::Array out;
  bool header = true;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (header) {
      header = false;
      continue;
    }
    const auto f = fields(line);
    // Six fields are the least a full row has: device, total, used, free, capacity and mount
    // point.
    if (f.size() < 6) continue;
    std::string mount(f[5]);
    // Blanks inside a mount point were split as well; the parts are joined again with one blank
    // each.
    for (size_t i = 6; i < f.size(); ++i) mount.append(" ").append(f[i]);
    if (!reported(mount)) continue;
    const auto total = decimal(f[1]);
    const auto free = decimal(f[3]);
    // Counts too large to give bytes in 64 bits are as unreadable as text.
    constexpr int64_t kMaxBlocks = INT64_MAX / 1024;
    // The bound is 9007199254740991 blocks, which gives 9223372036854774784 bytes; one block more
    // would overflow the multiplications below.
    if (!total || !free || *total > kMaxBlocks || *free > kMaxBlocks) continue;
    out.emplace_back(Value::record({{"mount", mount},
                                    {"device", std::string(f[0])},
                                    {"total_bytes", *total * 1024},
                                    {"free_bytes", *free * 1024}}));
  }
  return listOrNull(std::move(out));
}

Value volumes(const ContextPtr& ctx, Duration limit) {
  return parseVolumes(commandOutput(ctx, limit, systemTool("df"), {"-kP"}));
}

void addProfilerFacts(std::string_view text, Record& rec) {
  // The document is bounded by the 64 MiB output cap; the value cap keeps a
  // pathological one from costing more than a few times that.
  json::ParseOptions options;
  options.maxValues = size_t{4} << 20;
  auto parsed = json::parse(text, options);
  // Gives null when parse returned an error instead of a value.
  const Value* doc = std::get_if<Value>(&parsed);
  if (!doc || !doc->isObject()) return;
  rec.emplace_back("hardware", hardware(*doc));
  rec.emplace_back("graphics", graphics(*doc));
  rec.emplace_back("storage", storage(*doc));
}

// The runs follow each other, so the deadlines add up: by default 3 x 5 s, 5 x 5 s, 10 s and 25 s,
// about 75 s if every tool hangs.
Value systemInfo(const ContextPtr& ctx, const FactLimits& limits) {
  const std::string sysctl = systemTool("sysctl");
  auto query = [&](const char* name) {
    return commandOutput(ctx, limits.sysctl, sysctl, {"-n", name});
  };
  Record rec{{"ok", true}, {"os", osName(ctx, limits.swVers)}};
  rec.emplace_back("model", query("hw.model"));
  rec.emplace_back("cpu", query("machdep.cpu.brand_string"));
  if (auto cores = decimal(query("hw.physicalcpu"))) rec.emplace_back("physical_cores", *cores);
  auto logical = decimal(query("hw.logicalcpu"));
  // This key is present in every result, so an unreadable count falls back to sysconf and then to
  // 1.
  if (!logical) {
    const long seen = ::sysconf(_SC_NPROCESSORS_ONLN);
    logical = seen > 0 ? seen : 1;
  }
  rec.emplace_back("logical_processors", *logical);
  if (auto memory = decimal(query("hw.memsize"))) rec.emplace_back("memory_bytes", *memory);
  rec.emplace_back("volumes", volumes(ctx, limits.df));
  // The empty string from a failed run does not parse, so none of the three keys is added.
  addProfilerFacts(standardOutput(ctx, limits.profiler, systemTool("system_profiler"),
                                  {"-json", "-detailLevel", "mini", "SPHardwareDataType",
                                   "SPDisplaysDataType", "SPStorageDataType"}),
                   rec);
  return Value::record(std::move(rec));
}

}  // namespace lumivar

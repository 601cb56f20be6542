// df's table and system_profiler's JSON come from programs the helper does
// not control. Whatever they print, reading never crashes, every reported
// volume is one the rules allow with whole, non-negative byte counts, and
// the profiler adds either nothing or exactly its three keys.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hostinfo/system_info.h"

using namespace lumivar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const json::Value vols = parseVolumes(text);
  if (!vols.isNull()) {
    const json::Array* list = vols.asArray();
    if (!list || list->empty()) std::abort();
    for (const json::Value& v : *list) {
      const std::string* mount = v.find("mount") ? v.find("mount")->asString() : nullptr;
      if (!mount) std::abort();
      const std::string_view m = *mount;
      if (m != "/" && m != "/System/Volumes/Data" && !m.starts_with("/Volumes/")) std::abort();
      for (const char* key : {"total_bytes", "free_bytes"}) {
        const json::Value* n = v.find(key);
        if (!n || !n->asNumber() || n->asNumber()->text.starts_with("-")) std::abort();
      }
    }
  }
  json::Record rec;
  addProfilerFacts(text, rec);
  if (!rec.empty() && (rec.size() != 3 || rec[0].first != "hardware" ||
                       rec[1].first != "graphics" || rec[2].first != "storage")) {
    std::abort();
  }
  return 0;
}

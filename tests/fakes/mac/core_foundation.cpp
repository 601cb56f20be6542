// The CoreFoundation fake: releasing (and retaining) the objects the other
// fakes create. A release of anything that is not a live object is recorded
// in calls.jsonl instead of touching memory.

#include "sim_core.h"

namespace {
struct Loaded {
  Loaded() { simmac::reportLeaksAtExit(); }
} loaded;
}  // namespace

extern "C" {

void CFRelease(const void* object) { simmac::release(object); }

const void* CFRetain(const void* object) {
  if (!simmac::retain(object))
    simmac::recordCall(simmac::Record("CFRetain").add("error", "not a live object"));
  return object;
}

}  // extern "C"

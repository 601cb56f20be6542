// The ApplicationServices fake: the accessibility privacy answers. The
// prompting call records what the options really were: a live NSDictionary
// whose "AXTrustedCheckOptionPrompt" entry is an NSNumber, read through the
// Objective-C runtime as macOS would.

#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "objc_runtime.h"
#include "sim_core.h"

namespace {

struct Loaded {
  Loaded() { simmac::reportLeaksAtExit(); }
} loaded;

// The prompt flag of the options, or why none could be read.
bool promptOption(const void* options, std::string& problem) {
  if (!options) {
    problem = "null options";
    return false;
  }
  if (!simobjc::isObject(options)) {
    problem = "options are not an object";
    return false;
  }
  id dict = static_cast<id>(const_cast<void*>(options));
  const Class cls = object_getClass(dict);
  if (!simobjc::isKindOf(cls, "NSDictionary")) {
    problem = std::string("options are a ") + class_getName(cls) + ", not an NSDictionary";
    return false;
  }
  void* pool = objc_autoreleasePoolPush();
  id key = simobjc::sendClass("NSString", "stringWithUTF8String:", "AXTrustedCheckOptionPrompt");
  id value = simobjc::send(dict, "objectForKey:", key);
  objc_autoreleasePoolPop(pool);
  if (!value) {
    problem = "no AXTrustedCheckOptionPrompt entry";
    return false;
  }
  if (!simobjc::isObject(value) || !simobjc::isKindOf(object_getClass(value), "NSNumber")) {
    problem = "the AXTrustedCheckOptionPrompt entry is not an NSNumber";
    return false;
  }
  return simobjc::send<BOOL>(value, "boolValue") != 0;
}

}  // namespace

extern "C" {

bool AXIsProcessTrusted() { return simmac::config().inputAccess; }

bool AXIsProcessTrustedWithOptions(const void* options) {
  // Read before the pool of this call is pushed, so the caller's depth shows.
  const bool inPool = simobjc::poolDepth() > 0;
  std::string problem;
  const bool prompt = promptOption(options, problem);
  simmac::Record r("AXIsProcessTrustedWithOptions");
  // The process's initial thread, where AppKit's run loop runs.
  const bool mainThread = ::syscall(SYS_gettid) == ::getpid();
  r.add("prompt", prompt).add("in_pool", inPool).add("main_thread", mainThread);
  if (!problem.empty()) r.add("options_error", problem);
  if (options) {
    if (simobjc::isObject(options) &&
        simobjc::isKindOf(object_getClass(static_cast<id>(const_cast<void*>(options))),
                          "NSDictionary")) {
      r.add("entries", static_cast<int64_t>(simobjc::send<uint64_t>(
                           static_cast<id>(const_cast<void*>(options)), "count")));
    }
  }
  simmac::recordCall(r);
  return simmac::config().inputAccess;
}

}  // extern "C"

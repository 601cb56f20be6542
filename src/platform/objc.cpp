/*
 * Opens AppKit, looks up the Objective-C runtime functions in it and keeps the result in one
 * process-wide object. loadObjC builds that object through bind, then hands out either the stored
 * error or a pointer into it, so the pointer stays valid until the process exits.
 */
#include "platform/objc.h"

#include <mutex>
#include <optional>

#include "platform/dynamic_library.h"
#include "platform/locations.h"

namespace lumivar::objc {
namespace {

struct Binding {
  std::optional<DynamicLibrary> appKit;
  Runtime runtime;
  std::string error;
};

Binding bind() {
  Binding b;
  auto lib = DynamicLibrary::open(frameworkPath("AppKit"));
  if (!lib.ok()) {
    b.error = lib.error();
    return b;
  }
  b.appKit.emplace(std::move(*lib));
  Runtime& r = b.runtime;
  // All the lookups run while the list is built, before the loop body, so one failure does not
  // stop the others; the first error text is the one kept.
  for (auto status : {b.appKit->bind(r.getClass, "objc_getClass"),
                      b.appKit->bind(r.registerName, "sel_registerName"),
                      b.appKit->bind(r.msgSend, "objc_msgSend"),
                      b.appKit->bind(r.allocateClassPair, "objc_allocateClassPair"),
                      b.appKit->bind(r.addMethod, "class_addMethod"),
                      b.appKit->bind(r.registerClassPair, "objc_registerClassPair")}) {
    if (!status.ok() && b.error.empty()) b.error = status.error();
  }
  return b;
}

}  // namespace

Expected<const Runtime*, std::string> loadObjC() {
  // Kept for the life of the process: messages may be sent until it ends.
  static Binding* binding = new Binding(bind());
  if (!binding->error.empty()) return binding->error;
  return &binding->runtime;
}

}  // namespace lumivar::objc

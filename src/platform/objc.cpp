#include "platform/objc.h"

#include <optional>

#include "base/mutex.h"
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

id nsString(const Runtime& rt, std::string_view text) {
  const std::string copy(text.substr(0, text.find('\0')));
  return sendClass<id, const char*>(rt, "NSString", "stringWithUTF8String:", copy.c_str());
}

Expected<Class, std::string> defineClass(const Runtime& rt, const char* name, const char* superName,
                                         std::initializer_list<Method> methods) {
  // Two threads must not both allocate the class: the second allocation of a
  // taken name fails.
  static Mutex defining;
  MutexLock g(defining);
  if (Class existing = rt.getClass(name)) return existing;
  Class super = rt.getClass(superName);
  if (!super) return std::string("no class ") + superName;
  Class cls = rt.allocateClassPair(super, name, 0);
  if (!cls) return std::string("cannot allocate the class ") + name;
  for (const Method& m : methods) {
    if (!rt.addMethod(cls, rt.registerName(m.selector), m.imp, m.types)) {
      // An allocated pair that is never registered stays unusable; the name
      // cannot be reused in this process either way.
      return std::string("cannot add the method ") + m.selector + " to " + name;
    }
  }
  rt.registerClassPair(cls);
  return cls;
}

Expected<const Runtime*, std::string> loadObjC() {
  // Kept for the life of the process: messages may be sent until it ends.
  static Binding* binding = new Binding(bind());
  if (!binding->error.empty()) return binding->error;
  return &binding->runtime;
}

}  // namespace lumivar::objc

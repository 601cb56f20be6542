#pragma once
// The Objective-C runtime, reached through AppKit: AppKit is opened by
// absolute path under the platform root (RTLD_NOW | RTLD_GLOBAL), once per
// process, and the runtime's functions are bound from it (the runtime is one
// of the libraries AppKit brings in). Messages go through objc_msgSend cast
// to the exact signature of the method (send).
//
// Lifetime: AppKit and the bindings stay for the life of the process.
// Thread safety: loadObjC may be called from any thread; the first call
// binds. AppKit objects themselves belong to the main thread (main_thread.h);
// Foundation objects such as strings, numbers and dictionaries do not.

#include <string>

#include "base/expected.h"

namespace lumivar::objc {

using id = struct objc_object*;
using Class = struct objc_class*;
using SEL = const struct objc_selector*;
using IMP = void (*)();
using BOOL = signed char;  // x86-64 macOS
inline constexpr BOOL YES = 1;
inline constexpr BOOL NO = 0;

struct Runtime {
  Class (*getClass)(const char* name) = nullptr;
  SEL (*registerName)(const char* name) = nullptr;
  IMP msgSend = nullptr;  // cast to the method's signature before calling
  Class (*allocateClassPair)(Class superclass, const char* name, size_t extraBytes) = nullptr;
  BOOL (*addMethod)(Class cls, SEL name, IMP imp, const char* types) = nullptr;
  void (*registerClassPair)(Class cls) = nullptr;
};

// Opens AppKit and binds the runtime on the first call; later calls return the
// stored outcome: the loader's error text, or the binding's.
Expected<const Runtime*, std::string> loadObjC();

// Sends selector to self with the given arguments, through objc_msgSend cast
// to R(id, SEL, A...). The argument types must be the method's exactly.
template <class R = id, class... A>
R send(const Runtime& rt, id self, const char* selector, A... args) {
  auto fn = reinterpret_cast<R (*)(id, SEL, A...)>(rt.msgSend);
  return fn(self, rt.registerName(selector), args...);
}

// The same, sent to the class of that name (a null receiver when there is
// none, which the runtime answers with zero).
template <class R = id, class... A>
R sendClass(const Runtime& rt, const char* cls, const char* selector, A... args) {
  return send<R>(rt, reinterpret_cast<id>(rt.getClass(cls)), selector, args...);
}

}  // namespace lumivar::objc

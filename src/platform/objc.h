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
// AutoreleasePool belongs to the thread that made it.

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace lumivar::objc {

using id = struct objc_object*;
using Class = struct objc_class*;
using SEL = const struct objc_selector*;
using IMP = void (*)();
// The runtime's BOOL is a signed char on x86-64 and a C bool on arm64; a
// method's signature must use the one of the architecture it runs on.
#if defined(__aarch64__) || defined(__arm64__)
using BOOL = bool;
#else
using BOOL = signed char;
#endif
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

// A function used as a method: takes (self, selector, arguments...).
template <class F>
IMP methodImp(F* fn) {
  return reinterpret_cast<IMP>(fn);
}

// An NSAutoreleasePool for the current scope, drained when the scope ends,
// so that objects autoreleased inside it never pile up on a thread that runs
// no run loop (or leak when an exception unwinds).
class AutoreleasePool {
 public:
  explicit AutoreleasePool(const Runtime& rt)
      : rt_(rt), pool_(sendClass(rt, "NSAutoreleasePool", "new")) {}
  ~AutoreleasePool() {
    if (pool_) send<void>(rt_, pool_, "drain");
  }
  AutoreleasePool(const AutoreleasePool&) = delete;
  AutoreleasePool& operator=(const AutoreleasePool&) = delete;

 private:
  const Runtime& rt_;
  id pool_;
};

// An autoreleased NSString holding text (UTF-8); the text ends at its first
// NUL, as a C string would. Needs an autorelease pool on this thread.
id nsString(const Runtime& rt, std::string_view text);

struct Method {
  const char* selector;
  IMP imp;
  const char* types;  // the runtime's type encoding, e.g. "v@:@"
};

// The class of that name: the one already registered, or a new subclass of
// superName with these instance methods, registered now. Fails with the
// reason when the superclass is missing or the runtime refuses the class or
// a method. Safe to call from several threads: only the first registers.
Expected<Class, std::string> defineClass(const Runtime& rt, const char* name, const char* superName,
                                         std::initializer_list<Method> methods);

}  // namespace lumivar::objc

#pragma once
// The Objective-C runtime of the simulated Mac (usr/lib/libobjc.A.dylib under
// the platform root, loaded as a dependency of the AppKit fake). The C
// functions are the runtime's own names, which the helper binds with dlsym;
// objc_msgSend is a trampoline (objc_msgsend_x86_64.S) that looks the method
// up by the receiver's class and selector and jumps to it with the caller's
// registers untouched, so every signature the caller casts it to works.
//
// Objects are blocks whose first word is the class; the runtime keeps the
// retain count of every live object in a side table, so the fakes can tell a
// live object from anything else (isObject). A message a class does not
// answer is recorded in calls.jsonl and aborts, as it would on a Mac.
//
// Thread safety: every function may be called from any thread; autorelease
// pools are per thread.

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
typedef struct objc_class* Class;
typedef struct objc_object* id;
typedef const struct objc_selector* SEL;
typedef void (*IMP)(void);
typedef signed char BOOL;

Class objc_getClass(const char* name);
Class objc_lookUpClass(const char* name);
SEL sel_registerName(const char* name);
const char* sel_getName(SEL sel);
id objc_msgSend(id self, SEL op, ...);
Class objc_allocateClassPair(Class superclass, const char* name, size_t extraBytes);
void objc_registerClassPair(Class cls);
BOOL class_addMethod(Class cls, SEL name, IMP imp, const char* types);
IMP class_getMethodImplementation(Class cls, SEL name);
const char* class_getName(Class cls);
Class class_getSuperclass(Class cls);
Class object_getClass(id obj);
id class_createInstance(Class cls, size_t extraBytes);
id object_dispose(id obj);
void* objc_autoreleasePoolPush(void);
void objc_autoreleasePoolPop(void* token);
}

namespace simobjc {

// A class registered at once, with instances of instanceSize bytes (at least
// the class word). Returns the existing class when the name is taken.
Class defineClass(const char* name, const char* superName, size_t instanceSize);
void addMethod(Class cls, const char* selector, IMP imp);       // instance method
void addClassMethod(Class cls, const char* selector, IMP imp);  // class method

// True for a live object made by class_createInstance.
bool isObject(const void* p);
// Whether cls is, or inherits from, the class named name.
bool isKindOf(Class cls, const char* name);
// Autorelease pools open on the calling thread.
size_t poolDepth();
// Adds obj to the calling thread's innermost pool (recorded when there is none).
id autorelease(id obj);
void release(id obj);
id retain(id obj);

template <class R = id, class... A>
R send(id self, const char* selector, A... args) {
  // Through IMP, the one cast between function types the compiler accepts.
  return reinterpret_cast<R (*)(id, SEL, A...)>(reinterpret_cast<IMP>(objc_msgSend))(
      self, sel_registerName(selector), args...);
}
template <class R = id, class... A>
R sendClass(const char* cls, const char* selector, A... args) {
  return send<R>(reinterpret_cast<id>(objc_getClass(cls)), selector, args...);
}

}  // namespace simobjc

/*
 * Implements message dispatch, classes, retain counts and autorelease pools on shared tables. A
 * message enters through simobjc_lookup, which reads the receiver's first word as its class and
 * walks the superclass chain for a function to jump to. Objects enter the live table in
 * class_createInstance with a count of 1; release sends dealloc when the count reaches zero, and
 * the root's dealloc ends in object_dispose, which removes the entry and frees the block. Pools
 * hold references owed a release and pay them when popped. The root class is defined by a static
 * constructor, so subclasses must be defined after it has run.
 */
#include "objc_runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sim_core.h"

struct objc_class {
  // Must stay the first member: a class can receive messages too, and lookup reads the first word
  // of any receiver as its class.
  Class isa = nullptr;  // the metaclass; for a metaclass, the root's metaclass
  Class super = nullptr;
  std::string name;
  std::unordered_map<SEL, IMP> methods;
  // Bytes for a whole instance, including the class word and everything inherited.
  size_t instanceSize = sizeof(Class);
  // Until this is set, objc_getClass hides the class, though its name is already taken.
  bool registered = false;
};

namespace {

// Classes and selectors live for the whole process: the tables are never
// freed, so messages sent while other libraries unload still find them.
struct Tables {
  // Guards classes, known and the methods map of every class; lookups share it, changes take it
  // exclusively.
  std::shared_mutex mu;
  std::unordered_map<std::string, Class> classes;
  std::unordered_set<Class> known;  // classes and metaclasses
  std::mutex selMu;
  std::unordered_map<std::string, SEL> selectors;
  // Guards live. It is not recursive, so it must not be held while a message is sent that may
  // reach retain, release or object_dispose.
  std::mutex objMu;
  std::unordered_map<const void*, long> live;  // object -> retain count
};
// Built on first use, so static constructors can call in regardless of initialization order.
Tables& tables() {
  static auto* t = new Tables;
  return *t;
}

// Innermost pool last. An object appears once for each release it is owed.
thread_local std::vector<std::vector<id>> pools;

// Handed out as an IMP in place of a missing method, so its parameters must match the receiver and
// selector that begin every method call.
[[noreturn]] void unrecognized(id self, SEL op) {
  const Class cls = object_getClass(self);
  const char* name = cls ? cls->name.c_str() : "?";
  simmac::recordCall(
      simmac::Record("unrecognized_selector").add("class", name).add("selector", sel_getName(op)));
  std::fprintf(stderr, "simulated objc: -[%s %s]: unrecognized selector sent to %p\n", name,
               sel_getName(op), static_cast<void*>(self));
  std::abort();
}

[[noreturn]] void notAnObject(id self, SEL op) {
  simmac::recordCall(simmac::Record("message_to_non_object").add("selector", sel_getName(op)));
  std::fprintf(stderr, "simulated objc: %s sent to %p, which is not an object\n", sel_getName(op),
               static_cast<void*>(self));
  std::abort();
}

// NSObject, the root class.
id rootAlloc(id self, SEL) { return class_createInstance(reinterpret_cast<Class>(self), 0); }
// Sends init as a message, so a subclass's override runs; rootAlloc ignores its selector, hence
// the null.
id rootNew(id self, SEL) { return simobjc::send(rootAlloc(self, nullptr), "init"); }
id rootSelf(id self, SEL) { return self; }
// Harmless on a class: classes are not in the live table, so their count is never touched.
id rootRetain(id self, SEL) { return simobjc::retain(self); }
void rootRelease(id self, SEL) { simobjc::release(self); }
id rootAutorelease(id self, SEL) { return simobjc::autorelease(self); }
void rootDealloc(id self, SEL) { object_dispose(self); }
id rootClass(id self, SEL) { return reinterpret_cast<id>(object_getClass(self)); }
BOOL rootIsEqual(id self, SEL, id other) { return self == other; }
uint64_t rootHash(id self, SEL) { return reinterpret_cast<uintptr_t>(self); }
// For a class as receiver the walk starts at its metaclass, so it answers for class methods.
BOOL rootRespondsTo(id self, SEL, SEL op) {
  std::shared_lock<std::shared_mutex> g(tables().mu);
  for (Class c = object_getClass(self); c; c = c->super) {
    if (c->methods.count(op)) return 1;
  }
  return 0;
}
BOOL rootIsKindOf(id self, SEL, Class cls) {
  for (Class c = object_getClass(self); c; c = c->super) {
    if (c == cls) return 1;
  }
  return 0;
}

// Only links the pair; the caller enters it in the tables under the lock. The size never falls
// below the superclass's: asking for 8 under a 24-byte superclass gives 24.
Class makeClassPair(Class super, const char* name, size_t size) {
  auto* cls = new objc_class;
  auto* meta = new objc_class;
  cls->name = name;
  meta->name = name;
  cls->isa = meta;
  cls->super = super;
  cls->instanceSize = super ? std::max(super->instanceSize, size) : std::max(sizeof(Class), size);
  // The root metaclass inherits from the root class, so classes answer the
  // root's instance methods (retain, release, class, ...).
  meta->super = super ? super->isa : cls;
  // The superclass's metaclass already points at the root's metaclass, so two steps reach it at
  // any depth.
  meta->isa = super ? super->isa->isa : meta;
  return cls;
}

// Instance methods go on the class and alloc and new on its metaclass, so instances do not answer
// those two.
struct Root {
  Root() {
    Class root = simobjc::defineClass("NSObject", nullptr, sizeof(Class));
    simobjc::addClassMethod(root, "alloc", reinterpret_cast<IMP>(rootAlloc));
    simobjc::addClassMethod(root, "new", reinterpret_cast<IMP>(rootNew));
    simobjc::addMethod(root, "init", reinterpret_cast<IMP>(rootSelf));
    simobjc::addMethod(root, "self", reinterpret_cast<IMP>(rootSelf));
    simobjc::addMethod(root, "retain", reinterpret_cast<IMP>(rootRetain));
    simobjc::addMethod(root, "release", reinterpret_cast<IMP>(rootRelease));
    simobjc::addMethod(root, "autorelease", reinterpret_cast<IMP>(rootAutorelease));
    simobjc::addMethod(root, "dealloc", reinterpret_cast<IMP>(rootDealloc));
    simobjc::addMethod(root, "class", reinterpret_cast<IMP>(rootClass));
    simobjc::addMethod(root, "isEqual:", reinterpret_cast<IMP>(rootIsEqual));
    simobjc::addMethod(root, "hash", reinterpret_cast<IMP>(rootHash));
    simobjc::addMethod(root, "respondsToSelector:", reinterpret_cast<IMP>(rootRespondsTo));
    simobjc::addMethod(root, "isKindOfClass:", reinterpret_cast<IMP>(rootIsKindOf));
  }
} rootClassDefined;

}  // namespace

extern "C" {

// Called by the objc_msgSend trampoline.
__attribute__((visibility("default"))) IMP simobjc_lookup(id self, SEL op) {
  Tables& t = tables();
  std::shared_lock<std::shared_mutex> g(t.mu);
  // self must be non-null and readable, since its first word is loaded before any check.
  const Class start = *reinterpret_cast<Class*>(self);
  // The word is only compared with known pointers, not followed, so a stray block is caught before
  // its contents are used as a class. Metaclasses are in the set so that classes pass as
  // receivers.
  if (!t.known.count(start)) {
    g.unlock();
    notAnObject(self, op);
  }
  for (Class c = start; c; c = c->super) {
    auto it = c->methods.find(op);
    if (it != c->methods.end()) return it->second;
  }
  return reinterpret_cast<IMP>(unrecognized);
}

Class objc_getClass(const char* name) {
  if (!name) return nullptr;
  std::shared_lock<std::shared_mutex> g(tables().mu);
  auto it = tables().classes.find(name);
  return it != tables().classes.end() && it->second->registered ? it->second : nullptr;
}

Class objc_lookUpClass(const char* name) { return objc_getClass(name); }

// Equal names give the same pointer, which lets the method maps compare selectors by address. The
// name is copied because the caller's buffer may not last.
SEL sel_registerName(const char* name) {
  Tables& t = tables();
  std::lock_guard<std::mutex> g(t.selMu);
  auto it = t.selectors.find(name);
  if (it != t.selectors.end()) return it->second;
  // The interned name itself is the selector.
  char* copy = ::strdup(name);
  auto sel = reinterpret_cast<SEL>(copy);
  t.selectors.emplace(name, sel);
  return sel;
}

const char* sel_getName(SEL sel) {
  return sel ? reinterpret_cast<const char*>(sel) : "<null selector>";
}

// Returns null for a taken name, registered or not. extraBytes comes on top of the superclass's
// size: 16 over an 8-byte root makes 24.
Class objc_allocateClassPair(Class superclass, const char* name, size_t extraBytes) {
  Tables& t = tables();
  std::unique_lock<std::shared_mutex> g(t.mu);
  if (!name || t.classes.count(name)) return nullptr;
  const size_t base = superclass ? superclass->instanceSize : sizeof(Class);
  Class cls = makeClassPair(superclass, name, base + extraBytes);
  t.classes.emplace(name, cls);
  t.known.insert(cls);
  t.known.insert(cls->isa);
  return cls;
}

void objc_registerClassPair(Class cls) {
  std::unique_lock<std::shared_mutex> g(tables().mu);
  if (cls) cls->registered = true;
}

BOOL class_addMethod(Class cls, SEL name, IMP imp, const char* /*types*/) {
  if (!cls || !name || !imp) return 0;
  std::unique_lock<std::shared_mutex> g(tables().mu);
  // The first implementation stays: adding the same selector again returns 0 and changes nothing.
  // Overriding an inherited method works, as only this class's own map is checked.
  return cls->methods.emplace(name, imp).second ? 1 : 0;
}

// What a message to an instance of cls would run (superclasses included);
// for a selector nobody answers, the handler that records and aborts.
IMP class_getMethodImplementation(Class cls, SEL name) {
  if (!cls || !name) return nullptr;
  std::shared_lock<std::shared_mutex> g(tables().mu);
  for (Class c = cls; c; c = c->super) {
    auto it = c->methods.find(name);
    if (it != c->methods.end()) return it->second;
  }
  return reinterpret_cast<IMP>(unrecognized);
}

const char* class_getName(Class cls) { return cls ? cls->name.c_str() : "nil"; }

Class class_getSuperclass(Class cls) { return cls ? cls->super : nullptr; }

Class object_getClass(id obj) { return obj ? *reinterpret_cast<Class*>(obj) : nullptr; }

// The block is zeroed, so fields start at zero, and the caller owns the initial reference.
id class_createInstance(Class cls, size_t extraBytes) {
  if (!cls) return nullptr;
  void* mem = std::calloc(1, cls->instanceSize + extraBytes);
  if (!mem) return nullptr;
  *static_cast<Class*>(mem) = cls;
  std::lock_guard<std::mutex> g(tables().objMu);
  tables().live.emplace(mem, 1);
  return static_cast<id>(mem);
}

id object_dispose(id obj) {
  if (!obj) return nullptr;
  {
    // The entry goes before the memory does. Freed first, the address could be reused by another
    // thread, whose emplace would then find the old entry. A pointer not in the table is left
    // alone.
    std::lock_guard<std::mutex> g(tables().objMu);
    if (!tables().live.erase(obj)) return nullptr;
  }
  std::free(obj);
  return nullptr;
}

void* objc_autoreleasePoolPush(void) {
  pools.emplace_back();
  simmac::poolCreated();
  // The token is the depth after the push, so the first is 1 and none is null.
  return reinterpret_cast<void*>(pools.size());
}

void objc_autoreleasePoolPop(void* token) {
  const size_t depth = reinterpret_cast<size_t>(token);
  if (depth == 0 || depth > pools.size()) {
    simmac::recordCall(simmac::Record("autorelease_pool_pop").add("error", "not an open pool"));
    return;
  }
  // Also closes pools nested inside the one named: with three open, token 2 drains the third, then
  // the second.
  while (pools.size() >= depth) {
    // The list is taken out and the pool removed before any release, because a dealloc may
    // autorelease or push and so change pools. Objects autoreleased meanwhile land in the next
    // outer pool.
    std::vector<id> objects = std::move(pools.back());
    pools.pop_back();
    simmac::poolDrained();
    for (id o : objects) simobjc::release(o);
  }
}

}  // extern "C"

namespace simobjc {

// An existing class is returned whatever superclass or size was asked for. instanceSize is a
// total, turned into extra bytes here: 24 over a base of 8 passes 16, and less than the base
// passes 0.
Class defineClass(const char* name, const char* superName, size_t instanceSize) {
  if (Class existing = objc_getClass(name)) return existing;
  Class super = superName ? objc_getClass(superName) : nullptr;
  const size_t base = super ? super->instanceSize : sizeof(Class);
  Class cls = objc_allocateClassPair(super, name, instanceSize > base ? instanceSize - base : 0);
  objc_registerClassPair(cls);
  return cls;
}

void addMethod(Class cls, const char* selector, IMP imp) {
  class_addMethod(cls, sel_registerName(selector), imp, "");
}

// cls must not be null, as its metaclass is read here.
void addClassMethod(Class cls, const char* selector, IMP imp) {
  class_addMethod(cls->isa, sel_registerName(selector), imp, "");
}

// p serves only as a lookup key and is not dereferenced, so any address may be asked about.
// Classes give false.
bool isObject(const void* p) {
  std::lock_guard<std::mutex> g(tables().objMu);
  return tables().live.count(p) != 0;
}

bool isKindOf(Class cls, const char* name) {
  for (Class c = cls; c; c = c->super) {
    if (c->name == name) return true;
  }
  return false;
}

size_t poolDepth() { return pools.size(); }

// Takes no extra reference: the pool takes over one the caller holds. With no pool open, that
// reference stays outstanding.
id autorelease(id obj) {
  if (!obj) return obj;
  if (pools.empty()) {
    simmac::recordCall(simmac::Record("autorelease_without_pool")
                           .add("class", class_getName(object_getClass(obj))));
    return obj;
  }
  pools.back().push_back(obj);
  return obj;
}

id retain(id obj) {
  std::lock_guard<std::mutex> g(tables().objMu);
  auto it = tables().live.find(obj);
  if (it != tables().live.end()) ++it->second;
  return obj;
}

// The inner scope drops the lock before dealloc, which takes it again in object_dispose. The entry
// remains with count 0 meanwhile, so isObject still holds during dealloc. Pointers not in the
// table are ignored.
void release(id obj) {
  {
    std::lock_guard<std::mutex> g(tables().objMu);
    auto it = tables().live.find(obj);
    if (it == tables().live.end() || --it->second > 0) return;
  }
  send<void>(obj, "dealloc");
}

}  // namespace simobjc

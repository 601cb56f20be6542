// The Foundation classes of the AppKit fake that the helper sends messages
// to: NSAutoreleasePool, NSString, NSNumber and NSDictionary. Each payload
// hangs off the object by pointer and is freed in dealloc. Factory methods
// answer autoreleased objects, as Foundation's do. Later AppKit classes go in
// files of their own beside this one.

#include <string>
#include <utility>
#include <vector>

#include "objc_runtime.h"
#include "sim_core.h"

namespace {

using simobjc::addClassMethod;
using simobjc::addMethod;

// Supplies four Foundation classes as plain functions that the static object at the end registers
// with the fake Objective-C runtime when the library loads. The object structs start with isa,
// where the runtime looks for the class, and their sizes are passed on at registration so that
// there is room for the fields behind it. Factories send alloc and init, fill in the fields and
// autorelease the result, so a caller must retain whatever should outlive its pool.
struct PoolObject {
  Class isa;
  void* token;
};
// The text may be null, as after a bare alloc and init; the methods read that as an empty string.
struct StringObject {
  Class isa;
  std::string* text;
};
// The isBool flag keeps which factory made the number. Reading and comparing ignore it.
struct NumberObject {
  Class isa;
  long long value;
  bool isBool;
};
// Pairs are stored key first, and the dictionary holds a reference to both halves.
struct DictionaryObject {
  Class isa;
  std::vector<std::pair<id, id>>* entries;
};

// An unchecked cast: the class must be known beforehand, through method dispatch or an isKindOf
// test.
template <class T>
T* as(id self) {
  return reinterpret_cast<T*>(self);
}

// NSAutoreleasePool: init opens a pool on this thread, drain (or release)
// closes it with every pool opened inside it and frees the pool object.
id poolInit(id self, SEL) {
  as<PoolObject>(self)->token = objc_autoreleasePoolPush();
  return self;
}
void poolDrain(id self, SEL) {
  // The token is read out of the object, so the pool must be closed before the object is disposed
  // of.
  objc_autoreleasePoolPop(as<PoolObject>(self)->token);
  object_dispose(self);
}
// A pool must not be autoreleased. The call is recorded for the test to see and otherwise has no
// effect.
id poolAutorelease(id self, SEL) {
  simmac::recordCall(simmac::Record("autorelease_pool_autoreleased"));
  return self;
}

id stringWithUTF8String(id cls, SEL, const char* text) {
  if (!text) return nullptr;
  id s = simobjc::send(simobjc::send(cls, "alloc"), "init");
  as<StringObject>(s)->text = new std::string(text);
  return simobjc::autorelease(s);
}
// The pointer belongs to the string object and is valid only as long as that object lives.
const char* stringUTF8(id self, SEL) {
  const auto* t = as<StringObject>(self)->text;
  return t ? t->c_str() : "";
}
// Counts UTF-16 units, as NSString does, without decoding. Continuation bytes are skipped and a
// lead byte from 0xF0 counts twice, for a surrogate pair: C3 A9 gives 1, F0 9F 98 80 gives 2.
uint64_t stringLength(id self, SEL) {
  const auto* t = as<StringObject>(self)->text;
  uint64_t n = 0;
  for (unsigned char c : t ? *t : std::string()) {
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}
BOOL stringEqual(id self, SEL, id other) {
  // isObject comes first, so that the class is not read from a pointer that is no object.
  if (!simobjc::isObject(other) || !simobjc::isKindOf(object_getClass(other), "NSString")) return 0;
  const auto* a = as<StringObject>(self)->text;
  const auto* b = as<StringObject>(other)->text;
  return (a ? *a : std::string()) == (b ? *b : std::string()) ? 1 : 0;
}
void stringDealloc(id self, SEL) {
  delete as<StringObject>(self)->text;
  object_dispose(self);
}

id numberWith(id cls, long long value, bool isBool) {
  id n = simobjc::send(simobjc::send(cls, "alloc"), "init");
  as<NumberObject>(n)->value = value;
  as<NumberObject>(n)->isBool = isBool;
  return simobjc::autorelease(n);
}
id numberWithBool(id cls, SEL, BOOL value) { return numberWith(cls, value ? 1 : 0, true); }
id numberWithInt(id cls, SEL, int value) { return numberWith(cls, value, false); }
BOOL numberBool(id self, SEL) { return as<NumberObject>(self)->value != 0 ? 1 : 0; }
int numberInt(id self, SEL) { return static_cast<int>(as<NumberObject>(self)->value); }
// Only the values count, so a number made from a true BOOL equals one made from the int 1.
BOOL numberEqual(id self, SEL, id other) {
  if (!simobjc::isObject(other) || !simobjc::isKindOf(object_getClass(other), "NSNumber")) return 0;
  return as<NumberObject>(self)->value == as<NumberObject>(other)->value ? 1 : 0;
}

id dictionaryWithObjectForKey(id cls, SEL, id object, id key) {
  id d = simobjc::send(simobjc::send(cls, "alloc"), "init");
  auto* entries = new std::vector<std::pair<id, id>>;
  // The arguments arrive object first but are stored key first. If either is null the dictionary
  // stays empty.
  if (object && key) entries->emplace_back(simobjc::retain(key), simobjc::retain(object));
  as<DictionaryObject>(d)->entries = entries;
  return simobjc::autorelease(d);
}
id dictionaryObjectForKey(id self, SEL, id key) {
  const auto* entries = as<DictionaryObject>(self)->entries;
  if (!entries || !key) return nullptr;
  for (const auto& [k, v] : *entries) {
    // Keys are compared by content, so a newly made string finds an entry stored under another
    // object with the same text. The value comes back without an extra retain.
    if (simobjc::send<BOOL>(k, "isEqual:", key)) return v;
  }
  return nullptr;
}
uint64_t dictionaryCount(id self, SEL) {
  const auto* entries = as<DictionaryObject>(self)->entries;
  return entries ? entries->size() : 0;
}
// Gives back the references taken at creation, then frees the list, and disposes of the object
// last because the list is reached through it.
void dictionaryDealloc(id self, SEL) {
  if (auto* entries = as<DictionaryObject>(self)->entries) {
    for (auto& [k, v] : *entries) {
      simobjc::release(k);
      simobjc::release(v);
    }
    delete entries;
  }
  object_dispose(self);
}

// Its constructor runs during static initialisation, so the classes are registered before the
// helper can look them up.
struct Classes {
  Classes() {
    simmac::reportLeaksAtExit();
    Class pool = simobjc::defineClass("NSAutoreleasePool", "NSObject", sizeof(PoolObject));
    addMethod(pool, "init", reinterpret_cast<IMP>(poolInit));
    addMethod(pool, "drain", reinterpret_cast<IMP>(poolDrain));
    // Releasing a pool closes it at once, whatever its reference count.
    addMethod(pool, "release", reinterpret_cast<IMP>(poolDrain));
    addMethod(pool, "autorelease", reinterpret_cast<IMP>(poolAutorelease));

    Class str = simobjc::defineClass("NSString", "NSObject", sizeof(StringObject));
    addClassMethod(str, "stringWithUTF8String:", reinterpret_cast<IMP>(stringWithUTF8String));
    addMethod(str, "UTF8String", reinterpret_cast<IMP>(stringUTF8));
    addMethod(str, "length", reinterpret_cast<IMP>(stringLength));
    addMethod(str, "isEqual:", reinterpret_cast<IMP>(stringEqual));
    addMethod(str, "isEqualToString:", reinterpret_cast<IMP>(stringEqual));
    addMethod(str, "dealloc", reinterpret_cast<IMP>(stringDealloc));

    Class num = simobjc::defineClass("NSNumber", "NSObject", sizeof(NumberObject));
    addClassMethod(num, "numberWithBool:", reinterpret_cast<IMP>(numberWithBool));
    addClassMethod(num, "numberWithInt:", reinterpret_cast<IMP>(numberWithInt));
    addMethod(num, "boolValue", reinterpret_cast<IMP>(numberBool));
    addMethod(num, "intValue", reinterpret_cast<IMP>(numberInt));
    addMethod(num, "isEqual:", reinterpret_cast<IMP>(numberEqual));

    Class dict = simobjc::defineClass("NSDictionary", "NSObject", sizeof(DictionaryObject));
    addClassMethod(
        dict, "dictionaryWithObject:forKey:", reinterpret_cast<IMP>(dictionaryWithObjectForKey));
    addMethod(dict, "objectForKey:", reinterpret_cast<IMP>(dictionaryObjectForKey));
    addMethod(dict, "count", reinterpret_cast<IMP>(dictionaryCount));
    addMethod(dict, "dealloc", reinterpret_cast<IMP>(dictionaryDealloc));
  }
} classes;

}  // namespace

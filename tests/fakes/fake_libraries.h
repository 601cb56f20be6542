#pragma once
// Test fixture: the fake frameworks opened in the test's own process, from a
// copy of the simulated Mac, with typed access to their functions and to the
// Objective-C runtime they bring. Once per process (fakeLibraries): two copies
// of the runtime must never meet, so every test of a binary shares one root
// and makes a fresh SimDir of its own.
//
// Used from the test's thread; messages may be sent from any thread.

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "fakes/fake_platform_root.h"

namespace lumivar::testutil {

struct FakeLibraries {
  using id = void*;
  using SEL = void*;

  FakePlatformRoot root;
  void* cg = open("CoreGraphics");
  void* cf = open("CoreFoundation");
  void* as = open("ApplicationServices");
  void* appkit = open("AppKit");

  void* open(const std::string& name) {
    const std::string path =
        root.path().string() + "/System/Library/Frameworks/" + name + ".framework/" + name;
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!h) throw std::runtime_error(::dlerror());
    return h;
  }
  template <class F>
  F fn(void* lib, const char* name) {
    void* p = ::dlsym(lib, name);
    if (!p) throw std::runtime_error(std::string("missing ") + name);
    return reinterpret_cast<F>(p);
  }
  SEL sel(const char* name) { return fn<SEL (*)(const char*)>(appkit, "sel_registerName")(name); }
  id cls(const char* name) { return fn<id (*)(const char*)>(appkit, "objc_getClass")(name); }
  template <class R, class... A>
  R send(id self, const char* selector, A... args) {
    return fn<R (*)(id, SEL, A...)>(appkit, "objc_msgSend")(self, sel(selector), args...);
  }
};

inline FakeLibraries& fakeLibraries() {
  static FakeLibraries f;
  return f;
}

}  // namespace lumivar::testutil

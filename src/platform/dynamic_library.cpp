/*
 * Owns one dlopen handle: open loads the library, symbol looks names up in it, and a move hands
 * the handle on so that one object closes it. A null handle marks an object moved from, which
 * closes nothing.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace lumivar {

Expected<DynamicLibrary, std::string> DynamicLibrary::open(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!handle) {
    const char* err = ::dlerror();
    return std::string(err ? err : "cannot load " + path);
  }
  return DynamicLibrary(handle);
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  // Without this test, assigning an object to itself would close its library and then lose the
  // handle.
  if (this != &other) {
    if (handle_) ::dlclose(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_) ::dlclose(handle_);
}

Expected<void*, std::string> DynamicLibrary::symbol(const char* name) const {
  if (!handle_) return std::string("library not open");
  ::dlerror();  // a symbol may be null by right; only the error text tells
  void* p = ::dlsym(handle_, name);
  if (const char* err = ::dlerror()) return std::string(err);
  if (!p) return std::string(name) + ": null symbol";
  return p;
}

}  // namespace lumivar

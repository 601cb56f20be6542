#pragma once
// A shared library opened by absolute path with every symbol bound at once
// and made visible to libraries opened later (RTLD_NOW | RTLD_GLOBAL), as the
// macOS frameworks are opened. Failures carry the dynamic loader's own text.
//
// Lifetime: the library stays loaded while the object lives. Process-wide
// bindings keep their libraries for the life of the process.
//
// Thread safety: open and symbol may be called from any thread (the loader's
// error text is per thread).

#include <string>

#include "base/expected.h"

namespace lumivar {

class DynamicLibrary {
 public:
  // The loader's error text on failure, unchanged.
  static Expected<DynamicLibrary, std::string> open(const std::string& path);

  DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(other.handle_) {
    other.handle_ = nullptr;
  }
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // The address of a symbol of the library or of what it depends on; the
  // loader's error text when there is none.
  Expected<void*, std::string> symbol(const char* name) const;

  // Binds fn to the symbol; the loader's error text when there is none.
  template <class F>
  Expected<void, std::string> bind(F& fn, const char* name) const {
    auto p = symbol(name);
    if (!p.ok()) return p.error();
    fn = reinterpret_cast<F>(*p);
    return {};
  }

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace lumivar

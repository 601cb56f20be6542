#pragma once
// Test fixture: sets or unsets one environment variable for the life of the
// object and restores the previous value (or its absence) on destruction.
// The environment is process-wide: use it only while no other thread of the
// test reads or writes the environment.

#include <stdlib.h>

#include <optional>
#include <string>

namespace lumivar::testutil {

class ScopedEnv {
 public:
  // value nullopt unsets the variable.
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { set(old_); }

  // Changes the value again; the destructor still restores the original.
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace lumivar::testutil

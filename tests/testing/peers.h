#pragma once
// Programs the tests use as peers or oracles (ripgrep, zsh, GNU patch).
// scripts/setup installs them all, so a missing one is a broken machine and
// fails the test with a message that says so, instead of skipping it.

#include <unistd.h>

#include <string>

namespace lumivar::testutil {

inline bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace lumivar::testutil

// Fatal failure (returns from the test) when the program at path is missing.
#define LUMIVAR_REQUIRE_PEER(path)                   \
  ASSERT_TRUE(::lumivar::testutil::executable(path)) \
      << (path) << " is missing: the tests drive it as a peer; scripts/setup installs it"

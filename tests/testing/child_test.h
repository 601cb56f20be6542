#pragma once
// Test fixture: runs one test of the current test binary in a child process,
// for behaviour that happens once per process (bindings made at the first
// call, prompts shown once, what a process leaves behind when it ends).
//
// The child test is an ordinary TEST whose body starts with
// LUMIVAR_CHILD_TEST_ONLY(): in a normal run it is skipped; runChildTest
// starts this binary again with only that test selected and
// LUMIVAR_CHILD_TEST set, and returns its exit status and output
// (startChildTest starts it without waiting, for a child that runs until the
// test ends it). The child inherits the environment (LUMIVAR_SIM_DIR
// included) but not the parent's platform root: it sets up its own from what
// the parent passes.
//
// The binary's path comes from the build (LUMIVAR_TEST_BINARY in the
// generated test_binary.h of each test target), the same on every system.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "test_binary.h"

#define LUMIVAR_CHILD_TEST_ONLY()                                                 \
  do {                                                                            \
    if (!std::getenv("LUMIVAR_CHILD_TEST")) GTEST_SKIP() << "child process only"; \
  } while (0)

namespace lumivar::testutil {

struct ChildRun {
  bool passed = false;
  std::string output;
};

inline ProcessOptions childTestOptions(const std::string& test, std::vector<std::string> env) {
  std::vector<std::string> fullEnv;
  for (char** e = environ; *e; ++e) fullEnv.emplace_back(*e);
  fullEnv.emplace_back("LUMIVAR_CHILD_TEST=1");
  for (auto& e : env) fullEnv.push_back(std::move(e));
  return ProcessOptions{.path = LUMIVAR_TEST_BINARY,
                        .args = {"--gtest_filter=" + test, "--gtest_brief=1"},
                        .env = std::move(fullEnv)};
}

// Runs "<Suite>.<Name>" in a child with the extra NAME=value entries in env.
inline ChildRun runChildTest(const std::string& test, std::vector<std::string> env = {}) {
  RunOutput out = runWithTimeout(background(), childTestOptions(test, std::move(env)),
                                 std::chrono::seconds(60));
  return ChildRun{out.ok(), std::move(out.output)};
}

// Starts the child without waiting, for one that runs until the test ends it
// (a run loop): its standard output and error go to onOutput, on the
// Process's drain thread. Destroying the Process kills and reaps it.
inline Expected<Process, StartError> startChildTest(
    const std::string& test, std::vector<std::string> env,
    std::function<void(std::string_view)> onOutput) {
  ProcessOptions options = childTestOptions(test, std::move(env));
  options.mergeOutput = true;
  options.onStdout = std::move(onOutput);
  return Process::start(std::move(options));
}

}  // namespace lumivar::testutil

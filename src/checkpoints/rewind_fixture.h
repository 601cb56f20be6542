#pragma once
// The fixture of the rewind tests: a project folder, a store and the path
// locks in a fresh temporary folder, changes made as the edit tool makes
// them, and readers of the rewind's result.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "checkpoints/rewind.h"
#include "testing/lock_util.h"
#include "testing/temp_dir.h"

namespace lumivar {

namespace fs = std::filesystem;

using testutil::readAll;
using testutil::writeAll;

inline std::vector<std::string> strings(const Result& r, const char* key) {
  std::vector<std::string> out;
  for (const json::Value& v : *r.find(key)->asArray()) out.push_back(*v.asString());
  return out;
}

// path -> reason
inline std::map<std::string, std::string> conflicts(const Result& r) {
  std::map<std::string, std::string> out;
  for (const json::Value& v : *r.find("conflicts")->asArray()) {
    out[*v.find("path")->asString()] = *v.find("reason")->asString();
  }
  return out;
}

class RewindTest : public ::testing::Test {
 protected:
  // A change as the edit tool makes it: checkpoint, write, finish.
  void change(const std::string& turn, const std::string& path, std::string_view content,
              const std::string& scope = "s") {
    const bool existed = fs::exists(path);
    const int64_t seq =
        store->Save(scope, "th", turn, path, existed, existed ? readAll(path) : std::string());
    writeAll(path, content);
    store->Finish(scope, turn, seq, content);
  }
  Result rewind(std::vector<std::string> turns, bool force = false,
                const std::string& scope = "s") {
    return Rewind(store.get(), background(), *locks, scope, turns, force);
  }
  // Rewinds while the test holds the lock of path: once the rewind waits for
  // it (and for nothing else), runs during, then lets the rewind go on.
  Result rewindWhileHeld(const std::string& path, std::vector<std::string> turns,
                         const std::function<void()>& during = {}) {
    PathLocks::Held held = locks->Lock(background(), path);
    Result r;
    std::thread t([&] { r = rewind(turns); });
    testutil::eventually([&] { return locks->users(path) == 2; });
    EXPECT_EQ(locks->entries(), 1u);
    if (during) during();
    held.release();
    t.join();
    EXPECT_EQ(locks->entries(), 0u);
    return r;
  }
  std::string file(const std::string& name) { return (dir / name).string(); }

  testutil::TempDir tmp;
  fs::path dir = tmp / "project";
  std::shared_ptr<Checkpoints> store =
      std::make_shared<Checkpoints>((tmp / "data" / "checkpoints").string());
  std::shared_ptr<PathLocks> locks = std::make_shared<PathLocks>();

  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { store->WaitForPrunes(); }
};

}  // namespace lumivar

// mac_read of a 50 MiB UTF-8 file with the default window, measured in
// process, and the cost of an uncontended FIFOLock and path lock. bench/read.sh
// compares the first with sha256sum of the same file.
//
// LUMIVAR_BENCH_READ_FILE names the file to read; when it does not exist the
// sample is written there (and kept, for bench/read.sh). Without it the sample
// is written to a temporary folder and removed at exit.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/digest.h"
#include "base/fifo_lock.h"
#include "base/path_locks.h"
#include "files/file_read.h"
#include "files/read_tools.h"

namespace lumivar {
namespace {

constexpr size_t kSampleBytes = 50u << 20;

// Source-like lines, mostly ASCII with some Chinese, just under 50 MiB.
class SampleFile {
 public:
  SampleFile() {
    if (const char* given = std::getenv("LUMIVAR_BENCH_READ_FILE")) {
      path_ = given;
      if (::access(path_.c_str(), F_OK) != 0) write(path_);
      return;
    }
    std::string dir = "/tmp/lumivar-bench-XXXXXX";
    if (!::mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
    path_ = dir + "/sample.txt";
    write(path_);
  }
  ~SampleFile() {
    if (dir_.empty()) return;
    std::remove(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  static void write(const std::string& path) {
    std::string text;
    text.reserve(kSampleBytes);
    for (size_t i = 0;; ++i) {
      std::string line = "    result_" + std::to_string(i) + " = compute(" + std::to_string(i * 7) +
                         ", \"值 " + std::to_string(i % 97) + "\");  // 注释 note\n";
      if (text.size() + line.size() > kSampleBytes) break;
      text += line;
    }
    std::ofstream(path, std::ios::binary) << text;
  }

  std::string dir_;
  std::string path_;
};

const SampleFile& sample() {
  static SampleFile file;
  return file;
}

void BM_MacRead(benchmark::State& state) {
  auto files = std::make_shared<FileTools>(std::make_shared<Settings>(), nullptr);
  ReadTools tools(files);
  const std::string& path = sample().path();
  int64_t bytes = 0;
  for (auto _ : state) {
    Result r = tools.Read(background(), "bench", path, 1, 2000);
    bytes = statPath(path).st.st_size;
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_MacRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: SHA-256 of the same bytes already in memory.
void BM_Sha256InMemory(benchmark::State& state) {
  std::ifstream in(sample().path(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto _ : state) benchmark::DoNotOptimize(sha256Hex(bytes));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Sha256InMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FIFOLockUncontended(benchmark::State& state) {
  FIFOLock lock;
  const ContextPtr ctx = background();
  for (auto _ : state) {
    if (!lock.Lock(ctx)) state.SkipWithError("lock refused");
    lock.Unlock();
  }
}
BENCHMARK(BM_FIFOLockUncontended);

void BM_PathLocksLock(benchmark::State& state) {
  PathLocks locks;
  const ContextPtr ctx = background();
  for (auto _ : state) {
    auto held = locks.Lock(ctx, "/Users/ann/Essay/chapters/Chapter 1.md");
    held.release();
  }
}
BENCHMARK(BM_PathLocksLock);

}  // namespace
}  // namespace lumivar

BENCHMARK_MAIN();

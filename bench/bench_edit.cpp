// "mac_edit" of one line in a 20 MB file, the whole run in process: path
// lock, freshness check, read, decode, replacement, checkpoint of the old
// content, atomic write, new stamp, snippet and diff. Next to it the floor of
// any such tool: reading the file and writing it back atomically.
//
//   bench_edit [benchmark flags]     (files in a temporary folder, removed after)

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/atomic_file.h"
#include "checkpoints/checkpoints.h"
#include "files/file_read.h"
#include "files/write_tools.h"

namespace {

namespace fs = std::filesystem;
using namespace lumivar;

fs::path workDir;

struct Fixture {
  Fixture() {
    std::string text;
    for (int i = 0; text.size() < 20'000'000; ++i) {
      text += "line " + std::to_string(i) + ": some ordinary source text for the benchmark\n";
    }
    path = (workDir / "big.txt").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    store = std::make_shared<Checkpoints>((workDir / "checkpoints").string());
    files = std::make_shared<FileTools>(std::make_shared<Settings>(), std::make_shared<PathLocks>(),
                                        store);
    files->remember("s", path, text);
  }
  std::string path;
  std::shared_ptr<Checkpoints> store;
  std::shared_ptr<FileTools> files;
};

// turn "t1" is checkpointed; "" is not.
void BM_Edit20MB(benchmark::State& state, const char* turn) {
  Fixture f;
  const std::string a = "line 200000: some", b = "line 200000: MORE";
  bool forth = true;
  const ChangeSite site = ChangeSite::decide(f.path);
  for (auto _ : state) {
    Result r = WriteTools::Edit(*f.files, background(), "s", "th", turn, site, forth ? a : b,
                                forth ? b : a, false);
    benchmark::DoNotOptimize(r);
    forth = !forth;
    state.PauseTiming();
    f.store->WaitForPrunes();
    fs::remove_all(workDir / "checkpoints");  // one 20 MB blob per edit otherwise
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 20'000'000);
}
BENCHMARK_CAPTURE(BM_Edit20MB, checkpointed, "t1")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Edit20MB, no_checkpoint, "")->Unit(benchmark::kMillisecond);

void BM_ReadAndWriteBackFloor(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    const std::string bytes = readFileOrThrow(f.path);
    benchmark::DoNotOptimize(writeFileAtomic(f.path, bytes, 0644));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 20'000'000);
}
BENCHMARK(BM_ReadAndWriteBackFloor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::string tmp = (fs::temp_directory_path() / "lumivar-bench-edit-XXXXXX").string();
  if (!::mkdtemp(tmp.data())) return 1;
  workDir = tmp;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(tmp);
  return 0;
}

// UnifiedDiff on three pairs of texts, each read from files as GNU diff reads
// them, so that bench/diff.sh can put the two side by side:
//   large    a 50 MB text with one line changed in the middle
//   replaced two 3,000-line texts that differ in every line
//   source   a 20,000-line source file with 1% of its lines edited
//
//   bench_diff --make-corpus DIR     writes DIR/<case>.old and DIR/<case>.new
//   LUMIVAR_BENCH_DIFF_DIR=DIR bench_diff [benchmark flags]
//   bench_diff --once OLD NEW        one diff of two files, for peak memory
//                                    (/usr/bin/time -v); prints its size
// Without the variable the corpus is made in a temporary folder first.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>

#include "search/diff.h"

namespace {

namespace fs = std::filesystem;

std::string sourceLine(std::mt19937& rng, int i) {
  static const char* const kCommon[] = {
      "}", "", "\treturn 0;", "\t}", "{", "\t\tbreak;", "#include <linux/kernel.h>", "\tint ret;"};
  if (rng() % 3 == 0) return kCommon[rng() % 8];
  return "\tvalue_" + std::to_string(i) + " = compute(state, " + std::to_string(rng() % 997) +
         ");  /* step " + std::to_string(i) + " */";
}

std::string join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

void write(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

void makeCorpus(const fs::path& dir) {
  std::mt19937 rng(42);
  {
    std::vector<std::string> lines;
    size_t bytes = 0;
    for (int i = 0; bytes < 50'000'000; ++i) {
      lines.push_back("line " + std::to_string(i) + " of a large log-like text, with some words");
      bytes += lines.back().size() + 1;
    }
    write(dir / "large.old", join(lines));
    lines[lines.size() / 2] = "this line was changed";
    write(dir / "large.new", join(lines));
  }
  {
    std::vector<std::string> a, b;
    for (int i = 0; i < 3000; ++i) {
      a.push_back("old line " + std::to_string(i) + " with some text to fill it up");
      b.push_back("new line " + std::to_string(i) + " with some text to fill it up");
    }
    write(dir / "replaced.old", join(a));
    write(dir / "replaced.new", join(b));
  }
  {
    std::vector<std::string> lines;
    for (int i = 0; i < 20000; ++i) lines.push_back(sourceLine(rng, i));
    write(dir / "source.old", join(lines));
    for (int e = 0; e < 200; ++e) lines[rng() % lines.size()] += " /* edited */";
    write(dir / "source.new", join(lines));
  }
}

// The file's bytes in one read into a buffer that is not cleared first, as
// GNU diff reads its inputs.
struct FileBuffer {
  explicit FileBuffer(const fs::path& p) : size(fs::file_size(p)), data(new char[size]) {
    std::ifstream(p, std::ios::binary).read(data.get(), static_cast<std::streamsize>(size));
  }
  std::string_view view() const { return {data.get(), size}; }
  size_t size;
  std::unique_ptr<char[]> data;
};

fs::path corpusDir;

void BM_UnifiedDiff(benchmark::State& state, const char* name) {
  const fs::path a = corpusDir / (std::string(name) + ".old");
  const fs::path b = corpusDir / (std::string(name) + ".new");
  for (auto _ : state) {
    const FileBuffer oldText(a), newText(b);
    lumivar::DiffText d = lumivar::UnifiedDiff(a.string(), oldText.view(), newText.view());
    benchmark::DoNotOptimize(d);
  }
}

// The kernel alone, on texts already in memory.
void BM_UnifiedDiffInMemory(benchmark::State& state, const char* name) {
  const FileBuffer oldText(corpusDir / (std::string(name) + ".old"));
  const FileBuffer newText(corpusDir / (std::string(name) + ".new"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(lumivar::UnifiedDiff(name, oldText.view(), newText.view()));
  }
}

BENCHMARK_CAPTURE(BM_UnifiedDiffInMemory, large, "large")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UnifiedDiffInMemory, replaced, "replaced")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UnifiedDiffInMemory, source, "source")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UnifiedDiff, large, "large")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UnifiedDiff, replaced, "replaced")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UnifiedDiff, source, "source")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--make-corpus") == 0) {
    makeCorpus(argv[2]);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--once") == 0) {
    const FileBuffer oldText(argv[2]), newText(argv[3]);
    const lumivar::DiffText d = lumivar::UnifiedDiff(argv[2], oldText.view(), newText.view());
    std::cout << d.text.size() << " bytes" << (d.truncated ? ", truncated" : "") << "\n";
    return 0;
  }
  std::string tmp;
  if (const char* dir = ::getenv("LUMIVAR_BENCH_DIFF_DIR")) {
    corpusDir = dir;
  } else {
    tmp = (fs::temp_directory_path() / "lumivar-bench-diff-XXXXXX").string();
    if (!::mkdtemp(tmp.data())) return 1;
    corpusDir = tmp;
    makeCorpus(corpusDir);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!tmp.empty()) fs::remove_all(tmp);
  return 0;
}

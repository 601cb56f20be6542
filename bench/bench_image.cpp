// The image pipeline's kernels on a 3024 x 1964 photo-like JPEG (a Retina
// capture) scaled to 1232 x 800 and encoded at quality 72, as a screenshot is.
// LUMIVAR_BENCH_JPEG names the JPEG to use (bench/image.sh passes the one it
// also gives vipsthumbnail); without it a synthetic one is made in memory.
//
//   bench_image --read FILE [N]   N reads of FILE as mac_read makes them, at
//                                 once (default 1), for peak memory
//                                 (/usr/bin/time -v); prints each outcome

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "computer/image.h"
#include "computer/read_image.h"

namespace lumivar {
namespace {

// Smooth gradients with a little noise: compresses like a photo, not like noise.
std::string syntheticJPEG() {
  Image img = Image::make(3024, 1964, PixelFormat::rgba);
  uint32_t x = 12345;
  for (int y = 0; y < img.height; ++y) {
    for (int i = 0; i < img.width; ++i) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      uint8_t* p = img.pixels.data() + (static_cast<size_t>(y) * img.width + i) * 4;
      const double fx = i / 3024.0, fy = y / 1964.0;
      p[0] = static_cast<uint8_t>(127 + 100 * std::sin(fx * 9 + fy * 3) + (x & 15));
      p[1] = static_cast<uint8_t>(127 + 100 * std::cos(fy * 7 - fx * 2) + ((x >> 8) & 15));
      p[2] = static_cast<uint8_t>(127 + 100 * std::sin((fx + fy) * 5) + ((x >> 16) & 15));
      p[3] = 255;
    }
  }
  return encodeJPEG(img, 90);
}

const std::string& sourceJPEG() {
  static const std::string bytes = [] {
    if (const char* path = std::getenv("LUMIVAR_BENCH_JPEG")) {
      std::ifstream f(path, std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      if (!f) throw std::runtime_error(std::string("cannot read ") + path);
      return ss.str();
    }
    return syntheticJPEG();
  }();
  return bytes;
}

Image decodedSource() { return std::get<Image>(decodeImage(sourceJPEG())); }

void BM_DecodeJPEG(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(decodeImage(sourceJPEG()));
}
BENCHMARK(BM_DecodeJPEG)->Unit(benchmark::kMillisecond);

void BM_Resize(benchmark::State& state) {
  const Image src = decodedSource();
  for (auto _ : state) benchmark::DoNotOptimize(resize(src, 1232, 800));
}
BENCHMARK(BM_Resize)->Unit(benchmark::kMillisecond);

void BM_EncodeBase64(benchmark::State& state) {
  const Image small = resize(decodedSource(), 1232, 800);
  for (auto _ : state) {
    Result result = Result::object();
    benchmark::DoNotOptimize(jpegBase64(small, 72, 50, 900000, result));
  }
}
BENCHMARK(BM_EncodeBase64)->Unit(benchmark::kMillisecond);

// What a screenshot costs after the capture: decode, scale, encode, base64.
void BM_Pipeline(benchmark::State& state) {
  for (auto _ : state) {
    const Image src = std::get<Image>(decodeImage(sourceJPEG()));
    Result result = Result::object();
    benchmark::DoNotOptimize(jpegBase64(resize(src, 1232, 800), 72, 50, 900000, result));
  }
}
BENCHMARK(BM_Pipeline)->Unit(benchmark::kMillisecond);

int readOnce(const char* path, int n) {
  std::mutex mu;
  std::vector<std::thread> readers;
  for (int i = 0; i < n; ++i) {
    readers.emplace_back([&] {
      std::string outcome;
      try {
        const Result r = readImageFile(background(), path);
        outcome = "ok " + r.find("image_width")->asNumber()->text + "x" +
                  r.find("image_height")->asNumber()->text;
      } catch (const ToolError& e) {
        outcome = e.Code + ": " + e.Message;
      }
      std::lock_guard<std::mutex> g(mu);
      std::cout << outcome << "\n";
    });
  }
  for (std::thread& t : readers) t.join();
  return 0;
}

}  // namespace
}  // namespace lumivar

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--read") == 0) {
    return lumivar::readOnce(argv[2], argc == 4 ? std::atoi(argv[3]) : 1);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

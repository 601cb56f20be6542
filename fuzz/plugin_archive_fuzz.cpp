// Repository archives come from the network. Extracting arbitrary bytes must
// not crash, must write only inside the destination, and must either refuse
// with a ToolError or stay within its limits.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/tool.h"
#include "plugins/extract.h"

using namespace lumivar;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Removed when the fuzzer exits.
  static const struct Scratch {
    fs::path path;
    Scratch() {
      char tmpl[] = "/tmp/lumivar-archive-fuzz-XXXXXX";
      path = ::mkdtemp(tmpl);
    }
    ~Scratch() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } scratch;
  const fs::path& base = scratch.path;
  const fs::path dest = base / "dest";
  fs::remove_all(base);
  fs::create_directories(dest);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  int64_t files = -1;
  try {
    // Small limits, so that the fuzzer reaches them.
    files =
        extractFolder(bytes, size % 2 ? "p" : "", dest.string(), {.files = 50, .bytes = 1 << 20});
  } catch (const ToolError&) {
  }
  if (files > 50) std::abort();
  // Nothing beside the destination.
  for (const auto& e : fs::directory_iterator(base))
    if (e.path() != dest) std::abort();
  int64_t total = 0, count = 0;
  for (const auto& e : fs::recursive_directory_iterator(dest)) {
    if (e.is_symlink() || !(e.is_regular_file() || e.is_directory())) std::abort();
    if (e.is_regular_file()) {
      total += static_cast<int64_t>(e.file_size());
      ++count;
    }
  }
  if (total > (1 << 20) + 1 || count > 51) std::abort();
  return 0;
}

// Whatever parses must write back to JSON that parses to the same value, in
// both the compact and the indented form, and writing must be stable.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

using namespace lumivar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<json::Value> v = json::tryParse(text);
  if (!v) return 0;
  const std::string out = json::marshal(*v);
  std::optional<json::Value> again = json::tryParse(out);
  if (!again || !(*again == *v)) std::abort();
  if (json::marshal(*again) != out) std::abort();
  std::optional<json::Value> indented = json::tryParse(json::marshalIndent(*v, "  "));
  if (!indented || !(*indented == *v)) std::abort();
  return 0;
}

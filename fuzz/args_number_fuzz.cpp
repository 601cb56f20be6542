// Numbers reach the tools as the exact decimal text of the wire. Whatever
// the value, the Args accessors either give a number that keeps to their
// range and agrees with the value's double, or raise invalid_arguments.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "engine/tool.h"

using namespace lumivar;

namespace {

void mustBeInvalidArguments(const ToolError& e) {
  if (e.Code != "invalid_arguments" || e.Message.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<json::Value> v = json::tryParse(text);
  if (!v) return 0;
  const Args args(json::Value(json::Object{{"k", *v}, {"l", json::Array{*v, *v}}}));
  const std::optional<double> d = number(*v);
  if (d && !std::isfinite(*d)) std::abort();
  const bool absent = v->isNull();

  try {
    const int64_t i = args.Int("k", 7, -1000, 1000);
    if (absent ? i != 7 : (!d || i < -1000 || i > 1000 || i != std::llround(*d))) std::abort();
  } catch (const ToolError& e) {
    mustBeInvalidArguments(e);
    if (absent || (d && std::llround(*d) >= -1000 && std::llround(*d) <= 1000)) std::abort();
  }
  try {
    const int64_t i = args.Int("k", 0, INT64_MIN, INT64_MAX);
    // Within 2^53 every rounded double is exact.
    if (!absent && (!d || (std::fabs(*d) < 9007199254740992.0 && i != std::llround(*d)))) {
      std::abort();
    }
  } catch (const ToolError& e) {
    mustBeInvalidArguments(e);
    if (absent || (d && std::fabs(*d) < 9007199254740992.0)) std::abort();
  }
  try {
    const double s = args.Seconds("k", 1, 600);
    if (absent ? s != 1 : (!d || s != *d || !(s >= 0 && s <= 600))) std::abort();
  } catch (const ToolError& e) {
    mustBeInvalidArguments(e);
    if (absent || (d && *d >= 0 && *d <= 600)) std::abort();
  }
  try {
    const std::optional<std::vector<int64_t>> pair = args.Ints("l", 2);
    if (!pair || pair->size() != 2 || (*pair)[0] != (*pair)[1] || !d) std::abort();
  } catch (const ToolError& e) {
    mustBeInvalidArguments(e);
    if (d) std::abort();
  }
  int64_t exact = 0;
  if (args.ReadInt64("k", exact) && !absent && (!d || static_cast<double>(exact) != *d)) {
    std::abort();
  }
  return 0;
}

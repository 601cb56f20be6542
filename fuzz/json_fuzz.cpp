// Whatever parses must write back to JSON that parses to the same value, in
// both the compact and the indented form, and writing must be stable; salvage
// and shaped decoding must agree with the full decoding; parse() and salvage()
// must read every input as the heap-built reference decoder does, under any
// options.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "base/json_reference_test_util.h"

using namespace lumivar;

namespace {

void sameDecoding(std::string_view text, const json::ParseOptions& options) {
  const auto got = json::parse(text, options);
  const auto reference = json::reference::parse(text, options);
  const json::Value* value = std::get_if<json::Value>(&got);
  const json::Value* want = std::get_if<json::Value>(&reference);
  if ((value != nullptr) != (want != nullptr)) std::abort();
  if (want && json::marshal(*value) != json::marshal(*want)) std::abort();
  if (!want &&
      std::get<json::ParseError>(got).message != std::get<json::ParseError>(reference).message) {
    std::abort();
  }
  if (json::marshal(json::salvage(text, options)) !=
      json::marshal(json::reference::salvage(text, options))) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const json::Shape picked =
      json::onlyMembers({{"a", json::onlyMembers({{"b"}})}, {"k"}, {"\xEF\xBF\xBD"}});
  sameDecoding(text, {});
  sameDecoding(text, {.keep = &picked, .refuseLoneSurrogates = true});
  sameDecoding(text, {.maxValues = 8});
  std::optional<json::Value> v = json::tryParse(text);
  // Salvage never fails, and reads valid input exactly as parse does.
  const json::Value salvaged = json::salvage(text);
  if (!v) return 0;
  if (!(salvaged == *v)) std::abort();
  // A shape keeps the named members of a top-level object as they are.
  static const json::Shape keepA = json::onlyMembers({{"a"}});
  const auto shaped = json::parse(text, {.keep = &keepA});
  const json::Value* kept = std::get_if<json::Value>(&shaped);
  if (!kept) std::abort();
  if (v->isObject()) {
    json::Value want = json::Value::object();
    if (const json::Value* a = v->find("a")) want.set("a", *a);
    if (!(*kept == want)) std::abort();
  }
  const std::string out = json::marshal(*v);
  std::optional<json::Value> again = json::tryParse(out);
  if (!again || !(*again == *v)) std::abort();
  if (json::marshal(*again) != out) std::abort();
  std::optional<json::Value> indented = json::tryParse(json::marshalIndent(*v, "  "));
  if (!indented || !(*indented == *v)) std::abort();
  return 0;
}

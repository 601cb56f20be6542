#pragma once
// The two decoders behind json::parse, apart, for the tests that hold one
// against the other.

#include <optional>
#include <string_view>
#include <variant>

#include "base/json.h"

namespace lumivar::json::detail {

// The fast decoder alone: nullopt for any input it refuses.
std::optional<Value> decodeFast(std::string_view text, const ParseOptions& options = {});
// The decoder on RapidJSON's reader, which names the faults.
std::variant<Value, ParseError> decodeWithRapidJson(std::string_view text,
                                                    const ParseOptions& options = {});

}  // namespace lumivar::json::detail

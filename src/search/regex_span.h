#pragma once
// The longest text, in bytes, that a match of an RE2 expression can span,
// read from the expression's text. It lets grep search a long text in
// overlapping windows without losing a match. Pure function; thread-safe.

#include <cstddef>
#include <optional>
#include <string_view>

namespace lumivar {

// An upper bound of the bytes any match of the expression spans; nullopt
// when matches can be arbitrarily long ("*", "+", "{n,}"), when the bound
// is huge, or when the text is not an expression RE2 accepts. Every
// character counts as four bytes, whatever case folding turns it into.
std::optional<size_t> maxMatchBytes(std::string_view expression);

}  // namespace lumivar

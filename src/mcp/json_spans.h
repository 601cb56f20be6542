#pragma once
// Finds the members and elements of JSON text without building any value, so
// that the parts of a server's message the helper only passes on stay the
// text they arrived as, and reading a large answer costs no more than its
// size. This is not a parser: validity is json::parse's business. On text
// that json::parse has accepted the spans are exact; on other text the scan
// is best effort and stops at the first thing that does not fit (it is used
// there only to find the id of an answer that cannot be read).
//
// Pure functions over the given text; thread-safe, nothing blocks. Nesting
// is counted, never kept on a stack, so any depth costs the same memory.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lumivar::jsonspans {

inline constexpr size_t npos = std::string_view::npos;

bool isSpace(char c);
std::string_view trimSpace(std::string_view t);

// Where the value that starts at t[i] (after white space) ends: just past
// its last byte; npos when the text ends first or nothing starts there.
size_t valueEnd(std::string_view t, size_t i);

// Each member of the object t (white space around it allowed), in order:
// the member name as written between its quotes, and the value's text.
// False when t is no object or the scan stopped at something out of place.
using OnMember = std::function<void(std::string_view rawKey, std::string_view value)>;
bool forEachMember(std::string_view object, const OnMember& each);

// Each element of the array t, in order; false as for forEachMember.
using OnElement = std::function<void(std::string_view value)>;
bool forEachElement(std::string_view array, const OnElement& each);

// A member name as text: escapes decoded (rare in names, so only then is
// anything decoded).
std::string keyText(std::string_view rawKey);

// The text of a JSON string value, escapes decoded; nullopt when value is
// no string.
std::optional<std::string> stringText(std::string_view value);

// The deepest nesting of arrays and objects in t.
size_t maxDepth(std::string_view t);

}  // namespace lumivar::jsonspans

#pragma once
// Key names: how the assistant's key text ("cmd+shift+t", "Return", "é")
// becomes key strokes, through three fixed tables.
//
// The tables are built on first use and only read afterwards, so every
// function here is pure and safe to call from any thread. Nothing waits.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace lumivar {

// The CoreGraphics event flag masks of the modifier keys.
inline constexpr uint64_t kFlagControl = 0x40000;
inline constexpr uint64_t kFlagShift = 0x20000;
inline constexpr uint64_t kFlagOption = 0x80000;
inline constexpr uint64_t kFlagCommand = 0x100000;
inline constexpr uint64_t kFlagFunction = 0x800000;

// One key to press, or (Char not empty) one piece of text to type instead.
struct KeyStroke {
  uint16_t Code = 0;  // macOS virtual key code
  uint64_t Flag = 0;  // a modifier's flag mask; 0 for every other key
  std::string Char{};
  bool operator==(const KeyStroke&) const = default;
};
// Strokes pressed together.
using KeyCombo = std::vector<KeyStroke>;

// Key names (lower case, without "_") to their strokes.
const std::map<std::string, KeyStroke, std::less<>>& namedKeys();
// Characters to the virtual key code of the US key that types them.
const std::map<char32_t, uint16_t>& charKeyCodes();
// Characters typed with shift on a US keyboard to the character on that key.
const std::map<char32_t, char32_t>& shiftedChars();

// The key text as combinations, one per word. Raises ToolError
// (invalid_arguments) for an unknown key name or a text without keys.
std::vector<KeyCombo> Keys(std::string_view text);

// All combinations of a parse as one list of strokes.
KeyCombo joinCombos(const std::vector<KeyCombo>& combos);

}  // namespace lumivar

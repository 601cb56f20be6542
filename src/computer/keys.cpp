/*
 * Turns text such as "ctrl+shift+a" into key strokes. Keys takes the words of the text one by one
 * and splits each at "+"; addPart then resolves a part by the table of names, by a few spelled-out
 * characters, or as a single character that is a plain key, a shifted key or text. The three
 * tables are built on first use, and the one of names draws on the character codes. A part that
 * names nothing raises ToolError, so a caller gets all combos or none.
 */
#include "computer/keys.h"

#include <utf8proc.h>

#include "base/errors.h"
#include "base/text.h"
#include "base/utf8.h"
#include "computer/utf.h"

namespace lumivar {
namespace {

// Names are stored as keyName returns them, lower case and without "_": Control_L is found as
// "controll", KP_Enter as "kpenter". A name added in another form would never match.
std::map<std::string, KeyStroke, std::less<>> buildNamedKeys() {
  std::map<std::string, KeyStroke, std::less<>> m;
  auto add = [&m](std::initializer_list<const char*> names, uint16_t code, uint64_t flag) {
    for (const char* n : names) m[n] = KeyStroke{code, flag, {}};
  };
  add({"ctrl", "control", "controll", "ctrll"}, 59, kFlagControl);
  add({"controlr", "ctrlr"}, 62, kFlagControl);
  add({"shift", "shiftl"}, 56, kFlagShift);
  add({"shiftr"}, 60, kFlagShift);
  add({"alt", "altl", "option", "opt", "optionl"}, 58, kFlagOption);
  add({"altr", "optionr"}, 61, kFlagOption);
  // Both sides of Command share key code 55, while Control, Shift and Option have a code of their
  // own for the right key.
  add({"super", "superl", "superr", "win", "windows", "cmd", "command", "meta", "metal", "metar",
       "cmdl", "cmdr"},
      55, kFlagCommand);
  add({"fn", "function"}, 63, kFlagFunction);
  add({"return", "enter"}, 36, 0);
  add({"kpenter"}, 76, 0);
  add({"tab"}, 48, 0);
  add({"space"}, 49, 0);
  add({"escape", "esc"}, 53, 0);
  add({"backspace"}, 51, 0);
  add({"delete", "del", "forwarddelete"}, 117, 0);
  add({"insert", "ins", "help"}, 114, 0);
  add({"home"}, 115, 0);
  add({"end"}, 119, 0);
  add({"pageup", "prior"}, 116, 0);
  add({"pagedown", "next"}, 121, 0);
  add({"up"}, 126, 0);
  add({"down"}, 125, 0);
  add({"left"}, 123, 0);
  add({"right"}, 124, 0);
  add({"capslock"}, 57, 0);
  static constexpr uint16_t fkeys[20] = {122, 120, 99,  118, 96,  97,  98, 100, 101, 109,
                                         103, 111, 105, 107, 113, 106, 64, 79,  80,  90};
  // The codes follow no order, so the position in fkeys is what counts: index 0 is F1 with 122,
  // index 4 is F5 with 96.
  for (int i = 0; i < 20; ++i) m["f" + std::to_string(i + 1)] = KeyStroke{fkeys[i], 0, {}};
  const auto& chars = charKeyCodes();
  const std::pair<const char*, char32_t> punctuation[] = {
      {"minus", U'-'}, {"equal", U'='},      {"comma", U','},       {"period", U'.'},
      {"slash", U'/'}, {"backslash", U'\\'}, {"semicolon", U';'},   {"apostrophe", U'\''},
      {"grave", U'`'}, {"quoteleft", U'`'},  {"bracketleft", U'['}, {"bracketright", U']'},
  };
  // at throws when a character has no key code, so each one listed above must also be in
  // buildCharKeyCodes.
  for (const auto& [name, c] : punctuation) m[name] = KeyStroke{chars.at(c), 0, {}};
  return m;
}

std::map<char32_t, uint16_t> buildCharKeyCodes() {
  // The ANSI key codes of a US keyboard, by the character each key types.
  return {
      {U'a', 0},  {U's', 1},  {U'd', 2},   {U'f', 3},  {U'h', 4},  {U'g', 5},   {U'z', 6},
      {U'x', 7},  {U'c', 8},  {U'v', 9},   {U'b', 11}, {U'q', 12}, {U'w', 13},  {U'e', 14},
      {U'r', 15}, {U'y', 16}, {U't', 17},  {U'1', 18}, {U'2', 19}, {U'3', 20},  {U'4', 21},
      {U'6', 22}, {U'5', 23}, {U'=', 24},  {U'9', 25}, {U'7', 26}, {U'-', 27},  {U'8', 28},
      {U'0', 29}, {U']', 30}, {U'o', 31},  {U'u', 32}, {U'[', 33}, {U'i', 34},  {U'p', 35},
      {U'l', 37}, {U'j', 38}, {U'\'', 39}, {U'k', 40}, {U';', 41}, {U'\\', 42}, {U',', 43},
      {U'/', 44}, {U'n', 45}, {U'm', 46},  {U'.', 47}, {U'`', 50}, {U' ', 49},
  };
}

std::map<char32_t, char32_t> buildShiftedChars() {
  // Each value must be a character in buildCharKeyCodes, because addPart looks it up with at: "!"
  // leads to "1" and so to code 18.
  return {
      {U'!', U'1'}, {U'@', U'2'}, {U'#', U'3'},  {U'$', U'4'}, {U'%', U'5'},  {U'^', U'6'},
      {U'&', U'7'}, {U'*', U'8'}, {U'(', U'9'},  {U')', U'0'}, {U'_', U'-'},  {U'+', U'='},
      {U'{', U'['}, {U'}', U']'}, {U'|', U'\\'}, {U':', U';'}, {U'"', U'\''}, {U'<', U','},
      {U'>', U'.'}, {U'?', U'/'}, {U'~', U'`'},
  };
}

// The name as looked up in namedKeys: without "_", lower case.
std::string keyName(std::string_view part) {
  std::string out;
  for (char32_t cp : codePoints(part)) {
    if (cp == U'_') continue;
    appendUtf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  }
  return out;
}

// The strokes of one "+"-separated part, appended to combo.
void addPart(std::string_view part, KeyCombo& combo) {
  const std::string name = keyName(part);
  const auto& named = namedKeys();
  if (auto it = named.find(name); it != named.end()) {
    combo.push_back(it->second);
    return;
  }
  std::vector<char32_t> cps;
  // These characters take two strokes, Shift and a key, while a table entry holds one. "plus" is
  // also the way to write that key inside a combo, where "+" separates: ctrl+plus gives Control,
  // Shift and the "=" key.
  if (name == "plus") {
    cps = {U'+'};
  } else if (name == "colon") {
    cps = {U':'};
  } else if (name == "question") {
    cps = {U'?'};
  } else if (name == "underscore") {
    cps = {U'_'};
  } else {
    // Taken from part and not from name, since keyName drops "_": a lone underscore has an empty
    // name but still arrives here as one character.
    cps = codePoints(part);
  }
  // Whatever is not a known name must be exactly one character; "foo" has three and is refused.
  if (cps.size() != 1) throw ToolError("invalid_arguments", "不认识的按键名：" + std::string(part));
  char32_t c = cps[0];
  // No shift for capitals: A presses the same key as a.
  if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
  const auto& chars = charKeyCodes();
  if (auto it = chars.find(c); it != chars.end()) {
    combo.push_back(KeyStroke{it->second, 0, {}});
    return;
  }
  const auto& shifted = shiftedChars();
  if (auto it = shifted.find(c); it != shifted.end()) {
    // Shift comes before its key because holdKeys presses strokes in list order, and the key has
    // to carry the Shift flag.
    combo.push_back(named.at("shift"));
    combo.push_back(KeyStroke{chars.at(it->second), 0, {}});
    return;
  }
  std::string text;
  appendUtf8(text, c);
  // A character with no key in the tables is typed as text. Char is what marks such a stroke, as
  // code 0 is also the key of "a".
  combo.push_back(KeyStroke{0, 0, std::move(text)});
}

}  // namespace

// The static is initialised once, even with several threads calling, and the reference stays valid
// while the process runs.
const std::map<std::string, KeyStroke, std::less<>>& namedKeys() {
  static const auto table = buildNamedKeys();
  return table;
}

const std::map<char32_t, uint16_t>& charKeyCodes() {
  static const auto table = buildCharKeyCodes();
  return table;
}

const std::map<char32_t, char32_t>& shiftedChars() {
  static const auto table = buildShiftedChars();
  return table;
}

std::vector<KeyCombo> Keys(std::string_view text) {
  std::vector<KeyCombo> result;
  for (std::string_view word : unicodeWords(text)) {
    KeyCombo combo;
    if (word == "+") {
      // A word that is only "+" means the plus key; the split below would find two empty parts in
      // it and no key.
      addPart(word, combo);
    } else {
      size_t at = 0;
      while (at <= word.size()) {
        size_t end = word.find('+', at);
        if (end == std::string_view::npos) end = word.size();
        // Empty parts (ctrl++, a leading or trailing "+") name no key.
        if (end > at) addPart(word.substr(at, end - at), combo);
        // Steps past the "+". After the last part at becomes size + 1, which ends the loop:
        // "ctrl+c" gives the parts at 0 and 5, then at is 7.
        at = end + 1;
      }
    }
    // A word such as "++" holds only empty parts and is dropped without an error.
    if (!combo.empty()) result.push_back(std::move(combo));
  }
  // Reached for text with no words or with nothing but separators, so a returned list has at least
  // one combo.
  if (result.empty()) throw ToolError("invalid_arguments", "没有可以按的键。");
  return result;
}

// Keeps order and duplicates, so the combos of "ctrl shift" join into the same strokes as
// "ctrl+shift".
KeyCombo joinCombos(const std::vector<KeyCombo>& combos) {
  KeyCombo all;
  for (const KeyCombo& c : combos) all.insert(all.end(), c.begin(), c.end());
  return all;
}

}  // namespace lumivar

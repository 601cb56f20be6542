// Keys on any text: it never crashes, refuses only with its two messages, and
// every stroke it returns is a named key, a key of a character, or exactly one
// code point of text, in non-empty combinations of at most one per word.
//
// Input: any bytes, taken as the key text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "computer/keys.h"
#include "computer/utf.h"

using namespace lumivar;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool knownKey(const KeyStroke& s) {
  for (const auto& [name, stroke] : namedKeys()) {
    if (stroke == s) return true;
  }
  for (const auto& [c, code] : charKeyCodes()) {
    if (s.Code == code && s.Flag == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const std::vector<KeyCombo> combos = Keys(text);
    check(!combos.empty());
    check(combos.size() <= unicodeWords(text).size());
    for (const KeyCombo& combo : combos) {
      check(!combo.empty());
      for (const KeyStroke& s : combo) {
        if (s.Char.empty()) {
          check(knownKey(s));
        } else {
          check(s.Code == 0 && s.Flag == 0 && countCodePoints(s.Char) == 1);
        }
      }
    }
  } catch (const ToolError& e) {
    check(e.Code == "invalid_arguments");
    check(e.Message == "没有可以按的键。" ||
          std::string_view(e.Message).starts_with("不认识的按键名："));
  }
  return 0;
}

/*
 * Pins down what Keys makes of key text and which texts it refuses. Tables of inputs are compared
 * with complete lists of combinations, so the split into words, the order of strokes, and each
 * stroke's code, flag and text are all checked. A last test guards the agreement between the two
 * character tables that the parser relies on.
 */
#include "computer/keys.h"

#include <gtest/gtest.h>

#include "testing/tool_error.h"

namespace lumivar {
namespace {

// Builds a stroke with no text; text below builds the opposite kind, with code and flag left at 0.
KeyStroke key(uint16_t code, uint64_t flag = 0) { return KeyStroke{code, flag, {}}; }
KeyStroke text(std::string c) { return KeyStroke{0, 0, std::move(c)}; }
const KeyStroke kCmd = key(55, kFlagCommand);
const KeyStroke kShift = key(56, kFlagShift);
const KeyStroke kCtrl = key(59, kFlagControl);

TEST(KeysTest, ParsesNamesCharactersAndText) {
  struct Case {
    std::string text;
    std::vector<KeyCombo> want;
  };
  const Case cases[] = {
      {"cmd+shift+T", {{kCmd, kShift, key(17)}}},
      {"ctrl+c ctrl+v", {{kCtrl, key(8)}, {kCtrl, key(9)}}},
      // Capitals press the same key as small letters, without shift.
      {"A", {{key(0)}}},
      {"a", {{key(0)}}},
      {"shift+a", {{kShift, key(0)}}},
      {"?", {{kShift, key(44)}}},
      {"ctrl+plus", {{kCtrl, kShift, key(24)}}},
      {"+", {{kShift, key(24)}}},
      // Empty parts name nothing: ctrl++ is control alone.
      {"ctrl++", {{kCtrl}}},
      {"+a+", {{key(0)}}},
      {"_", {{kShift, key(27)}}},
      {"under_score", {{kShift, key(27)}}},
      {"colon", {{kShift, key(41)}}},
      {"Ctrl+Shift+Page_Up", {{kCtrl, kShift, key(116)}}},
      {"page_down", {{key(121)}}},
      {"Return", {{key(36)}}},
      {"backspace delete", {{key(51)}, {key(117)}}},
      {"cmdr ctrlr shiftr altr",
       {{kCmd}, {key(62, kFlagControl)}, {key(60, kFlagShift)}, {key(61, kFlagOption)}}},
      {"fn+f1 f12 F20", {{key(63, kFlagFunction), key(122)}, {key(111)}, {key(90)}}},
      {"bracketleft grave quoteleft", {{key(33)}, {key(50)}, {key(50)}}},
      {"cmd+é", {{kCmd, text("é")}}},
      {"É", {{text("É")}}},
      {"😀", {{text("😀")}}},
      // Runs of any white space split words; space itself is a key by name.
      {"  ctrl+a\t\n\u3000space ", {{kCtrl, key(0)}, {key(49)}}},
      {"1 0 =", {{key(18)}, {key(29)}, {key(24)}}},
  };
  for (const Case& c : cases) {
    // Strokes are compared field by field, so a right-hand shift with the correct flag but the
    // left key's code would fail.
    EXPECT_EQ(Keys(c.text), c.want) << c.text;
  }
}

TEST(KeysTest, RefusesUnknownNamesAndTextWithoutKeys) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"abc", "不认识的按键名：abc"},          {"ctrl+Foo_Bar", "不认识的按键名：Foo_Bar"},
      {"ctrl+c cmd+xy", "不认识的按键名：xy"}, {"", "没有可以按的键。"},
      {"   \t\n", "没有可以按的键。"},         {"++", "没有可以按的键。"},
  };
  for (const Case& c : cases) {
    // The message has to name just the offending part: for "ctrl+c cmd+xy" that is "xy", and the
    // valid first word does not save the call.
    const ToolError e = testutil::raised([&] { Keys(c.text); });
    EXPECT_EQ(e.Code, "invalid_arguments") << c.text;
    EXPECT_EQ(e.Message, c.message) << c.text;
  }
}

TEST(KeysTest, TablesHaveTheirSizes) {
  // 26 letters, 10 digits, 11 punctuation keys and the space make 48. The shifted table has the
  // digits and punctuation only, 10 + 11 = 21, since capitals are folded to small letters
  // elsewhere.
  EXPECT_EQ(charKeyCodes().size(), 48u);
  EXPECT_EQ(shiftedChars().size(), 21u);
  // Every shifted character's base is a key of its own.
  for (const auto& [shifted, base] : shiftedChars()) {
    EXPECT_TRUE(charKeyCodes().contains(base)) << static_cast<uint32_t>(shifted);
  }
}

}  // namespace
}  // namespace lumivar

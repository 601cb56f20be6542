/*
 * Drives Input with a RecordingGraphics, which keeps each posted event as a line of text, and with
 * a pause function that notes durations instead of sleeping. The tests compare whole event lists,
 * so a change in order, flags or number of events shows up. The onPause hook runs inside each
 * pause, which lets a test step in while typeText is under way.
 */
#include "computer/input.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "testing/recording_graphics.h"

namespace lumivar {
namespace {

using Events = std::vector<std::string>;
using std::chrono::milliseconds;

class InputTest : public ::testing::Test {
 protected:
  testutil::RecordingGraphics gfx;
  std::vector<Duration> pauses;
  std::function<void()> onPause = [] {};
  // Both lambdas reach the fixture through this, so a test can replace onPause after Input has
  // been built and the next pause uses the new hook.
  Input in{[this](Duration d) {
             pauses.push_back(d);
             onPause();
           },
           [this] { return gfx.functions(); }};

  // Runs after each test of the fixture: every event created must also have been released,
  // whichever primitive made it.
  void TearDown() override { EXPECT_EQ(gfx.unreleased(), 0); }
};

TEST_F(InputTest, PressComboPutsModifiersAroundTheKeys) {
  struct Case {
    std::string keys;
    Events want;
  };
  const Case cases[] = {
      {"ctrl+c",
       {"key 59 down flags=0x40000", "key 8 down flags=0x40000", "key 8 up flags=0x40000",
        "key 59 up flags=0x0"}},
      {"cmd+shift+T",
       {"key 55 down flags=0x100000", "key 56 down flags=0x120000", "key 17 down flags=0x120000",
        "key 17 up flags=0x120000", "key 56 up flags=0x100000", "key 55 up flags=0x0"}},
      // Text strokes go out as text, without the held modifier's flag.
      {"cmd+é",
       {"key 55 down flags=0x100000", "text é units=1 down", "text é units=1 up",
        "key 55 up flags=0x0"}},
      {"a", {"key 0 down flags=0x0", "key 0 up flags=0x0"}},
  };
  for (const Case& c : cases) {
    gfx.clear();
    // Each case is a single word, so Keys returns one combination and [0] is all of it.
    in.pressCombo(Keys(c.keys)[0]);
    EXPECT_EQ(gfx.events(), c.want) << c.keys;
  }
}

TEST_F(InputTest, HoldAndReleaseSkipTextAndUnwindFlags) {
  // Keys yields two combinations here, shift+a and é; joined they are one list of three strokes.
  // The é produces no event in either direction, and "a" goes up while shift's flag is still set.
  const KeyCombo keys = joinCombos(Keys("shift+a é"));
  in.holdKeys(keys);
  in.releaseKeys(keys);
  EXPECT_EQ(gfx.events(), (Events{"key 56 down flags=0x20000", "key 0 down flags=0x20000",
                                  "key 0 up flags=0x20000", "key 56 up flags=0x0"}));
}

TEST_F(InputTest, TypeTextSendsTabAndReturnAsKeysAndSkipsCarriageReturn) {
  in.typeText(background(), "a\r\nb\t😀");
  EXPECT_EQ(gfx.events(),
            (Events{"text a units=1 down", "text a units=1 up", "key 36 down flags=0x0",
                    "key 36 up flags=0x0", "text b units=1 down", "text b units=1 up",
                    "key 48 down flags=0x0", "key 48 up flags=0x0", "text 😀 units=2 down",
                    "text 😀 units=2 up"}));
  // Five typed code points, 2 ms after each; the carriage return is not counted.
  EXPECT_EQ(pauses, std::vector<Duration>(5, milliseconds(2)));
}

TEST_F(InputTest, TypeTextRestsAfterEvery25CodePoints) {
  in.typeText(background(), std::string(50, 'x'));
  std::vector<Duration> want;
  for (int block = 0; block < 2; ++block) {
    // The long rest follows the 25th short pause and does not replace it, so each block records 26
    // pauses.
    want.insert(want.end(), 25, milliseconds(2));
    want.push_back(milliseconds(10));
  }
  EXPECT_EQ(pauses, want);
}

TEST_F(InputTest, CancelledTypeStopsAtTheNextCheck) {
  ContextPtr ctx = withCancel(background());
  int typed = 0;
  onPause = [&] {
    // Only the 2 ms pauses count, one per character; counting the 10 ms rests as well would put
    // the cancel at an earlier character.
    if (pauses.back() == milliseconds(2) && ++typed == 40) ctx->cancel();
  };
  EXPECT_THROW(in.typeText(ctx, std::string(20000, 'x')), Cancelled);
  // Cancelled during the 40th character, noticed after the 50th.
  EXPECT_EQ(typed, 50);
  // 50 characters, each with a key-down and a key-up event.
  EXPECT_EQ(gfx.events().size(), 100u);
}

TEST_F(InputTest, MouseAndScrollPrimitives) {
  // Button, direction, click count and flags vary from call to call, so a mixed-up argument
  // changes the recorded line.
  in.postMouseButton(MouseButton::left, true, 1, 2, 1, 0);
  in.postMouseButton(MouseButton::right, false, 1, 2, 2, kFlagShift);
  in.postMouseButton(MouseButton::middle, true, 1, 2, 3, 0);
  in.postMouseMove(false, 3, 4);
  in.postMouseMove(true, 3.5, 4);
  // The horizontal amount is the first argument, yet the recorder prints v before h: -3 has to
  // appear under h.
  in.postScroll(-3, 0, kFlagCommand);
  EXPECT_EQ(gfx.events(), (Events{"ldown 1,2 click=1 flags=0x0", "rup 1,2 click=2 flags=0x20000",
                                  "mdown 1,2 click=3 flags=0x0", "move 3,4", "drag 3.5,4",
                                  "scroll v=0 h=-3 flags=0x100000"}));
}

TEST(InputWithoutBindingsTest, SendsNothing) {
  testutil::RecordingGraphics gfx;
  // The empty pause function keeps typeText from sleeping, for it still walks the text and pauses
  // after each character when no event can be made.
  const Input in([](Duration) {}, [] { return static_cast<const GraphicsFunctions*>(nullptr); });
  in.pressCombo(Keys("cmd+a")[0]);
  in.typeText(background(), "hello");
  in.postMouseMove(false, 1, 1);
  in.postScroll(0, 3, 0);
  EXPECT_TRUE(gfx.events().empty());
}

}  // namespace
}  // namespace lumivar

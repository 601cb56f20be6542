/*
 * Builds CoreGraphics events and posts them. Each primitive asks graphics_ for the function table
 * anew, creates its events, sets their fields and hands them to post. pressCombo, holdKeys and
 * releaseKeys are built on postKey and read a stroke the same way: a nonzero Flag marks a
 * modifier, a nonempty Char marks text. The flags they carry along mirror the modifiers down at
 * that moment, since each event states its own modifiers. typeText sits on top and turns text into
 * single strokes with pauses between them.
 */
#include "computer/input.h"

#include <string>
#include <thread>

#include "base/errors.h"
#include "base/utf8.h"
#include "computer/utf.h"

namespace lumivar {
namespace {

// CoreGraphics constants: event types, the click-state field, units, the tap.
constexpr uint32_t kLeftMouseDown = 1;
constexpr uint32_t kLeftMouseUp = 2;
constexpr uint32_t kRightMouseDown = 3;
constexpr uint32_t kRightMouseUp = 4;
constexpr uint32_t kMouseMoved = 5;
constexpr uint32_t kLeftMouseDragged = 6;
constexpr uint32_t kOtherMouseDown = 25;
constexpr uint32_t kOtherMouseUp = 26;
constexpr uint32_t kFieldClickState = 1;
constexpr uint32_t kScrollUnitLine = 1;
constexpr uint32_t kHIDEventTap = 0;

constexpr uint16_t kTabKey = 48;
constexpr uint16_t kReturnKey = 36;

}  // namespace

void realPause(Duration d) { std::this_thread::sleep_for(d); }

const GraphicsFunctions* boundGraphics() {
  return loadGraphics().ok() ? graphicsFunctions() : nullptr;
}

Input::Input(InputPause pause, GraphicsSource graphics)
    : pause_(std::move(pause)), graphics_(std::move(graphics)) {}

// Takes over the reference that a CoreGraphics create function returned, so the caller must not
// use the event afterwards. A created event that does not come through here leaks.
void Input::post(const GraphicsFunctions& g, void* event) const {
  if (event == nullptr) return;
  g.CGEventPost(kHIDEventTap, event);
  g.CFRelease(event);
}

void Input::postKey(uint16_t code, bool down, uint64_t flags) const {
  const GraphicsFunctions* g = graphics_();
  if (g == nullptr) return;
  void* e = g->CGEventCreateKeyboardEvent(nullptr, code, down);
  if (e == nullptr) return;
  // Set even when zero, so the event carries exactly the given modifiers. The mouse button and
  // scroll events instead keep what CoreGraphics filled in when flags is 0.
  g->CGEventSetFlags(e, flags);
  post(*g, e);
}

void Input::postText(std::string_view text) const {
  if (text.empty()) return;
  const GraphicsFunctions* g = graphics_();
  if (g == nullptr) return;
  const std::u16string units = toUtf16(text);
  for (bool down : {true, false}) {
    void* e = g->CGEventCreateKeyboardEvent(nullptr, 0, down);
    if (e == nullptr) return;
    // The text rides on key code 0, and the Unicode string replaces what that key would type.
    // Flags are cleared so that a modifier held down does not turn the text into a shortcut.
    g->CGEventSetFlags(e, 0);
    // The length counts UTF-16 units, not characters: U+1F600 is two.
    g->CGEventKeyboardSetUnicodeString(e, units.size(),
                                       reinterpret_cast<const uint16_t*>(units.data()));
    post(*g, e);
  }
}

void Input::postMouseMove(bool drag, double x, double y) const {
  const GraphicsFunctions* g = graphics_();
  if (g == nullptr) return;
  post(*g, g->CGEventCreateMouseEvent(nullptr, drag ? kLeftMouseDragged : kMouseMoved,
                                      cgPoint{x, y}, 0));
}

void Input::postMouseButton(MouseButton button, bool down, double x, double y, int64_t clickState,
                            uint64_t flags) const {
  const GraphicsFunctions* g = graphics_();
  if (g == nullptr) return;
  uint32_t type = down ? kLeftMouseDown : kLeftMouseUp;
  if (button == MouseButton::right) type = down ? kRightMouseDown : kRightMouseUp;
  if (button == MouseButton::middle) type = down ? kOtherMouseDown : kOtherMouseUp;
  // The enum values are CoreGraphics button numbers. The "other" event types cover every button
  // beyond left and right, so the number 2 is what makes it the middle one.
  void* e = g->CGEventCreateMouseEvent(nullptr, type, cgPoint{x, y}, static_cast<uint32_t>(button));
  if (e == nullptr) return;
  g->CGEventSetIntegerValueField(e, kFieldClickState, clickState);
  if (flags != 0) g->CGEventSetFlags(e, flags);
  post(*g, e);
}

void Input::postScroll(int32_t horizontal, int32_t vertical, uint64_t flags) const {
  const GraphicsFunctions* g = graphics_();
  if (g == nullptr) return;
  // Two wheels, vertical first: the reverse of this method's parameter order.
  void* e = g->CGEventCreateScrollWheelEvent2(nullptr, kScrollUnitLine, 2, vertical, horizontal, 0);
  if (e == nullptr) return;
  if (flags != 0) g->CGEventSetFlags(e, flags);
  post(*g, e);
}

// For ctrl+shift+a: ctrl down, shift down with both flags, a down and up with both, shift up with
// ctrl left, ctrl up with none. Modifiers go first wherever they stand in the combo.
void Input::pressCombo(const KeyCombo& combo) const {
  uint64_t flags = 0;
  for (const KeyStroke& s : combo) {
    if (s.Flag == 0) continue;
    flags |= s.Flag;
    postKey(s.Code, true, flags);
  }
  for (const KeyStroke& s : combo) {
    if (s.Flag != 0) continue;
    if (!s.Char.empty()) {
      postText(s.Char);
    } else {
      postKey(s.Code, true, flags);
      postKey(s.Code, false, flags);
    }
  }
  for (auto it = combo.rbegin(); it != combo.rend(); ++it) {
    if (it->Flag == 0) continue;
    // Cleared before posting, so a modifier's key-up shows only those still held.
    flags &= ~it->Flag;
    postKey(it->Code, false, flags);
  }
}

// Strokes go down in the order given, so a key placed before a modifier does not carry its flag.
// Text has no key to hold and is passed over.
void Input::holdKeys(const KeyCombo& strokes) const {
  uint64_t flags = 0;
  for (const KeyStroke& s : strokes) {
    flags |= s.Flag;
    if (s.Char.empty()) postKey(s.Code, true, flags);
  }
}

// Nothing records what is held, so this needs the same strokes holdKeys got. It starts from the
// full set of flags that holdKeys ended with.
void Input::releaseKeys(const KeyCombo& strokes) const {
  uint64_t flags = 0;
  for (const KeyStroke& s : strokes) flags |= s.Flag;
  for (auto it = strokes.rbegin(); it != strokes.rend(); ++it) {
    flags &= ~it->Flag;
    if (it->Char.empty()) postKey(it->Code, false, flags);
  }
}

void Input::typeText(const ContextPtr& ctx, std::string_view text) const {
  using std::chrono::milliseconds;
  size_t counted = 0;
  for (size_t at = 0; at < text.size();) {
    const CodePoint c = codePointAt(text, at);
    at += c.length;
    if (c.cp == U'\r') continue;  // CR LF types one Return
    if (c.cp == U'\t') {
      pressCombo({KeyStroke{kTabKey, 0, {}}});
    } else if (c.cp == U'\n') {
      pressCombo({KeyStroke{kReturnKey, 0, {}}});
    } else {
      std::string one;
      appendUtf8(one, c.cp);
      postText(one);
    }
    pause(milliseconds(2));
    // A text of 60 code points is checked after the 25th and 50th, one under 25 not at all.
    // Skipped carriage returns do not count. Each code point's key events are posted before the
    // check.
    if (++counted % 25 == 0) {
      if (ctx->done()) throw Cancelled();
      pause(milliseconds(10));
    }
  }
}

}  // namespace lumivar

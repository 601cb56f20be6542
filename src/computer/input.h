#pragma once
// Synthetic input: keyboard, mouse and scroll-wheel events posted to the HID
// event tap through the bound CoreGraphics functions, and the fixed orders in
// which key strokes are pressed, held, released and typed.
//
// An Input keeps no state beside its two seams, so one may be shared by any
// number of threads; callers run one computer action at a time so that the
// sequences of two jobs never interleave. Without the graphics bindings (or
// when CoreGraphics makes no event) the primitives send nothing and report
// nothing: the permission checks are where a missing screen is reported.
//
// Pauses between events go through the Pause seam and are never cut short;
// typeText checks the job's context every 25 code points and raises Cancelled
// when it has ended.

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "computer/graphics.h"
#include "computer/keys.h"

namespace lumivar {

// A pause between two events.
using InputPause = std::function<void(Duration)>;
// Sleeps the whole duration on the calling thread.
void realPause(Duration d);

// The functions to post events with, or null when there are none.
using GraphicsSource = std::function<const GraphicsFunctions*()>;
// loadGraphics, then graphicsFunctions; null when the binding failed.
const GraphicsFunctions* boundGraphics();

enum class MouseButton { left = 0, right = 1, middle = 2 };

class Input {
 public:
  explicit Input(InputPause pause = realPause, GraphicsSource graphics = boundGraphics);

  void postKey(uint16_t code, bool down, uint64_t flags) const;
  // The whole text on one key-down and one key-up event.
  void postText(std::string_view text) const;
  void postMouseMove(bool drag, double x, double y) const;
  void postMouseButton(MouseButton button, bool down, double x, double y, int64_t clickState,
                       uint64_t flags) const;
  // Line counts; positive vertical scrolls up, positive horizontal left.
  void postScroll(int32_t horizontal, int32_t vertical, uint64_t flags) const;
  // Posts a created event to the HID tap and releases it; nothing for null.
  void post(const GraphicsFunctions& g, void* event) const;

  // Modifiers down, the other keys down and up (text typed), modifiers up.
  void pressCombo(const KeyCombo& combo) const;
  // Every key without text down, modifiers accumulating; releaseKeys undoes it.
  void holdKeys(const KeyCombo& strokes) const;
  void releaseKeys(const KeyCombo& strokes) const;
  // Types text code point by code point: tab and line feed as keys, carriage
  // return skipped, the rest as text. Raises Cancelled (see above).
  void typeText(const ContextPtr& ctx, std::string_view text) const;

  void pause(Duration d) const { pause_(d); }

 private:
  InputPause pause_;
  GraphicsSource graphics_;
};

}  // namespace lumivar

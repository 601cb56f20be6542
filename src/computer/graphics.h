#pragma once
// The macOS graphics bindings and the two privacy checks.
//
// The helper reaches the screen and the input system through C functions of
// CoreGraphics, CoreFoundation and ApplicationServices, opened by absolute
// path under the platform root (frameworkPath) and bound once per process.
// Every caller asks loadGraphics first; after a failed load the bindings stay
// unbound for the life of the process and every check returns that failure.
//
// Thread safety: every function may be called from any thread; binding and
// each first-time prompt run once per process whoever calls first. The
// accessibility prompt is built on the main thread (onMainSync), waiting at
// most 10 s for it.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace lumivar {

struct cgPoint {
  double x = 0;
  double y = 0;
};
struct cgSize {
  double width = 0;
  double height = 0;
};
struct cgRect {
  cgPoint origin;
  cgSize size;
};

// The seventeen bound functions, in binding order. Each pointer is set once
// loadGraphics succeeded; before that, or after it failed, none is usable.
struct GraphicsFunctions {
  int32_t (*CGGetActiveDisplayList)(uint32_t maxCount, uint32_t* ids, uint32_t* count) = nullptr;
  uint32_t (*CGMainDisplayID)() = nullptr;
  cgRect (*CGDisplayBounds)(uint32_t display) = nullptr;
  void* (*CGEventCreate)(void* source) = nullptr;
  cgPoint (*CGEventGetLocation)(void* event) = nullptr;
  void* (*CGEventCreateMouseEvent)(void* source, uint32_t type, cgPoint at,
                                   uint32_t button) = nullptr;
  void* (*CGEventCreateKeyboardEvent)(void* source, uint16_t key, bool down) = nullptr;
  void* (*CGEventCreateScrollWheelEvent2)(void* source, uint32_t units, uint32_t wheelCount,
                                          int32_t wheel1, int32_t wheel2, int32_t wheel3) = nullptr;
  void (*CGEventSetFlags)(void* event, uint64_t flags) = nullptr;
  void (*CGEventSetIntegerValueField)(void* event, uint32_t field, int64_t value) = nullptr;
  void (*CGEventKeyboardSetUnicodeString)(void* event, uint64_t length,
                                          const uint16_t* text) = nullptr;
  void (*CGEventPost)(uint32_t tap, void* event) = nullptr;
  bool (*CGPreflightScreenCaptureAccess)() = nullptr;
  bool (*CGRequestScreenCaptureAccess)() = nullptr;
  void (*CFRelease)(const void* object) = nullptr;
  bool (*AXIsProcessTrusted)() = nullptr;
  bool (*AXIsProcessTrustedWithOptions)(const void* options) = nullptr;
};

// None, or why the graphics interface is unusable (the text goes to the
// assistant unchanged).
using GraphicsStatus = Expected<void, std::string>;

// Binds everything on the first call; later calls return the stored outcome.
GraphicsStatus loadGraphics();
// The bound functions: null unless loadGraphics succeeded.
const GraphicsFunctions* graphicsFunctions();

// The raw answers of the two preflight calls; false when the bindings failed.
// They never prompt.
bool screenAccessGranted();
bool inputAccessGranted();

// None when the permission is held; otherwise prompts once per process, opens
// the matching settings pane and returns the message for the assistant.
GraphicsStatus checkScreenAccess();
GraphicsStatus checkInputAccess();

// What both checks answer in a headless run, which uses neither the screen
// nor the input system and prompts for nothing.
GraphicsStatus headlessAccessRefusal();

struct CursorLocation {
  bool read = false;
  double x = 0;
  double y = 0;
};
// The pointer in global screen points; read is false without the bindings.
CursorLocation cursorLocation();

// Starts /usr/bin/open on a section of the Privacy and Security settings;
// neither waits for it nor reports its failure.
void openPrivacyPane(std::string_view anchor);

}  // namespace lumivar

#pragma once
// "mac_computer": screenshots, zoom, the pointer position, waiting, and mouse
// and keyboard input, all in the pixels of the last screenshot of the job's
// conversation scope.
//
// One ComputerTool lives as long as the agent; it must outlive the plans it
// makes. Planning may run on any thread at once; every run function is
// wrapped by `serialized`, so actions run one at a time in the order they
// asked. `mu_` guards only the frames and the left-button state and is never
// held while events are posted, a pause runs or a capture runs.
//
// Waits (wait, hold_key, the pause before the screenshot after an action) end
// early when the job's context ends and then raise Cancelled, except that a
// cancelled hold_key still lets its keys go first. Mouse sequences are not
// interrupted once begun; typing checks every 25 code points.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "computer/computer_action.h"
#include "computer/graphics.h"
#include "computer/input.h"
#include "computer/screen.h"
#include "engine/job.h"
#include "engine/plan.h"

namespace lumivar {

// How one screenshot maps onto the screen.
struct frame {
  Display display;
  double scale = 1;  // screenshot pixels per screen point, never above 1
  int64_t width = 0;
  int64_t height = 0;
  int64_t monitor = 0;  // index of the display in the display list
};

// What the tool reaches the Mac through. The defaults are the real
// bindings, the capture tool and real pauses; tests put in their own.
struct ComputerPlatform {
  std::function<DisplayList()> displays = lumivar::displays;
  std::function<GraphicsStatus()> checkScreenAccess = lumivar::checkScreenAccess;
  std::function<GraphicsStatus()> checkInputAccess = lumivar::checkInputAccess;
  std::function<CursorLocation()> cursorLocation = lumivar::cursorLocation;
  std::function<ImageOrError(const ContextPtr&, int64_t)> captureDisplay = lumivar::captureDisplay;
  std::function<ImageOrError(const ContextPtr&, double, double, double, double)> captureRect =
      lumivar::captureRect;
  Input input{};
  // A wait that the context cuts short: false when it ended first.
  std::function<bool(const ContextPtr&, Duration)> sleep = sleepCtx;

  // The real platform of a headless run: both access checks refuse.
  static ComputerPlatform headless();
};

class ComputerTool {
 public:
  using Platform = ComputerPlatform;

  explicit ComputerTool(Platform platform = {});
  ComputerTool(const ComputerTool&) = delete;
  ComputerTool& operator=(const ComputerTool&) = delete;

  // Checks the arguments (ToolError invalid_arguments) and plans the action.
  ActionPlan Plan(const JobPtr& job);

  // The run functions of the plans, without the serialization.
  Result runRead(const ContextPtr& ctx, const std::string& scope, const ReadAction& action);
  Result runInput(const ContextPtr& ctx, const std::string& scope, const InputStep& step);

  // The scope's frame for monitor -1, else a fresh one of the display at
  // max(monitor, 0); not stored. Raises screen_unavailable, invalid_arguments.
  frame frameFor(const std::string& scope, int64_t monitor);
  // Screenshot pixels [x, y] of the scope's frame to global screen points;
  // raises invalid_arguments outside the screenshot.
  cgPoint toScreen(const std::string& scope, const std::vector<int64_t>& coordinate);
  // A pointer move (a drag while the left button is down), then 30 ms.
  void moveTo(cgPoint point);
  // The screenshot operation: stores the frame, captures and scales.
  Result screenshot(const ContextPtr& ctx, const std::string& scope, int64_t monitor);
  // screenshot with monitor -1, or a note when it raises a ToolError.
  Result screenshotOrNote(const ContextPtr& ctx, const std::string& scope);

 private:
  Result perform(const ContextPtr& ctx, const std::string& scope, const Screenshot& s);
  Result perform(const ContextPtr& ctx, const std::string& scope, const CursorPosition& c);
  Result perform(const ContextPtr& ctx, const std::string& scope, const Zoom& z);
  Result perform(const ContextPtr& ctx, const std::string& scope, const Wait& w);
  void perform(const ContextPtr& ctx, const std::string& scope, const MouseMove& m);
  void perform(const ContextPtr& ctx, const std::string& scope, const Click& c);
  void perform(const ContextPtr& ctx, const std::string& scope, const LeftButton& b);
  void perform(const ContextPtr& ctx, const std::string& scope, const Drag& d);
  void perform(const ContextPtr& ctx, const std::string& scope, const Scroll& s);
  void perform(const ContextPtr& ctx, const std::string& scope, const TypeText& t);
  void perform(const ContextPtr& ctx, const std::string& scope, const PressKeys& k);
  void perform(const ContextPtr& ctx, const std::string& scope, const HoldKeys& h);

  Result zoom(const ContextPtr& ctx, const std::string& scope, const std::vector<int64_t>& region);
  Result cursorPosition(const std::string& scope);
  cgPoint target(const std::string& scope, const std::optional<std::vector<int64_t>>& coordinate);

  const Platform platform_;
  Mutex mu_;
  std::map<std::string, frame> frames_ GUARDED_BY(mu_);  // by scope
  bool leftDown_ GUARDED_BY(mu_) = false;
};

}  // namespace lumivar

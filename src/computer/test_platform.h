#pragma once
// Test fixture for ComputerTool without the simulated Mac: configurable
// displays, pointer and permissions, captures that return a plain picture of
// the requested size and are recorded, waits that never sleep (and end at
// once when the context has ended), and events through RecordingGraphics.
//
// Used from the test's thread; the tool may call it from others while it lives.

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "computer/computer_tool.h"
#include "engine/job.h"
#include "testing/recording_graphics.h"

namespace lumivar::testutil {

struct TestPlatform {
  std::vector<Display> screens{Display{1, 0, 0, 1512, 982, true}};
  std::string displayError;  // not empty: listing the displays fails with it
  std::string screenDenied;  // not empty: checkScreenAccess answers it
  std::string inputDenied;   // not empty: checkInputAccess answers it
  CursorLocation cursor{true, 100, 100};
  std::string captureError;  // not empty: every capture fails with it
  // Backing pixels per point of the captured pictures.
  int backing = 2;

  // Runs at every pause between events (they never sleep otherwise).
  std::function<void(Duration)> onPause = [](Duration) {};

  Mutex mu;
  std::vector<std::string> captures GUARDED_BY(mu);  // "display 0", "rect x,y,w,h"
  std::vector<Duration> sleeps GUARDED_BY(mu);
  RecordingGraphics gfx;

  ComputerPlatform platform() {
    ComputerPlatform p;
    p.displays = [this]() -> DisplayList {
      if (!displayError.empty()) return displayError;
      return screens;
    };
    p.checkScreenAccess = [this]() -> GraphicsStatus {
      if (screenDenied.empty()) return {};
      return screenDenied;
    };
    p.checkInputAccess = [this]() -> GraphicsStatus {
      if (inputDenied.empty()) return {};
      return inputDenied;
    };
    p.cursorLocation = [this] { return cursor; };
    p.captureDisplay = [this](const ContextPtr&, int64_t monitor) -> ImageOrError {
      record("display " + std::to_string(monitor));
      if (!captureError.empty()) return ImageError{captureError};
      const Display& d = screens.at(static_cast<size_t>(monitor));
      return picture(static_cast<int>(d.W) * backing, static_cast<int>(d.H) * backing);
    };
    p.captureRect = [this](const ContextPtr&, double x, double y, double w,
                           double h) -> ImageOrError {
      record(fmt::format("rect {},{},{},{}", x, y, w, h));
      if (!captureError.empty()) return ImageError{captureError};
      return picture(static_cast<int>(w) * backing, static_cast<int>(h) * backing);
    };
    p.input = Input([this](Duration d) { onPause(d); }, [this] { return gfx.functions(); });
    p.sleep = [this](const ContextPtr& ctx, Duration d) {
      {
        MutexLock g(mu);
        sleeps.push_back(d);
      }
      return !ctx->done();
    };
    return p;
  }

  std::vector<std::string> captured() {
    MutexLock g(mu);
    return captures;
  }
  std::vector<Duration> slept() {
    MutexLock g(mu);
    return sleeps;
  }

  void record(std::string what) {
    MutexLock g(mu);
    captures.push_back(std::move(what));
  }

  static Image picture(int w, int h) {
    Image img = Image::make(w, h, PixelFormat::rgba);
    std::fill(img.pixels.begin(), img.pixels.end(), uint8_t{200});
    return img;
  }
};

inline JobPtr computerJob(std::string_view argsJSON, std::string scope = "s1") {
  auto job = std::make_shared<Job>();
  job->Tool = "mac_computer";
  job->Scope = std::move(scope);
  job->args = Args(*json::tryParse(argsJSON));
  job->ctx = withCancel(background());
  return job;
}

}  // namespace lumivar::testutil

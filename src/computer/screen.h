#pragma once
// The Mac's displays and screen capture through the system's capture tool.
//
// Every function may be called from several threads at once: a capture works
// in a temporary folder of its own, removed on every path. The capture tool
// runs in its own process group under a 20 s limit and is killed when the
// limit passes or ctx ends first; the failure then names the reason.

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/expected.h"
#include "computer/image.h"

namespace lumivar {

// One active display, in global screen points.
struct Display {
  uint32_t ID = 0;
  double X = 0;
  double Y = 0;
  double W = 0;
  double H = 0;
  bool Primary = false;
  bool operator==(const Display&) const = default;
};

using DisplayList = Expected<std::vector<Display>, std::string>;
// At most 16 displays in the order CoreGraphics lists them; the bindings'
// error when they failed to load.
DisplayList displays();

inline constexpr Duration kScreenCaptureLimit = std::chrono::seconds(20);

// A capture as JPEG by the system tool with extraArgs before the output path,
// decoded; the failure's text otherwise.
ImageOrError capture(const ContextPtr& ctx, const std::vector<std::string>& extraArgs,
                     Duration limit = kScreenCaptureLimit);
// The display with the pointer; monitor counts from 0.
ImageOrError captureDisplay(const ContextPtr& ctx, int64_t monitor);
// A rectangle of the screen in points, without the pointer.
ImageOrError captureRect(const ContextPtr& ctx, double x, double y, double width, double height);

}  // namespace lumivar

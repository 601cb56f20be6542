/*
 * Adapts the graphics bindings to the callbacks of ScreenFacts; the display list is fetched anew
 * at each call, and a failed query gives nullopt rather than an empty list.
 */
#include "app/screen_facts.h"

#include "computer/graphics.h"
#include "computer/screen.h"

namespace lumivar {

ScreenFacts graphicsScreenFacts() {
  ScreenFacts facts;
  facts.displays = []() -> std::optional<std::vector<MonitorBox>> {
    const DisplayList list = displays();
    if (!list.ok()) return std::nullopt;
    std::vector<MonitorBox> out;
    for (const Display& d : *list) out.push_back(MonitorBox{d.Primary, d.X, d.Y, d.W, d.H});
    return out;
  };
  facts.screenRecording = screenAccessGranted;
  facts.accessibility = inputAccessGranted;
  return facts;
}

}  // namespace lumivar

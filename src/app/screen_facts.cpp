#include "app/screen_facts.h"

#include "computer/graphics.h"

namespace lumivar {

ScreenFacts graphicsScreenFacts() {
  ScreenFacts facts;
  facts.screenRecording = screenAccessGranted;
  facts.accessibility = inputAccessGranted;
  return facts;
}

}  // namespace lumivar

#pragma once
// The screen facts mac_env reports, from the graphics bindings: the display
// list and the two privacy answers (which never prompt).
//
// The functions bind the frameworks on their first call, from any thread.

#include "infotools/environment_info.h"

namespace lumivar {

ScreenFacts graphicsScreenFacts();

}  // namespace lumivar

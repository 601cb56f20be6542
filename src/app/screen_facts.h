#pragma once
// The screen facts mac_env reports, from the graphics bindings: the two
// privacy answers (which never prompt). The display list joins them with the
// screenshot work; until then mac_env leaves "monitors" out.
//
// The functions bind the frameworks on their first call, from any thread.

#include "context/environment_info.h"

namespace lumivar {

ScreenFacts graphicsScreenFacts();

}  // namespace lumivar

#pragma once
// The ToolError a call raises, for tests of a tool's refusals; the test fails
// when the call raises none. Header-only; nothing waits.

#include <gtest/gtest.h>

#include "engine/tool.h"

namespace lumivar::testutil {

template <class F>
ToolError raised(F f) {
  try {
    f();
  } catch (const ToolError& e) {
    return e;
  }
  ADD_FAILURE() << "no ToolError";
  return ToolError("", "");
}

}  // namespace lumivar::testutil

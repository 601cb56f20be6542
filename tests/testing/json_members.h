#pragma once
// Reading results in tests: a member as its JSON text, and the member names
// of an object in order. Header-only; pure.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace lumivar::testutil {

// The member's JSON text, or "<absent>".
inline std::string member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? json::marshal(*m) : "<absent>";
}

// The member names of an object: in their order for a record built by the
// helper, sorted for one decoded from text; none for anything else.
inline std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  if (const json::Record* r = v.asRecord()) {
    for (const auto& [k, _] : *r) out.push_back(k);
  } else if (const json::Object* o = v.asObject()) {
    for (const auto& [k, _] : *o) out.push_back(k);
  }
  return out;
}

}  // namespace lumivar::testutil

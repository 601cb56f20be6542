#pragma once
// Reads an XML property list (the format of launch agents and Info.plist)
// into a JSON value: dict -> object, array -> array, string, date and data
// -> string, integer and real -> number, true/false -> boolean. Strict: the
// file must be well-formed XML with one <plist> root holding exactly one
// value, a dict must alternate <key> and value with distinct keys, and no
// text may stand between elements. For the simulated Mac's stand-ins.

#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/json.h"

namespace lumivar::sim {

struct PlistError {
  std::string text;  // what is wrong, with the line number
};

Expected<json::Value, PlistError> parsePlist(std::string_view xml);

}  // namespace lumivar::sim

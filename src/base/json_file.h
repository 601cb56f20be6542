#pragma once
// Reading the helper's own JSON files (settings, rules, checkpoint manifests,
// registries): a file that is missing, unreadable, too large or not a JSON
// object gives a failure value, never an exception, so that each loader can
// fall back to its defaults.
//
// Thread-safe (no shared state); blocks only on the file system.

#include <cstdint>
#include <string>

#include "base/expected.h"
#include "base/json.h"

namespace lumivar {

struct JSONFileError {
  // unreadable: missing, unreadable or larger than the limit (file holds the
  // readFile failure); malformed: not JSON, or its top level not an object.
  enum Kind { unreadable, malformed };
  Kind kind = unreadable;
  SysError file;
};

// The file's top-level object (a json::Value of type object). Anything but a
// regular file (a FIFO, a device) is unreadable and is never read from.
Expected<json::Value, JSONFileError> readJSONFile(const std::string& path, int64_t maxBytes);

}  // namespace lumivar

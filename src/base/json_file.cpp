#include "base/json_file.h"

#include "base/read_file.h"

namespace lumivar {

Expected<json::Value, JSONFileError> readJSONFile(const std::string& path, int64_t maxBytes) {
  // Our own files are regular files; anything else in their place (a FIFO, a
  // device) counts as unreadable rather than being read.
  Expected<std::string> bytes = readFile(path, maxBytes, FileKind::regularOnly);
  if (!bytes.ok()) return JSONFileError{JSONFileError::unreadable, bytes.error()};
  std::variant<json::Value, json::ParseError> parsed = json::parse(*bytes);
  if (auto* v = std::get_if<json::Value>(&parsed); v && v->isObject()) return std::move(*v);
  return JSONFileError{JSONFileError::malformed, {}};
}

}  // namespace lumivar

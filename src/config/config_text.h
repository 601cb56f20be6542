#pragma once
// Reading the user's configuration files: text with a byte limit, a value of
// a Markdown file's front matter, JSON objects with a size limit, and paths
// named by a plugin's manifest, which must stay inside the plugin's folder.
//
// Plain functions without shared state; thread-safe. They block only on the
// local file system, and every read is bounded by its limit. A file that
// cannot be read is a value (ok false, nullopt), never an exception.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace lumivar {

// Limits of the JSON files discovery reads.
inline constexpr int64_t kConfigJSONLimit = 4 << 20;  // settings, hooks, manifests
inline constexpr int64_t kMCPFileLimit = 16 << 20;    // MCP server files
// Front matter is looked for in the first bytes of a file only.
inline constexpr int64_t kFrontMatterLimit = 4096;

struct ConfigText {
  std::string text;        // valid UTF-8
  bool truncated = false;  // the file holds more than the limit
  bool ok = false;         // the path is a regular file that could be opened
};

// Up to limit bytes from the start of a regular file (links followed). A cut
// text ends on a whole character: trailing bytes that are not valid UTF-8 are
// dropped, so a cut file that is not UTF-8 keeps only its valid prefix; runs
// of invalid bytes left inside become U+FFFD. A limit of 0 or less reads
// nothing and reports the text as truncated.
ConfigText readText(const std::string& path, int64_t limit);

// The value of key in the front matter at the start of text ("---" lines),
// trimmed of white space and of surrounding quotes; empty when absent.
std::string frontmatterValue(std::string_view text, std::string_view key);
// The same, read from the first kFrontMatterLimit bytes of a file.
std::string frontmatterValueOfFile(const std::string& path, std::string_view key);

// The file's top-level JSON object; nullopt when it is missing, not a regular
// file, larger than maxBytes or not a JSON object.
std::optional<json::Value> readConfigJSON(const std::string& path, int64_t maxBytes);

// root joined with rel, cleaned; nullopt when rel is empty, absolute, holds a
// backslash or leads out of root.
std::optional<std::string> insideRoot(const std::string& root, std::string_view rel);

// Accepted paths of a manifest value (a text or a list of texts; other items
// are ignored) inside root, in order. Null gives none.
std::vector<std::string> manifestPaths(const std::string& root, const json::Value* value);

// Every "${KORVEL_PLUGIN_ROOT}" in text replaced by root; unchanged when root
// is empty.
std::string replaceRoot(std::string_view text, const std::string& root);

// The members of an object in ascending byte order of their names, whether it
// was decoded (a sorted map) or built in field order by the helper (the last
// of equal names wins); empty for anything but an object.
std::vector<std::pair<std::string_view, const json::Value*>> objectMembers(const json::Value& v);

// The bytes before the first invalid or cut UTF-8 sequence.
size_t validUtf8Prefix(std::string_view bytes);

}  // namespace lumivar

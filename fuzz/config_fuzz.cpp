// Configuration text from any bytes: front matter, cut text and a plugin's
// hook and server definitions. Nothing crashes, and what comes out keeps the
// rules: front-matter values without surrounding quotes, a cut
// text that is valid UTF-8, hook commands that are not blank with timeouts of
// 1 to 3600 seconds, servers of a known type with what that type needs and
// each name once.
//
// Input: the bytes, used as Markdown text and as the JSON of a plugin's
// manifest object.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/text.h"
#include "config/config_text.h"
#include "config/discovery.h"

using namespace lumivar;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string name = frontmatterValue(bytes, "name");
  if (!name.empty()) {
    check(name.front() != '"' && name.front() != '\'' && name.back() != '"' && name.back() != '\'');
  }
  const std::string_view prefix = bytes.substr(0, validUtf8Prefix(bytes));
  check(toValidUtf8(prefix) == prefix);

  const std::optional<json::Value> manifest = json::tryParse(bytes);
  if (!manifest || !manifest->isObject()) return 0;
  discovery d = newDiscovery(background(), 0);
  // Paths in the manifest lead nowhere: the plugin folder does not exist.
  d.scanSource(false, true, true, pluginSource("fuzz", "/nonexistent/plugin", manifest));
  for (const auto& [event, groups] : d.hooks) {
    for (const hookGroup& g : groups) {
      check(!g.Hooks.empty());
      for (const hookCommand& c : g.Hooks) {
        check(!trimUnicodeWhiteSpace(c.Command).empty());
        check(c.Timeout >= 1 && c.Timeout <= 3600);
      }
    }
  }
  std::set<std::string> names;
  for (const MCPServer& s : d.servers) {
    check(names.insert(s.Name).second);
    check(s.Type == "stdio" || s.Type == "http" || s.Type == "sse");
    check(s.Type == "stdio" ? !s.Command.empty() : !s.URL.empty());
    check(json::tryParse(fingerprint(s)).has_value());
  }
  return 0;
}

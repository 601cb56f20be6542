/*
 * Converts the registry between JSON and plain structs, and checks the form of names,
 * repositories, refs and plugin ids. Parsing is strict about the two lists and lenient about their
 * items, and encoding writes the lists under the same keys that parsing reads.
 */
#include "plugins/registry.h"

#include <time.h>

#include "base/text.h"
#include "engine/tool.h"

namespace lumivar {

namespace {

// The punctuation of GitHub's owner, repository and plugin names.
constexpr std::string_view kNamePunctuation = "_.-";

// Missing and null give an empty string, while a value of another kind gives nullopt and makes the
// caller skip the item. A marketplace without a ref is kept with an empty one, but {"ref": 5}
// drops it.
std::optional<std::string> text(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (!v || v->isNull()) return std::string();
  if (const std::string* s = v->asString()) return *s;
  return std::nullopt;
}

}  // namespace

json::Value marketplaceJSON(const marketplaceRef& m) {
  return json::Value::record({{"name", m.name}, {"repo", m.repo}, {"ref", m.ref}});
}

json::Value pluginJSON(const installedPlugin& p) {
  return json::Value::record({{"id", p.id},
                              {"name", p.name},
                              {"version", p.version},
                              {"enabled", p.enabled},
                              {"installed", p.installed}});
}

std::optional<pluginsFile> parsePluginsFile(const json::Value& object) {
  if (!object.isObject()) return std::nullopt;
  pluginsFile f;
  const json::Value* markets = object.find("marketplaces");
  const json::Value* plugins = object.find("plugins");
  if ((markets && !markets->isNull() && !markets->isArray()) ||
      (plugins && !plugins->isNull() && !plugins->isArray()))
    return std::nullopt;
  if (markets && markets->isArray()) {
    for (const json::Value& item : *markets->asArray()) {
      if (!item.isObject()) continue;
      auto name = text(item, "name"), repo = text(item, "repo"), ref = text(item, "ref");
      if (!name || !repo || !ref) continue;
      f.marketplaces.push_back({*name, *repo, *ref});
    }
  }
  if (plugins && plugins->isArray()) {
    for (const json::Value& item : *plugins->asArray()) {
      if (!item.isObject()) continue;
      auto id = text(item, "id"), name = text(item, "name"), version = text(item, "version"),
           installed = text(item, "installed");
      const json::Value* enabled = item.find("enabled");
      if (!id || !name || !version || !installed) continue;
      if (enabled && !enabled->isNull() && !enabled->isBool()) continue;
      // A missing or null enabled counts as false here, although the struct's own default is true.
      f.plugins.push_back(
          {*id, *name, *version, enabled && enabled->asBool() && *enabled->asBool(), *installed});
    }
  }
  return f;
}

std::string encodePluginsFile(const pluginsFile& file) {
  json::Array markets, plugins;
  for (const marketplaceRef& m : file.marketplaces) markets.push_back(marketplaceJSON(m));
  for (const installedPlugin& p : file.plugins) plugins.push_back(pluginJSON(p));
  return json::marshalIndent(
      json::Value::record(
          {{"version", 1}, {"marketplaces", std::move(markets)}, {"plugins", std::move(plugins)}}),
      " ");
}

bool validPluginName(std::string_view name) {
  // name[0] is read only after isToken has required at least one character. Demanding a letter or
  // digit first also rules out "." and "..".
  return isToken(name, 1, 100, kNamePunctuation) && isAsciiAlnum(name[0]);
}

bool validRepoPattern(std::string_view repo) {
  const size_t slash = repo.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view owner = repo.substr(0, slash), name = repo.substr(slash + 1);
  // A second slash ends up in name and is refused there, so a/b/c fails.
  return isToken(owner, 1, 100, kNamePunctuation) && isToken(name, 1, 100, kNamePunctuation);
}

bool validRepo(std::string_view repo) {
  // The pattern alone would accept "../x", since dots are allowed characters.
  return validRepoPattern(repo) && repo.find("..") == std::string_view::npos;
}

bool validRef(std::string_view ref) {
  if (!isToken(ref, 1, 200, "_.-/")) return false;
  const char c0 = ref[0];
  // A slash or hyphen may appear inside but not first: feature/x passes, /x and -x do not.
  return (isAsciiAlnum(c0) || c0 == '_' || c0 == '.') && ref.find("..") == std::string_view::npos;
}

std::optional<std::pair<std::string, std::string>> splitPluginId(std::string_view id) {
  const size_t slash = id.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string m(id.substr(0, slash)), p(id.substr(slash + 1));
  // An accepted id therefore has exactly one slash, and "../.." gives nullopt.
  if (!validPluginName(m) || !validPluginName(p)) return std::nullopt;
  return std::make_pair(std::move(m), std::move(p));
}

std::string utcStamp(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  // The stamp takes 20 characters and a terminator, which fits for four-digit years.
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace lumivar

/*
 * Parses a marketplace's JSON, lists its plugins and works out which repository, ref and folder an
 * entry is fetched from. parseCatalog rejects wrong kinds in the members it reads but keeps plugin
 * entries unchecked, so that catalogListing can skip a bad entry while originOf throws for one it
 * can't resolve. A text source stays in the marketplace's own repository at the caller's ref; an
 * object source names a GitHub repository, directly or by URL, with its own ref.
 */
#include "plugins/catalog.h"

#include "base/path_text.h"
#include "base/text.h"
#include "plugins/registry.h"

namespace lumivar {

namespace {

// Present and not null.
const json::Value* given(const json::Value& object, std::string_view key) {
  // A member set to null counts as absent, so "name": null leaves the field empty instead of
  // rejecting the catalog.
  const json::Value* v = object.find(key);
  return v && !v->isNull() ? v : nullptr;
}

std::string textOr(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v && v->isString() ? *v->asString() : std::string();
}

bool repoPart(std::string_view s) { return isToken(s, 1, s.size(), "_.-"); }

// The first of "sha" and "ref" that is non-empty text, checked; else "HEAD".
std::string pickedRef(const json::Value& source) {
  for (const char* key : {"sha", "ref"}) {
    const std::string v = textOr(source, key);
    if (v.empty()) continue;
    // An invalid "sha" throws at once; it doesn't fall through to "ref", which would fetch
    // something other than what the entry pinned.
    if (!validRef(v))
      throw ToolError("invalid_marketplace", "插件来源的版本号无效：" + echoText(v));
    return v;
  }
  return "HEAD";
}

}  // namespace

std::optional<marketplaceCatalog> parseCatalog(std::string_view bytes) {
  std::optional<json::Value> v = json::tryParse(bytes);
  if (!v || !v->isObject()) return std::nullopt;
  marketplaceCatalog c;
  if (const json::Value* name = given(*v, "name")) {
    if (!name->isString()) return std::nullopt;
    c.name = *name->asString();
  }
  if (const json::Value* meta = given(*v, "metadata")) {
    if (!meta->isObject()) return std::nullopt;
    if (const json::Value* root = given(*meta, "pluginRoot")) {
      if (!root->isString()) return std::nullopt;
      c.pluginRoot = *root->asString();
    }
  }
  if (const json::Value* plugins = given(*v, "plugins")) {
    if (!plugins->isArray()) return std::nullopt;
    // Entries are copied as they are, so one malformed entry doesn't cost the user the whole
    // catalog.
    c.plugins = *plugins->asArray();
  }
  return c;
}

json::Array catalogListing(const marketplaceCatalog& catalog) {
  json::Array out;
  for (const json::Value& e : catalog.plugins) {
    if (!e.isObject()) continue;
    const json::Value* name = e.find("name");
    if (!name || !name->isString() || !validPluginName(*name->asString())) continue;
    json::Record r{{"name", *name}};
    for (const char* key : {"description", "version", "category", "source"}) {
      const json::Value* v = e.find(key);
      r.emplace_back(key, v ? *v : json::Value());
    }
    out.push_back(json::Value::record(std::move(r)));
  }
  return out;
}

std::string cleanRepoPath(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  // The added "/" makes the path absolute for cleaning, and substr(1) takes it off again:
  // "a\b/./c" becomes "/a/b/c" and then "a/b/c", and "" becomes "/" and then "".
  std::string cleaned = cleanPath("/" + p);
  return cleaned.substr(1);
}

pluginOrigin originOf(const std::string& repo, const std::string& ref,
                      const marketplaceCatalog& catalog, const json::Value& entry) {
  const json::Value* source = entry.find("source");
  if (source && source->isString()) {
    const std::string& s = *source->asString();
    std::string p = s;
    // Only a source without a leading "./" or "../" is placed under pluginRoot. With pluginRoot
    // "plugins", "lint" gives "plugins/lint" but "./lint" gives "lint".
    if (!s.starts_with("./") && !s.starts_with("../") && !catalog.pluginRoot.empty())
      p = catalog.pluginRoot + "/" + s;
    // This must run before cleanRepoPath, which would resolve ".." away unnoticed. It looks at the
    // joined path, so pluginRoot is covered too, and it matches two dots anywhere, also inside a
    // name such as "a..b".
    if (p.find("..") != std::string::npos)
      throw ToolError("invalid_marketplace", "插件路径无效：" + echoText(s));
    return {repo, ref, cleanRepoPath(p)};
  }
  if (!source || !source->isObject()) throw ToolError("invalid_marketplace", "插件没有来源。");
  const std::string path = textOr(*source, "path");
  if (path.find("..") != std::string::npos)
    throw ToolError("invalid_marketplace", "插件路径无效：" + echoText(path));
  const std::string kind = textOr(*source, "source");
  if (kind == "github") {
    const std::string r = textOr(*source, "repo");
    if (!validRepoPattern(r))
      throw ToolError("invalid_marketplace", "插件来源无效：" + echoText(r));
    // The marketplace's own ref isn't passed on, as it belongs to another repository; without
    // "sha" or "ref" the result is "HEAD".
    return {r, pickedRef(*source), cleanRepoPath(path)};
  }
  if (kind == "url" || kind == "git-subdir") {
    const std::string url = textOr(*source, "url");
    std::optional<std::string> r = githubRepoOfURL(url);
    if (!r)
      throw ToolError("unsupported", "目前只能安装来自 GitHub 的插件（" + echoText(url) + "）。");
    return {*r, pickedRef(*source), cleanRepoPath(path)};
  }
  // A missing or non-text kind also ends here, since textOr turned it into "".
  throw ToolError("unsupported", "不支持这种插件来源：" + echoText(kind));
}

std::string escapeRef(std::string_view ref) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Reading the bytes as unsigned keeps the shift below in 0 to 15 for bytes from 0x80 up. "/" is
  // kept so that a ref's pieces stay separate: "fix/a b" becomes "fix/a%20b", and "%" itself
  // becomes "%25".
  for (unsigned char c : ref) {
    const bool keep =
        isAsciiAlnum(static_cast<char>(c)) ||
        std::string_view("-._~/:@&=+$").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> githubRepoOfURL(std::string_view url) {
  constexpr std::string_view prefix = "https://github.com/";
  if (url.size() < prefix.size() || !asciiEqualFold(url.substr(0, prefix.size()), prefix))
    return std::nullopt;
  std::string_view rest = url.substr(prefix.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view owner = rest.substr(0, slash);
  std::string_view name = rest.substr(slash + 1);
  // The slash goes first so that "name.git/" also ends up as "name"; the other way round, ".git"
  // would no longer be at the end and would stay.
  if (name.ends_with('/')) name.remove_suffix(1);
  if (name.ends_with(".git")) name.remove_suffix(4);
  if (!repoPart(owner) || !repoPart(name)) return std::nullopt;
  return std::string(owner) + "/" + std::string(name);
}

}  // namespace lumivar

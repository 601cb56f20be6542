/*
 * Gathers skills, agents, commands, hooks and servers into one discovery object, one source at a
 * time. A skill or document is read twice: its head gives the name, and only after take accepts
 * the key does text read the content and charge it to the budget. The first source to take a key
 * keeps it, so the order in which callers scan sources is their precedence. JSON files have limits
 * of their own and leave the budget alone.
 */
#include "config/discovery.h"

#include <sys/stat.h>

#include <functional>

#include "base/fs_util.h"
#include "base/path_text.h"
#include "config/config_files.h"
#include "config/config_text.h"

namespace lumivar {

namespace {

const json::Value* manifestValue(const configSource& src, std::string_view key) {
  return src.manifest ? src.manifest->find(key) : nullptr;
}

// Folders of one record kind: the default one under root, then the manifest's.
std::vector<std::string> folders(const configSource& src, std::string_view kind) {
  // The default folder comes first, so its entries take their names, and their share of the
  // budget, before those of the manifest's folders.
  std::vector<std::string> out{joinPath(src.root, kind)};
  if (!src.pluginRoot.empty()) {
    for (std::string& p : manifestPaths(src.pluginRoot, manifestValue(src, kind))) {
      out.push_back(std::move(p));
    }
  }
  return out;
}

// Each item of a manifest value (a list or one value) that is an object, or a
// JSON file inside the plugin named by a text, goes to handler.
void addManifestObjects(const configSource& src, std::string_view key,
                        const std::function<void(const json::Value&)>& handler) {
  const json::Value* value = manifestValue(src, key);
  if (src.pluginRoot.empty() || !value) return;
  // A path outside the plugin or a file that cannot be used drops only this item. An object read
  // from a file lives just for the handler's call, so the handler must not keep a reference to it.
  auto one = [&](const json::Value& item) {
    if (item.isObject()) {
      handler(item);
    } else if (const std::string* rel = item.asString()) {
      if (std::optional<std::string> p = insideRoot(src.pluginRoot, *rel)) {
        if (std::optional<json::Value> o = readConfigJSON(*p, kConfigJSONLimit)) handler(*o);
      }
    }
  };
  if (const json::Array* list = value->asArray()) {
    for (const json::Value& item : *list) one(item);
  } else {
    one(*value);
  }
}

}  // namespace

// A skill "a" from "plugin:x" gets "skill:plugin:x:a". From any source without that prefix it gets
// "skill:a", so those sources share one set of names.
std::string dedupeKey(std::string_view kind, std::string_view source, std::string_view name) {
  std::string key(kind);
  key += ':';
  if (source.starts_with("plugin:")) {
    key += source;
    key += ':';
  }
  key += name;
  return key;
}

discovery::discovery(ContextPtr ctx, int64_t budget) : budget(budget), ctx_(std::move(ctx)) {}

discovery newDiscovery(ContextPtr ctx, int64_t budget) { return discovery(std::move(ctx), budget); }

bool discovery::take(const std::string& key) { return seen.insert(key).second; }

discovery::Text discovery::text(const std::string& path) {
  // With budget 10 and 8 used, a file of 5 bytes gives 2 and is marked truncated. Once nothing is
  // left, readText gets 0 or less and returns empty text, so later entries are still listed,
  // without content.
  ConfigText t = readText(path, budget - used);
  // Charges the repaired text, not the bytes read, so used can pass budget; the next limit is then
  // negative, which readText accepts.
  used += static_cast<int64_t>(t.text.size());
  return {std::move(t.text), t.truncated};
}

// Skills, agents and commands draw on one budget in this order, so a source's skills are served
// before its commands.
void discovery::scanSource(bool docs, bool hooksOn, bool serversOn, const configSource& src) {
  if (docs) {
    for (const std::string& f : folders(src, "skills")) addSkillFolder(src, f);
    for (const std::string& f : folders(src, "agents")) {
      for (const MarkdownFile& m : markdownFiles(ctx_, f, false)) {
        addDoc(src, "agent", m.path, m.name);
      }
    }
    for (const std::string& f : folders(src, "commands")) {
      for (const MarkdownFile& m : markdownFiles(ctx_, f, true)) {
        addDoc(src, "command", m.path, m.name);
      }
    }
  }
  if (hooksOn) {
    for (const std::string& f : src.settings) {
      if (stopped()) return;
      // stat follows links, so two paths to one file count as one. If stat fails, nothing is
      // recorded and the read below decides.
      if (struct stat st{};
          ::stat(f.c_str(), &st) == 0 && !settingsRead.emplace(st.st_dev, st.st_ino).second) {
        continue;
      }
      if (std::optional<json::Value> o = readConfigJSON(f, kConfigJSONLimit)) {
        if (const json::Value* h = o->find("hooks")) addHooks(src, *h);
      }
    }
    addManifestObjects(src, "hooks", [&](const json::Value& o) { addHooks(src, o); });
  }
  if (serversOn) {
    for (const std::string& f : src.mcpFiles) {
      if (stopped()) return;
      if (std::optional<json::Value> o = readConfigJSON(f, kMCPFileLimit)) addServers(src, *o);
    }
    addManifestObjects(src, "mcpServers", [&](const json::Value& o) {
      // An inline or referenced server map may come without its wrapper.
      const json::Value* inner = o.find("mcpServers");
      // A map such as {"db": {...}} has no "mcpServers" member and is wrapped as {"mcpServers":
      // {"db": {...}}}, the form the server files have. A null member counts as absent.
      if (inner && !inner->isNull()) return addServers(src, o);
      json::Object wrapped;
      wrapped.emplace("mcpServers", o);
      addServers(src, json::Value(std::move(wrapped)));
    });
  }
}

void discovery::addSkillFolder(const configSource& src, const std::string& folder) {
  if (stopped()) return;
  // A folder that holds SKILL.md is itself one skill, and its subfolders are not looked at.
  // Otherwise each direct subfolder is tried, one level deep.
  if (isRegularFile(joinPath(folder, "SKILL.md"))) return addSkill(src, folder);
  for (const FolderEntry& e : listFolder(folder)) {
    if (stopped()) return;
    if (e.kind == EntryKind::folder) addSkill(src, joinPath(folder, e.name));
  }
}

void discovery::addSkill(const configSource& src, const std::string& dir) {
  const std::string md = joinPath(dir, "SKILL.md");
  // Opening the file is the only sure test that it can be read; one that
  // cannot contributes nothing and leaves its name to later sources.
  const ConfigText head = readText(md, kFrontMatterLimit);
  if (!head.ok) return;
  std::string name = frontmatterValue(head.text, "name");
  if (name.empty()) name = baseName(dir);
  // The key is taken after the head could be read and before the content is, so a duplicate costs
  // no budget.
  if (!take(dedupeKey("skill", src.name, name))) return;
  Text t = text(md);
  skills.push_back(
      {std::move(name), src.name, dir, std::move(t.text), skillFiles(ctx_, dir), t.truncated});
}

void discovery::addDoc(const configSource& src, std::string_view kind, const std::string& file,
                       const std::string& derivedName) {
  if (stopped()) return;
  const ConfigText head = readText(file, kFrontMatterLimit);
  if (!head.ok) return;  // unreadable: as for skills
  std::string name = derivedName;
  // Only agents may rename themselves in their front matter; a command keeps the name derived from
  // its file.
  if (kind == "agent") {
    if (std::string n = frontmatterValue(head.text, "name"); !n.empty()) name = std::move(n);
  }
  // kind is part of the key, so an agent and a command of the same name can both exist.
  if (!take(dedupeKey(kind, src.name, name))) return;
  Text t = text(file);
  (kind == "agent" ? agents : commands)
      .push_back({std::move(name), src.name, file, std::move(t.text), t.truncated});
}

HookMap discoverHooks(const ContextPtr& ctx, const std::vector<configSource>& sources) {
  // A budget of 0 is enough because hook files are read by readConfigJSON, which does not use it.
  discovery d = newDiscovery(ctx, 0);
  for (const configSource& s : sources) d.scanSource(false, true, false, s);
  // The move is needed: a member of a local object is not moved by a plain return.
  return std::move(d.hooks);
}

std::vector<MCPServer> discoverServers(const ContextPtr& ctx,
                                       const std::vector<configSource>& sources) {
  discovery d = newDiscovery(ctx, 0);
  for (const configSource& s : sources) d.scanSource(false, false, true, s);
  return std::move(d.servers);
}

}  // namespace lumivar

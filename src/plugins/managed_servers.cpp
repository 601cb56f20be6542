#include "plugins/managed_servers.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cerrno>
#include <memory>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/fs_util.h"
#include "base/json_file.h"
#include "base/path_text.h"
#include "base/text.h"
#include "config/config_sources.h"
#include "shell/shell_script.h"

namespace lumivar {

namespace {

// The limits are inclusive: a text of 2000 bytes, a map of 100 items and an args list of 200 pass.
// Texts are measured in bytes, so a Chinese character in UTF-8 usually uses up three.
constexpr size_t kTextLimit = 2000;
constexpr size_t kMapLimit = 100;
constexpr size_t kArgsLimit = 200;

// Being noreturn, it lets callers use a pointer or optional right after the check without an else
// branch.
[[noreturn]] void invalid(const std::string& message) {
  throw ToolError("invalid_arguments", message);
}

bool serverName(std::string_view s) { return isToken(s, 1, 40); }

bool envName(std::string_view s) { return isToken(s, 1, s.size(), "_") && !isAsciiDigit(s[0]); }

// Non-blank text of at most 2000 bytes, else the invalid-value message.
std::string requiredText(const json::Value& config, const std::string& key) {
  const json::Value* v = config.find(key);
  // The tests run in this order because asString may only be dereferenced once the value is known
  // to be a string. Trimming serves the blank test alone: the text is returned with its outer
  // spaces.
  if (!v || !v->isString() || v->asString()->size() > kTextLimit ||
      trimUnicodeWhiteSpace(*v->asString()).empty())
    invalid("config." + key + " 无效。");
  return *v->asString();
}

// The map rule; nullopt for none.
std::optional<json::Value> textMap(const json::Value& config, const std::string& key,
                                   bool (*namePattern)(std::string_view)) {
  // An absent key and an explicit null both mean no map, and the key is then left out of the
  // stored configuration. An empty object is kept as an empty map.
  const json::Value* v = config.find(key);
  if (!v || v->isNull()) return std::nullopt;
  const json::Object* o = v->asObject();
  if (!o || o->size() > kMapLimit) invalid("config." + key + " 应该是文字对照表。");
  for (const auto& [name, value] : *o) {
    // Without a namePattern, as for headers, any non-empty name is accepted.
    if (name.empty() || (namePattern && !namePattern(name)) || !value.isString())
      invalid("config." + key + " 里有无效的项：" + echoText(name));
  }
  return *v;
}

// Decides from the text alone, with no name lookup: localhost in any case, IPv4 addresses that
// begin with 127, and ::1. Another name fails even if it resolves to this machine.
bool loopbackHost(std::string host) {
  if (asciiEqualFold(host, "localhost")) return true;
  // An IPv6 host in a URL stands in brackets, which inet_pton does not accept: [::1] becomes ::1.
  // The size test ensures that something remains between them.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  unsigned char addr[16];
  if (inet_pton(AF_INET, host.c_str(), addr) == 1) return addr[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), addr) == 1) {
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(addr, addr + 16, one);
  }
  return false;
}

// The URL's scheme (lower case) and host; nullopt when it does not parse
// with a host. libcurl's parser, which the transports use too.
std::optional<std::pair<std::string, std::string>> schemeAndHost(const std::string& url) {
  struct Free {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, Free> u(curl_url());
  // The flag lets schemes unknown to libcurl parse, leaving the choice of schemes to the caller. A
  // URL without any scheme does not parse, as no default or guessing is asked for.
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  // Both start as null because the second lookup is skipped when the first fails, and curl_free is
  // called on both regardless.
  char* scheme = nullptr;
  char* host = nullptr;
  std::optional<std::pair<std::string, std::string>> out;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && *host)
    out = std::make_pair(lowerCase(scheme), std::string(host));
  // out already holds copies of both strings, so libcurl's buffers can go.
  curl_free(scheme);
  curl_free(host);
  return out;
}

// A word of a command line as a shell reads it back: bare when no shell
// treats any of its characters specially, else single-quoted.
std::string shellWord(const std::string& word) {
  const bool bare = isToken(word, 1, word.size(), "@%+=:,./_-");
  return bare ? word : shellQuote(word);
}

// What a validated configuration runs, for the student: the environment it
// sets, the program and its arguments; or the endpoint.
std::string serverRunsText(const json::Value& config) {
  if (const json::Value* url = config.find("url"); url && url->asString()) return *url->asString();
  std::string out;
  if (const json::Value* env = config.find("env"); env && env->asObject())
    for (const auto& [k, v] : *env->asObject())
      out += k + "=" + shellWord(v.asString() ? *v.asString() : "") + " ";
  const json::Value* command = config.find("command");
  out += shellWord(command && command->asString() ? *command->asString() : "");
  if (const json::Value* args = config.find("args"); args && args->asArray())
    for (const json::Value& a : *args->asArray())
      out += " " + shellWord(a.asString() ? *a.asString() : "");
  return out;
}

// Reads, changes and writes the file; the caller holds the store's lock.
bool updateLocked(const std::string& path,
                  const std::function<bool(json::Object& servers)>& change) {
  json::Value file = json::Value::object();
  if (auto read = readJSONFile(path, int64_t{16} << 20); read.ok()) {
    file = std::move(*read);
  } else if (read.error().kind == JSONFileError::malformed || read.error().file.code != ENOENT) {
    // Writing would replace a file the user may still want; leave it alone.
    throw ToolError("io_error",
                    "mcp.json 无法读取，没有修改：" + (read.error().kind == JSONFileError::malformed
                                                           ? std::string("不是 JSON 对象")
                                                           : read.error().file.text()));
  }
  json::Object servers;
  if (const json::Value* s = file.find("mcpServers"); s && s->asObject()) servers = *s->asObject();
  const bool outcome = change(servers);
  file.set("mcpServers", json::Value(std::move(servers)));
  const std::string bytes = json::marshalIndent(file, "  ");
  if (auto made = mkdirAll(parentDir(path), 0700); !made.ok())
    throw ToolError("io_error", "无法创建文件夹：" + made.error().text());
  if (auto w = writeFileAtomic(path, bytes, 0600); !w.ok())
    throw ToolError("io_error", "无法保存 mcp.json：" + w.error().text());
  return outcome;
}

}  // namespace

// Builds a new record instead of passing the input on, so unknown keys and those of the other type
// are dropped: an http configuration with url and env is stored with type and url. Optional keys
// appear only when they were given.
json::Value validServerConfig(const std::optional<json::Value>& config) {
  if (!config) invalid("缺少 config。");
  const json::Value& c = *config;
  const std::string type = requiredText(c, "type");
  if (type != "http" && type != "stdio") invalid("config.type 只能是 stdio 或 http。");
  json::Record out{{"type", type}};
  if (type == "http") {
    const std::string url = requiredText(c, "url");
    auto parts = schemeAndHost(url);
    if (!parts ||
        !(parts->first == "https" || (parts->first == "http" && loopbackHost(parts->second))))
      invalid("config.url 必须是 https:// 地址（本机服务可用 http://localhost）。");
    out.emplace_back("url", url);
    if (auto headers = textMap(c, "headers", nullptr)) out.emplace_back("headers", *headers);
    return json::Value::record(std::move(out));
  }
  out.emplace_back("command", requiredText(c, "command"));
  // A null args counts as absent, while an empty array is stored as it is.
  if (const json::Value* args = c.find("args"); args && !args->isNull()) {
    const json::Array* list = args->asArray();
    if (!list || list->size() > kArgsLimit) invalid("config.args 应该是文字数组。");
    for (const json::Value& item : *list)
      if (!item.isString()) invalid("config.args 只能包含文字。");
    out.emplace_back("args", *args);
  }
  if (auto env = textMap(c, "env", envName)) out.emplace_back("env", *env);
  return json::Value::record(std::move(out));
}

std::string managedMCPPath(const std::string& dataDir) {
  const std::string dir = korvelDir(dataDir);
  return dir.empty() ? std::string() : joinPath(dir, "mcp.json");
}

bool updateManagedMCP(const ManagedServers& deps,
                      const std::function<bool(json::Object& servers)>& change) {
  const std::string path = managedMCPPath(deps.store->dataDir());
  if (path.empty()) throw ToolError("unsupported", "这个助手没有数据文件夹。");
  bool outcome = false;
  deps.store->locked([&](const PluginStore::Registry&) { outcome = updateLocked(path, change); });
  return outcome;
}

ActionPlan planMCPServers(const std::shared_ptr<const ManagedServers>& deps, const JobPtr& job) {
  const std::string action = job->args.Required("action");
  ActionPlan plan;
  plan.Class = ClassRead;
  plan.Kind = "read";
  plan.Label = "device_mcp_servers";
  plan.Internal = true;
  std::shared_ptr<const ManagedServers> d = deps;
  if (action == "list") {
    plan.Run = [d](const ContextPtr& ctx) {
      json::Record servers;
      if (d->discover)
        for (const MCPServer& s : d->discover(ctx)) servers.emplace_back(s.Name, serverJSON(s));
      if (ctx->done()) throw Cancelled();
      return json::Value::record({{"ok", true}, {"servers", json::Value::record(servers)}});
    };
  } else if (action == "add") {
    const std::string name = job->args.Required("name");
    if (!serverName(name)) invalid("MCP 服务器名称只能用字母、数字、_ 和 -（最多 40 个字符）。");
    const json::Value config = validServerConfig(job->args.Object("config"));
    // A server the service adds is a program (or endpoint) it chose, started
    // by any later device_mcp message: an action the student approves, with
    // a label showing what will run and a key that covers only this
    // definition under this name.
    plan.Class = ClassAction;
    plan.Kind = "mcp";
    plan.Label = "添加 MCP 服务器 " + name + "：" + serverRunsText(config);
    plan.RuleKey = "mcp-server:" + ruleKeyPart(name) + ":" +
                   sha256Hex(name + '\n' + json::marshal(config)).substr(0, 32);
    plan.Internal = false;
    plan.DenyReadOnly = true;
    plan.Run = [d, name, config](const ContextPtr&) {
      // Stored with sorted keys, as every entry reads back after the next
      // change, so the file's order does not depend on its history.
      json::Object stored(config.asRecord()->begin(), config.asRecord()->end());
      updateManagedMCP(*d, [&](json::Object& servers) {
        servers[name] = json::Value(stored);
        return true;
      });
      if (d->forget) d->forget(name);
      return json::Value::record({{"ok", true}, {"server", config}});
    };
  } else if (action == "remove") {
    const std::string name = job->args.Required("name");
    plan.DenyReadOnly = true;  // rewrites the helper's own server file
    plan.Run = [d, name](const ContextPtr&) {
      const bool removed =
          updateManagedMCP(*d, [&](json::Object& servers) { return servers.erase(name) > 0; });
      if (removed && d->forget) d->forget(name);
      return json::Value::record({{"ok", true}, {"removed", removed}});
    };
  } else {
    invalid("device_mcp_servers 不支持 action=" + echoText(action));
  }
  return plan;
}

}  // namespace lumivar

#include "mcp/answers.h"

#include "base/json.h"
#include "base/path_text.h"

namespace lumivar {

std::string fileURL(const std::string& folder) {
  std::string path = folder.starts_with('/') ? folder : "/" + folder;
  // The characters a URL path keeps as they are; everything else is escaped
  // byte by byte.
  static constexpr std::string_view kKept =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~/!$&'()*+,;=:@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const char c : path) {
    if (kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += {'%', kHex[b >> 4], kHex[b & 15]};
    }
  }
  return out;
}

rpcResponse answerServerFor(const std::string& projectFolder, std::string_view method) {
  if (method == "ping") return {"{}", ""};
  if (method == "roots/list") {
    json::Array roots;
    if (!projectFolder.empty()) {
      roots.push_back(json::Value::record(
          {{"uri", fileURL(projectFolder)}, {"name", baseName(projectFolder)}}));
    }
    return {json::marshal(json::Value::record({{"roots", std::move(roots)}})), ""};
  }
  return {"",
          json::marshal(json::Value::record(
              {{"code", -32601}, {"message", "Lumivar does not support " + std::string(method)}}))};
}

}  // namespace lumivar

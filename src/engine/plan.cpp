#include "engine/plan.h"

namespace lumivar {

std::string_view kindVerb(std::string_view kind) {
  if (kind == "mcp") return "使用 MCP 工具";
  if (kind == "bash") return "运行命令";
  if (kind == "edit") return "修改文件";
  if (kind == "read") return "读取";
  if (kind == "write") return "写入文件";
  if (kind == "computer") return "操作鼠标键盘";
  return "操作";
}

std::string ruleKeyPart(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '.' || b == '_' || b == '-') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace lumivar

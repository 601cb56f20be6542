/*
 * Maps a plan's kind to a Chinese verb; an empty or unrecognised kind yields the generic 操作.
 */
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

}  // namespace lumivar

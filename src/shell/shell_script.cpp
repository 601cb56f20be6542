#include "shell/shell_script.h"

#include "base/path_text.h"
#include "base/temp_file.h"
#include "base/text.h"
#include "engine/tool.h"
#include "shell/environment.h"

namespace lumivar {

std::string shellQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string RuleFor(std::string_view command) {
  const std::string_view trimmed = trimAsciiSpace(command);
  const std::string exact = "bash:exact:" + std::string(trimmed);
  if (trimmed.find_first_of(";|`&\n<>") != std::string_view::npos ||
      trimmed.find("$(") != std::string_view::npos) {
    return exact;
  }
  std::string_view word;
  const char q = trimmed.empty() ? '\0' : trimmed.front();
  const size_t close = (q == '\'' || q == '"') ? trimmed.find(q, 1) : std::string_view::npos;
  if (close != std::string_view::npos) {
    word = trimmed.substr(1, close - 1);
  } else {
    size_t end = 0;
    while (end < trimmed.size() && !isAsciiSpace(trimmed[end])) ++end;
    word = trimmed.substr(0, end);
  }
  while (!word.empty() && word.back() == '/') word.remove_suffix(1);
  if (const size_t slash = word.rfind('/'); slash != std::string_view::npos) {
    word.remove_prefix(slash + 1);
  }
  if (word.empty()) return exact;
  return "bash:" + lowerCase(word);
}

std::string script(std::string_view command, std::string_view dir,
                   const std::optional<std::string>& cwdFile) {
  std::string out;
  if (cwdFile) {
    out += "__lumivar_cwd() { builtin pwd -P >| " + shellQuote(*cwdFile) + " 2>/dev/null; }\n";
    out += "trap __lumivar_cwd EXIT\n";
  }
  out += "builtin cd -- " + shellQuote(dir) + " 2>/dev/null || builtin cd -- \"$HOME\"\n";
  out += command;
  out += "\n";
  return out;
}

std::string writeScript(std::string_view text) {
  Expected<TempFile> file = TempFile::create(tempFolder(), "lumivar-", ".sh");
  if (!file.ok()) throw ToolError("io_error", "无法创建临时脚本：" + file.error().reason());
  Expected<void> written = file->write(text);
  if (written.ok()) written = file->close();
  if (!written.ok()) throw ToolError("io_error", "无法写入临时脚本：" + written.error().reason());
  return file->keep();
}

}  // namespace lumivar

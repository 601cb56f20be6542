#include "shell/shell_script.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "base/path_text.h"
#include "engine/tool.h"
#include "shell/environment.h"

namespace lumivar {

namespace {

bool isSpaceChar(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpaceChar(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceChar(s.back())) s.remove_suffix(1);
  return s;
}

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
  const std::string_view trimmed = trimSpace(command);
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
    while (end < trimmed.size() && !isSpaceChar(trimmed[end])) ++end;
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
  std::string path = tempFolder() + "/lumivar-XXXXXX.sh";
  const int fd = ::mkstemps(path.data(), 3);
  if (fd < 0) throw ToolError("io_error", std::string("无法创建临时脚本：") + ::strerror(errno));
  TempFile guard(path);
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      throw ToolError("io_error", std::string("无法写入临时脚本：") + ::strerror(err));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) {
    throw ToolError("io_error", std::string("无法写入临时脚本：") + ::strerror(errno));
  }
  return guard.release();
}

}  // namespace lumivar

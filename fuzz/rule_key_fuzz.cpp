// RuleFor on any text: it never crashes, an exact key holds the command
// itself, and a program key names only a literal program name, A-Z folded.
// A plain word made from the input must always give its own program key.
//
// Input: any bytes, taken as a command line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/shell_script.h"

using namespace lumivar;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string command(reinterpret_cast<const char*>(data), size);
  const std::string key = RuleFor(command);
  if (startsWith(key, "bash:exact:")) {
    check(command.find(key.substr(11)) != std::string::npos);
  } else {
    check(startsWith(key, "bash:"));
    const std::string_view name = std::string_view(key).substr(5);
    check(!name.empty());
    for (char c : name) {
      // Spaces and parentheses only come from a quoted path ("/My Tool (2)/x").
      check(std::string_view("'\"\\$=*?[]~{}!#%:/\t\r\n\v\f;|&<>`").find(c) ==
            std::string_view::npos);
      check(c < 'A' || c > 'Z');
    }
  }

  // The bytes as a plain word (letters, digits, "/", ".", "-", "_").
  static constexpr std::string_view kPlain = "aZ09/.-_gitSH";
  std::string word;
  for (size_t i = 0; i < size && i < 64; ++i) word += kPlain[data[i] % kPlain.size()];
  if (word.empty()) return 0;
  std::string last = word;
  while (!last.empty() && last.back() == '/') last.pop_back();
  if (const size_t slash = last.rfind('/'); slash != std::string::npos) last.erase(0, slash + 1);
  for (char& c : last) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  const std::string plainKey = RuleFor(word + " arg");
  if (!last.empty()) {
    check(plainKey == "bash:" + last);
  } else {
    check(startsWith(plainKey, "bash:exact:"));
  }
  return 0;
}

/*
 * Turns environment entries into a lookup map, then fills the variable references in a text from
 * it in one pass from left to right, so inserted values are not expanded again.
 */
#include "mcp/expand_vars.h"

#include <re2/re2.h>

namespace lumivar {

EnvMap envMap(const std::vector<std::string>& env) {
  EnvMap out;
  for (const std::string& entry : env) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

std::string expandVars(std::string_view text, const EnvMap& env) {
  static const RE2 pattern(R"(\$\{([A-Za-z_][A-Za-z0-9_]*)(?::-([^}]*))?\})");
  std::string out;
  re2::StringPiece match[3];
  size_t pos = 0;
  while (pos <= text.size() && pattern.Match(re2::StringPiece(text.data(), text.size()), pos,
                                             text.size(), RE2::UNANCHORED, match, 3)) {
    const size_t start = static_cast<size_t>(match[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    const auto it = env.find(std::string_view(match[1].data(), match[1].size()));
    // An empty value counts as unset: with A set to nothing, "${A:-x}" gives "x".
    if (it != env.end() && !it->second.empty()) {
      out.append(it->second);
    } else if (match[2].data() != nullptr) {
      // RE2 leaves data null for a group that took no part, so an unset "${A}" adds nothing.
      out.append(match[2].data(), match[2].size());
    }
    pos = start + match[0].size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace lumivar

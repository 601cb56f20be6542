/*
 * Looks up what a grep's arguments name (output modes, file types and their extensions) and
 * prepares forms of the expression that spare a search from matching line by line. The lookups
 * read constant tables and can run on several threads; prepareWholeText writes to the query, so it
 * has to finish before the query is shared.
 */
#include "search/grep_query.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/path_text.h"
#include "search/regex_span.h"

namespace lumivar {

namespace {

struct FileType {
  std::string_view name;
  std::vector<std::string> extensions;
};

// Entries are in lower case with their dot, as hasExtension compares them. An extension may belong
// to several types, as .h does to c, cpp and objc.
const std::vector<FileType>& fileTypes() {
  static const std::vector<FileType> types = {
      {"py", {".py", ".pyw", ".pyi"}},
      {"js", {".js", ".mjs", ".cjs", ".jsx"}},
      {"ts", {".ts", ".tsx", ".mts", ".cts"}},
      {"cs", {".cs"}},
      {"java", {".java"}},
      {"c", {".c", ".h"}},
      {"cpp", {".cpp", ".cc", ".cxx", ".hpp", ".hh", ".h"}},
      {"go", {".go"}},
      {"rust", {".rs"}},
      {"html", {".html", ".htm"}},
      {"css", {".css", ".scss", ".less"}},
      {"json", {".json"}},
      {"md", {".md", ".markdown"}},
      {"xml", {".xml"}},
      {"yaml", {".yaml", ".yml"}},
      {"sql", {".sql"}},
      {"php", {".php"}},
      {"rb", {".rb"}},
      {"kotlin", {".kt", ".kts"}},
      {"swift", {".swift"}},
      {"vue", {".vue"}},
      {"txt", {".txt"}},
      {"sh", {".sh", ".zsh", ".bash"}},
      {"objc", {".m", ".mm", ".h"}},
  };
  return types;
}

constexpr std::pair<GrepMode, std::string_view> kModeNames[] = {
    {GrepMode::filesWithMatches, "files_with_matches"},
    {GrepMode::content, "content"},
    {GrepMode::count, "count"},
};

}  // namespace

std::optional<GrepMode> grepModeNamed(std::string_view name) {
  for (const auto& [mode, text] : kModeNames) {
    if (text == name) return mode;
  }
  return std::nullopt;
}

std::string_view grepModeName(GrepMode mode) {
  for (const auto& [m, text] : kModeNames) {
    if (m == mode) return text;
  }
  return {};
}

std::optional<std::vector<std::string>> typeExtensions(std::string_view type) {
  const std::string lower = lowerCase(type);
  for (const FileType& t : fileTypes()) {
    if (t.name == lower) return t.extensions;
  }
  return std::nullopt;
}

// The dot is part of the comparison: "A.TAR.GZ" gives ".gz", and a file named just ".py" has that
// extension.
bool hasExtension(std::string_view name, const std::vector<std::string>& extensions) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = lowerCase(name.substr(dot));
  return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

RE2::Options grepRegexOptions() {
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(kGrepRegexMaxMem);
  return opts;
}

void prepareWholeText(GrepQuery& q, const std::string& expression) {
  // Cleared first, so that an early return leaves null and the search falls back to matching
  // lines. The match bound is set before the multiline return because pieces overlap by it in that
  // mode too.
  q.wholeText = nullptr;
  q.literal = nullptr;
  q.maxMatchBytes = maxMatchBytes(expression);
  if (q.multiline) return;
  if (std::string literal = literalOf(expression); !literal.empty()) {
    q.literal = std::make_shared<const LiteralFinder>(std::move(literal));
  }
  // \A and \z mean the ends of the line on their own but of the file in the
  // whole text; a flag group may turn off the line anchors added below.
  for (size_t i = 0; i + 1 < expression.size(); ++i) {
    // Pairs of backslashes are not tracked: an escaped backslash before an A also gives the form
    // up, which costs speed but no matches.
    if (expression[i] == '\\' && (expression[i + 1] == 'A' || expression[i + 1] == 'z')) return;
  }
  // Reads the flags after each "(?": (?i-m:x) reaches the m and gives up, while (?i)m stops at the
  // parenthesis.
  for (size_t i = expression.find("(?"); i != std::string::npos; i = expression.find("(?", i + 1)) {
    for (size_t k = i + 2; k < expression.size(); ++k) {
      const char c = expression[k];
      if (c == 'm') return;
      if (!std::isalpha(static_cast<unsigned char>(c)) && c != '-') break;
    }
  }
  auto re = std::make_shared<const RE2>("(?m)" + expression, grepRegexOptions());
  if (!re->ok()) return;
  q.wholeText = std::move(re);
  // With (?m), "$" matches before a line feed but not before a CR, so foo$ finds nothing in
  // "foo\r\n". A "^" inside a class, as in [^a], sets this too, which merely narrows the form's
  // use.
  q.wholeTextNeedsNoCR = expression.find_first_of("^$") != std::string::npos;
}

}  // namespace lumivar
